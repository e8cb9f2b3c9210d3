"""Layer record classes: attributes, defaults, conversions, refused writes, flag tests."""
import pytest

import _zelvorin_native as zn
from record_schema import SCHEMA, attributes, ids

READ_ONLY = {"flag", "readonly"}
NOT_WRITABLE_HERE = READ_ONLY | {"record"}

# (written, read back) per kind.
GOOD = {
    "int": [(7, 7), (-2**63, -2**63), (2**63 - 1, 2**63 - 1), (True, 1)],
    "float": [(1.5, 1.5), (3, 3.0)],
    "bool": [(True, True), (False, False), (None, False), (2, True)],
    "str": [("abc", "abc"), ("\u00e9", "\u00e9"), (b"xyz", "xyz"), (bytearray(b"q"), "q")],
    "strs": [(["a", "\u00e9"], ["a", "\u00e9"]), (("x", b"y", bytearray(b"z")), ["x", "y", "z"])],
    "ints": [([1, -2, 2**63 - 1], [1, -2, 2**63 - 1]), ((3,), [3]), ([], [])],
    "u8s": [([0, 255, 7], [0, 255, 7]), ((1,), [1])],
    "bytes": [(b"\x00\xff", b"\x00\xff"), (b"", b"")],
    "text_bytes": [("\u00e9", b"\xc3\xa9"), (b"\xff\x00", b"\xff\x00"), (bytearray(b"ab"), b"ab")],
    "certs": [([b"a", "b"], [b"a", b"b"]), ([bytearray(b"\xff")], [b"\xff"]), ([], [])],
    "frags": [([(0, b"ab"), [5, b"c"]], [(0, b"ab"), (5, b"c")]),
              ([(2**64 - 1, b"", "ignored")], [(2**64 - 1, b"")])],
}

# Values each kind refuses with TypeError, the member keeping its value.
BAD = {
    "int": [1.5, 2**63, -2**63 - 1, "1", None],
    "float": ["1.0", None],
    "bool": ["x", []],
    "str": [1, None, ["a"]],
    "strs": ["ab", b"ab", [1], None],
    "ints": ["ab", b"ab", [1.5], ["a"], 5, [2**63]],
    "u8s": [[256], [-1], b"\x01", "ab"],
    "bytes": ["s", bytearray(b"s"), 1, None],
    "text_bytes": [1, None, [1]],
    "certs": [(b"a",), b"a", None],
    "frags": [((0, b"a"),), None],
}


def make(cls):
    return getattr(zn, cls)()


def test_every_class_has_its_attributes_in_order():
    for cls, attrs in SCHEMA.items():
        names = [k for k in vars(getattr(zn, cls))
                 if not k.startswith("__") and k != "_pybind11_conduit_v1_"]
        assert names == [a[0] for a in attrs], cls


@pytest.mark.parametrize("cls,name,kind,default", attributes(), ids=ids(attributes()))
def test_default(cls, name, kind, default):
    value = getattr(make(cls), name)
    assert value == default
    assert type(value) is type(default)


WRITABLE = attributes(set(GOOD))


@pytest.mark.parametrize("cls,name,kind,default", WRITABLE, ids=ids(WRITABLE))
def test_write_reads_back(cls, name, kind, default):
    obj = make(cls)
    for written, expected in GOOD[kind]:
        setattr(obj, name, written)
        got = getattr(obj, name)
        assert got == expected
        assert type(got) is type(expected)


@pytest.mark.parametrize("cls,name,kind,default", WRITABLE, ids=ids(WRITABLE))
def test_refused_write_keeps_member(cls, name, kind, default):
    obj = make(cls)
    written, expected = GOOD[kind][0]
    setattr(obj, name, written)
    for bad in BAD[kind]:
        with pytest.raises(TypeError):
            setattr(obj, name, bad)
        assert getattr(obj, name) == expected, repr(bad)


