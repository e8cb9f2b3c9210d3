"""NativeParsedPacket: optional records as views, copies on assignment, byte members."""
import gc
import weakref

import pytest

import _zelvorin_native as zn
from record_schema import PACKET_RECORDS

RECORDS = list(PACKET_RECORDS.items())


def record_class(attr):
    return getattr(zn, PACKET_RECORDS[attr])


@pytest.mark.parametrize("attr,cls", RECORDS)
def test_optional_record_round_trip(attr, cls):
    pkt = zn.NativeParsedPacket()
    assert getattr(pkt, attr) is None
    setattr(pkt, attr, record_class(attr)())
    view = getattr(pkt, attr)
    assert type(view) is record_class(attr)
    assert getattr(pkt, attr) is view  # the same object while the view lives
    setattr(pkt, attr, None)
    assert getattr(pkt, attr) is None
    others = [a for a, _ in RECORDS if a != attr]
    assert all(getattr(pkt, a) is None for a in others)


def test_assignment_copies_and_the_view_writes_through():
    pkt = zn.NativeParsedPacket()
    src = zn.NativeTCPInfo()
    src.sport = 443
    pkt.tcp = src
    view = pkt.tcp
    assert view.sport == 443 and view is not src
    src.sport = 1
    assert pkt.tcp.sport == 443
    view.sport = 8080
    assert pkt.tcp.sport == 8080
    assert src.sport == 1


def test_assignment_is_deep():
    pkt = zn.NativeParsedPacket()
    quic = zn.NativeQUICInfo()
    quic.crypto_fragments = [(0, b"ab")]
    quic.alpn = ["h3"]
    quic.dcid = b"\x01"
    pkt.quic = quic
    quic.crypto_fragments = [(7, b"zz"), (9, b"y")]
    quic.alpn = []
    quic.dcid = b""
    assert pkt.quic.crypto_fragments == [(0, b"ab")]
    assert pkt.quic.alpn == ["h3"]
    assert pkt.quic.dcid == b"\x01"


def test_view_stays_attached_across_none_and_reassignment():
    pkt = zn.NativeParsedPacket()
    first = zn.NativeTCPInfo()
    first.sport = 53
    pkt.tcp = first
    view = pkt.tcp
    pkt.tcp = None
    assert pkt.tcp is None
    assert view.sport == 53  # None clears the flag only
    view.dport = 99
    pkt.tcp = view  # the retained contents come back
    assert pkt.tcp is view
    assert (pkt.tcp.sport, pkt.tcp.dport) == (53, 99)
    second = zn.NativeTCPInfo()
    second.sport = 7
    pkt.tcp = second
    assert view.sport == 7 and view.dport == 0


def test_view_of_another_packet_is_copied():
    a, b = zn.NativeParsedPacket(), zn.NativeParsedPacket()
    tls = zn.NativeTLSInfo()
    tls.sni = "example.org"
    a.tls = tls
    b.tls = a.tls
    b.tls.sni = "other.example"
    assert a.tls.sni == "example.org"


def test_view_keeps_the_packet_alive():
    pkt = zn.NativeParsedPacket()
    tls = zn.NativeTLSInfo()
    tls.certificates = [b"cert"]
    pkt.tls = tls
    alive = weakref.ref(pkt)
    view = pkt.tls
    del pkt, tls
    gc.collect()
    assert alive() is not None
    assert view.certificates == [b"cert"]
    view.sni = "still.here"
    assert alive().tls.sni == "still.here"
    del view
    gc.collect()
    assert alive() is None


def test_subclass_instance_is_accepted():
    class MyTCP(zn.NativeTCPInfo):
        pass

    mine = MyTCP()
    mine.sport = 22
    pkt = zn.NativeParsedPacket()
    pkt.tcp = mine
    assert type(pkt.tcp) is zn.NativeTCPInfo
    assert pkt.tcp.sport == 22


@pytest.mark.parametrize("value", [zn.NativeIPInfo(), 5, "eth", zn.NativeParsedPacket()])
@pytest.mark.parametrize("preset", [False, True])
def test_wrong_record_type_is_refused_and_nothing_changes(value, preset):
    pkt = zn.NativeParsedPacket()
    if preset:
        eth = zn.NativeEthernetInfo()
        eth.src = "aa:bb:cc:dd:ee:ff"
        pkt.eth = eth
    with pytest.raises(RuntimeError) as err:
        pkt.eth = value
    assert str(err.value).startswith("Unable to cast Python instance of type " + str(type(value)))
    if preset:
        assert pkt.eth.src == "aa:bb:cc:dd:ee:ff"
    else:
        assert pkt.eth is None


@pytest.mark.parametrize("value,has", [(b"abc", True), (b"\x00", True), (b"", False)])
def test_payload_names_one_member(value, has):
    pkt = zn.NativeParsedPacket()
    pkt._raw_tcp_payload = b"previous"
    pkt._raw_tcp_payload = value
    assert pkt.payload == value
    assert pkt._raw_tcp_payload == value
    assert pkt.has_payload is has


def test_bytes_members_are_separate():
    pkt = zn.NativeParsedPacket()
    pkt.raw_data = b"frame"
    pkt._raw_tcp_payload = b"data"
    assert (pkt.raw_data, pkt.payload) == (b"frame", b"data")
    pkt.raw_data = b""
    assert pkt.payload == b"data"


def test_records_are_reached_without_copy():
    # Views refer into the packet: a write through one nested read sticks.
    pkt = zn.NativeParsedPacket()
    pkt.dns = zn.NativeDNSInfo()
    pkt.dns.queries = ["a.example"]
    pkt.dns.flags = 0x8180
    assert pkt.dns.queries == ["a.example"]
    assert pkt.dns.is_response
