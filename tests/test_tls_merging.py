"""TLS through the definitions: the record walk of the "tls_stream" repeat
field (whole records, handshake records split per message, the merge rules),
the TLS record of a TCP packet, parse_tls_record and parse_from_protocol."""
import pytest

from walk_defs import (ALL_DEFS, ETHERNET, certificate, client_hello, eth, handshake, ipv4, server_hello, tcp,
                       tls_record)
from yaml_defs import parser_for


@pytest.fixture(scope="module")
def parser(tmp_path_factory):
    return parser_for(tmp_path_factory.mktemp("tls") / "defs", ALL_DEFS)


CERTS = [b"\x30\x82\x01\x0a" + bytes(range(40)), b"\x30\x03\x02\x01\x05"]
HELLO = tls_record(22, handshake(1, client_hello(
    sni="client.example", alpn=["h2", "http/1.1"], ciphers=[0x1301, 0x1302, 0xC02F], groups=[29, 23],
    sigalgs=[0x0403, 0x0804])), version=(3, 1))
# ServerHello, Certificate and ServerHelloDone in one handshake record
SERVER_FLIGHT = tls_record(22, handshake(2, server_hello(0xC02F, alpn=["h2"])) + handshake(11, certificate(CERTS))
                           + handshake(14, b""))
APP_DATA = tls_record(23, bytes(30))


def tls_of(pkt):
    t = pkt.tls
    return {k: getattr(t, k) for k in ("version", "content_type", "handshake_type", "sni", "cipher_suites",
                                       "cipher_suite", "record_length", "alpn", "signature_algorithms",
                                       "supported_groups", "handshake_types", "certificates")}


def test_client_hello_in_a_tcp_packet(parser):
    pkt = parser.parse_packet_struct(eth(ipv4(tcp(HELLO))), ETHERNET)
    assert tls_of(pkt) == {
        "version": "3.1", "content_type": 22, "handshake_type": 1, "sni": "client.example",
        "cipher_suites": [0x1301, 0x1302, 0xC02F], "cipher_suite": -1, "record_length": len(HELLO) - 5,
        "alpn": ["h2", "http/1.1"], "signature_algorithms": [0x0403, 0x0804], "supported_groups": [29, 23],
        "handshake_types": [1], "certificates": []}
    assert pkt.payload == HELLO


def test_handshake_record_with_three_messages_is_split(parser):
    pkt = parser.parse_tls_record(SERVER_FLIGHT + APP_DATA)
    t = tls_of(pkt)
    assert t["handshake_types"] == [2, 11, 14]
    assert t["handshake_type"] == 14
    assert t["cipher_suite"] == 0xC02F
    assert t["alpn"] == ["h2"]
    assert t["certificates"] == CERTS
    assert t["version"] == "3.3"
    assert t["content_type"] == 22  # the first record's
    # each rebuilt record carries one message's length; the first wins
    first_message = handshake(2, server_hello(0xC02F, alpn=["h2"]))
    assert t["record_length"] == len(first_message)


def test_first_record_that_supplies_a_value_wins(parser):
    other = tls_record(22, handshake(1, client_hello(sni="second.example", alpn=["x"], ciphers=[0x0005])))
    t = tls_of(parser.parse_tls_record(APP_DATA + HELLO + other))
    assert (t["content_type"], t["record_length"]) == (23, 30)
    assert t["sni"] == "client.example"
    assert t["alpn"] == ["h2", "http/1.1"]
    assert t["cipher_suites"] == [0x1301, 0x1302, 0xC02F]
    assert t["handshake_types"] == [1, 1]


@pytest.mark.parametrize("data", [
    pytest.param(b"GET / HTTP/1.1\r\n\r\n", id="plain_text"),
    pytest.param(HELLO[:4], id="four_bytes"),
    pytest.param(HELLO[:-1], id="record_cut_short"),
    pytest.param(tls_record(23, bytes(16641)), id="record_too_long"),
    pytest.param(b"", id="empty"),
])
def test_no_whole_record_gives_a_default_packet(parser, data):
    pkt = parser.parse_tls_record(data)
    assert pkt.tls is None


@pytest.mark.parametrize("tail", [
    pytest.param(HELLO[:-1], id="record_cut_short"),
    pytest.param(tls_record(23, bytes(16641)) + HELLO, id="record_too_long"),
    pytest.param(b"GET / HTTP/1.1\r\n" + HELLO, id="plain_text"),
])
def test_walk_ends_at_a_bad_record_after_merging_the_earlier_ones(parser, tail):
    t = tls_of(parser.parse_tls_record(APP_DATA + tail))
    assert (t["content_type"], t["record_length"], t["handshake_types"], t["sni"]) == (23, 30, [], "")