@pytest.mark.parametrize("cls,name,kind,default", attributes(), ids=ids(attributes()))
def test_attributes_cannot_be_deleted(cls, name, kind, default):
    obj = make(cls)
    with pytest.raises(AttributeError):
        delattr(obj, name)
    assert getattr(obj, name) == default


RO = attributes(READ_ONLY)


@pytest.mark.parametrize("cls,name,kind,default", RO, ids=ids(RO))
def test_read_only_attributes_refuse_assignment(cls, name, kind, default):
    obj = make(cls)
    with pytest.raises(AttributeError):
        setattr(obj, name, default)


TEXT = attributes({"str", "strs"})


@pytest.mark.parametrize("cls,name,kind,default", TEXT, ids=ids(TEXT))
def test_text_that_is_not_utf8_fails_on_read(cls, name, kind, default):
    obj = make(cls)
    setattr(obj, name, b"\xff" if kind == "str" else ["ok", b"a\xff"])
    with pytest.raises(UnicodeDecodeError) as err:
        getattr(obj, name)
    assert err.value.object == (b"\xff" if kind == "str" else b"a\xff")
    # The member is still usable: the bad bytes stayed, nothing else broke.
    with pytest.raises(UnicodeDecodeError):
        getattr(obj, name)
    setattr(obj, name, "ok" if kind == "str" else ["ok"])
    assert getattr(obj, name) == ("ok" if kind == "str" else ["ok"])


def test_bad_text_leaves_byte_members_readable():
    q = zn.NativeQUICInfo()
    q.dcid = b"\xff\xfe"
    q.sni = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        q.sni
    assert q.dcid == b"\xff\xfe"


def test_undefined_attribute_is_refused():
    eth = zn.NativeEthernetInfo()
    with pytest.raises(AttributeError):
        eth.not_a_member = 1
    assert not hasattr(eth, "not_a_member")


def test_classes_construct_without_arguments_only():
    for cls in SCHEMA:
        with pytest.raises(TypeError):
            getattr(zn, cls)(1)


# --- flag tests -------------------------------------------------------------

TCP_FLAGS = {"fin": 0x01, "syn": 0x02, "rst": 0x04, "psh": 0x08,
             "ack": 0x10, "urg": 0x20, "ece": 0x40, "cwr": 0x80}


@pytest.mark.parametrize("flags,handshake,handshake_ack", [
    (0x00, False, False),
    (0x02, True, False),    # SYN
    (0x12, False, True),    # SYN-ACK
    (0x10, False, False),   # ACK
    (0xEF, True, False),    # every bit but ACK: still a bare SYN
    (0xED, False, False),   # every bit but SYN and ACK
    (0xFF, False, True),    # the other bits do not matter
    (0xC2, True, False),
    (0x102, True, False),   # bits above the eight flag bits are ignored
])
def test_tcp_flag_tests(flags, handshake, handshake_ack):
    tcp = zn.NativeTCPInfo()
    tcp.flags = flags
    for name, bit in TCP_FLAGS.items():
        assert getattr(tcp, name) is bool(flags & bit), name
    assert tcp.is_handshake is handshake
    assert tcp.is_handshake_ack is handshake_ack


@pytest.mark.parametrize("flags,offset,fragment,more", [
    (0b00, 0, False, False),   # whole datagram
    (0b10, 0, False, False),   # don't fragment
    (0b01, 0, True, True),     # first fragment
    (0b01, 5, True, True),     # middle fragment
    (0b00, 5, True, False),    # last fragment
    (0b11, 0, True, True),
])
def test_ip_fragment_tests(flags, offset, fragment, more):
    ip = zn.NativeIPInfo()
    ip.flags, ip.offset = flags, offset
    assert ip.is_fragment is fragment
    assert ip.is_fragmented is more
    assert ip.more_fragments is more


@pytest.mark.parametrize("flags,response", [(0, False), (0x0100, False), (0x8000, True),
                                            (0x8180, True), (0x7FFF, False)])
def test_dns_query_or_response(flags, response):
    dns = zn.NativeDNSInfo()
    dns.flags = flags
    assert dns.is_response is response
    assert dns.is_query is not response


# --- special properties -----------------------------------------------------

def test_certificates_refuse_a_non_list_before_touching_the_member():
    tls = zn.NativeTLSInfo()
    tls.certificates = [b"old"]
    for value in [(b"a",), iter([b"a"])]:
        with pytest.raises(TypeError):
            tls.certificates = value
        assert tls.certificates == [b"old"]


def test_certificates_bad_item_keeps_the_items_before_it():
    tls = zn.NativeTLSInfo()
    tls.certificates = [b"old", b"older"]
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        tls.certificates = [b"a", "b", 1, b"c"]
    assert tls.certificates == [b"a", b"b"]


@pytest.mark.parametrize("value,exc,message,left", [
    ([(0, "s")], TypeError, "Object of type 'str' is not an instance of 'bytes'", []),
    ([(0, bytearray(b"a"))], TypeError, "Object of type 'bytearray' is not an instance", []),
    ([(1, b"a"), (-1, b"b")], RuntimeError, "^Unable to cast Python instance of type ",
     [(1, b"a")]),
    ([(1.0, b"a")], RuntimeError, "^Unable to cast Python instance of type ", []),
    ([(2**64, b"a")], RuntimeError, "^Unable to cast Python instance of type ", []),
    ([(0, b"a"), (0,)], IndexError, "index out of range", [(0, b"a")]),
    ([()], IndexError, "index out of range", []),
    ([(0, b"a"), 7], TypeError, "not iterable", [(0, b"a")]),
])
def test_crypto_fragments_bad_item_keeps_the_fragments_before_it(value, exc, message, left):
    quic = zn.NativeQUICInfo()
    quic.crypto_fragments = [(9, b"old")]
    with pytest.raises(exc, match=message):
        quic.crypto_fragments = value
    assert quic.crypto_fragments == left


def test_crypto_fragments_accept_any_iterable_item():
    quic = zn.NativeQUICInfo()
    quic.crypto_fragments = [iter([3, b"x"]), (n for n in (4, b"y"))]
    assert quic.crypto_fragments == [(3, b"x"), (4, b"y")]


@pytest.mark.parametrize("cls,name", [("NativeTLSInfo", "alpn"), ("NativeTLSInfo", "cipher_suites"),
                                      ("NativeDNSInfo", "queries"), ("NativeDHCPInfo", "options_raw"),
                                      ("NativeTLSInfo", "certificates"),
                                      ("NativeQUICInfo", "crypto_fragments")])
def test_lists_read_are_copies(cls, name):
    obj = make(cls)
    item = {"alpn": "h2", "queries": "a.example", "certificates": b"c",
            "crypto_fragments": (0, b"d")}.get(name, 1)
    first = getattr(obj, name)
    first.append(item)
    assert getattr(obj, name) == []
    assert getattr(obj, name) is not getattr(obj, name)
    setattr(obj, name, first)
    assert getattr(obj, name) == [item]


@pytest.mark.parametrize("data,length", [("dcid", "dcid_len"), ("scid", "scid_len"),
                                         ("token", "token_len")])
def test_quic_lengths_are_independent_of_their_bytes(data, length):
    quic = zn.NativeQUICInfo()
    setattr(quic, data, b"abcd")
    assert getattr(quic, length) == 0
    setattr(quic, length, 9)
    assert getattr(quic, data) == b"abcd"


def test_rest_data_read_back_and_written_again_keeps_its_bytes():
    for cls in (zn.NativeICMPInfo, zn.NativeICMP6Info):
        icmp = cls()
        icmp.rest_data = b"\x00\xc3\xff"
        icmp.rest_data = icmp.rest_data
        assert icmp.rest_data == b"\x00\xc3\xff"