def test_largest_protected_record_is_accepted(parser):
    t = tls_of(parser.parse_tls_record(tls_record(23, bytes(16640)) + HELLO))
    assert (t["record_length"], t["sni"]) == (16640, "client.example")


UNMAPPED_TYPE = b"\x63\x00\x00"  # handshake type 99, no length to speak of
SHORT_HELLO = handshake(2, server_hello(0x002F))[:-1]
SERVER_DONE = handshake(2, server_hello(0x002F)) + b"\x0e\x00"


@pytest.mark.parametrize("body, handshake_types, record_length", [
    pytest.param(UNMAPPED_TYPE, [99], 3, id="body_of_three_bytes"),
    pytest.param(SHORT_HELLO, [2], len(SHORT_HELLO), id="first_message_longer_than_body"),
    pytest.param(SERVER_DONE, [2], len(SERVER_DONE) - 2, id="bytes_after_the_last_message_left"),
])
def test_handshake_records_split_only_into_whole_messages(parser, body, handshake_types, record_length):
    t = tls_of(parser.parse_tls_record(tls_record(22, body)))
    assert t["content_type"] == 22
    assert t["handshake_types"] == handshake_types
    assert t["record_length"] == record_length


def test_tls_records_keep_the_merged_keys_in_the_dict_form(parser):
    hello = handshake(2, server_hello(0xC02F))
    flight = tls_record(22, hello + handshake(14, b""))
    d = parser.parse_packet(eth(ipv4(tcp(flight))), ETHERNET)
    layer = d["tls_stream"]
    assert layer == {"_tls_repeat_merged": 1, "_tls_version": "3.3", "_tls_content_type": 22,
                     "_tls_handshake_type": 14, "_tls_cipher_suite": 0xC02F, "_tls_record_length": len(hello),
                     "_tls_handshake_types": [2, 14]}


def test_parse_from_protocol_chains_the_tls_layers(parser):
    pkt = parser.parse_from_protocol(HELLO, "tls_record")
    t = tls_of(pkt)
    assert (t["handshake_type"], t["sni"], t["version"], t["content_type"]) == (1, "client.example", "3.1", 22)
    assert t["handshake_types"] == []  # only the merging of records lists types
    assert (pkt.link_layer_type, pkt.eth, pkt.tcp, pkt.raw_data) == (0, None, None, b"")


def test_parse_from_protocol_keeps_the_last_layer_of_a_name(parser, tmp_path):
    assert tls_of(parser.parse_from_protocol(SERVER_FLIGHT, "tls_record"))["handshake_type"] == 2
    # a record header that names another record header right after it
    looping = parser_for(tmp_path, {"tls_record.yaml": """
        name: tls_record
        fields:
          - {name: content_type, type: fixed, size: 1}
          - {name: version_major, type: fixed, size: 1}
          - {name: version_minor, type: fixed, size: 1}
          - {name: record_length, type: fixed, size: 2}
        next_protocol: {default: tls_record}
    """})
    t = tls_of(looping.parse_from_protocol(tls_record(23, b"") + tls_record(21, b"", version=(3, 1)), "tls_record"))
    assert (t["content_type"], t["version"]) == (21, "3.1")


@pytest.mark.parametrize("data, protocol", [
    (HELLO, ""),
    (b"", "tls_record"),
    (HELLO, "no_such_protocol"),
    (HELLO, "ethernet"),  # decoded, but nothing TLS is kept
])
def test_parse_from_protocol_without_tls_layers(parser, data, protocol):
    assert parser.parse_from_protocol(data, protocol).tls is None


def test_parse_from_tls_stream_stashes_only_that_layer(parser):
    t = tls_of(parser.parse_from_protocol(HELLO, "tls_stream"))
    assert (t["handshake_type"], t["sni"], t["content_type"], t["handshake_types"]) == (-1, "", -1, [])


@pytest.mark.parametrize("call", [
    lambda p: p.parse_tls_record(bytearray(HELLO)),
    lambda p: p.parse_tls_record(HELLO.hex()),
    lambda p: p.parse_from_protocol(bytearray(HELLO), "tls_record"),
    lambda p: p.parse_from_protocol(HELLO, 5),
])
def test_refused_arguments(parser, call):
    with pytest.raises(TypeError):
        call(parser)
