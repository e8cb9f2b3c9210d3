"""The packet walk into a record: link types, the records it fills, the caps,
the layer limit, the application-layer modes, raw bytes, profiling and the
Python surface of parse_packet_struct."""
import pytest

import _zelvorin_native as z
from walk_defs import (ALL_DEFS, ETHERNET, MAC_SRC, client_hello, eth, handshake, ipv4, tcp, tls_record,
                       udp)
from yaml_defs import parser_for

RECORDS = ["eth", "ip", "ip6", "tcp", "udp", "tls", "dns", "arp", "icmp", "icmp6", "quic"]
HOP_LINK, SHIM_LINK = 150, 151


@pytest.fixture(scope="module")
def parser(tmp_path_factory):
    return parser_for(tmp_path_factory.mktemp("walk") / "defs", ALL_DEFS)


@pytest.fixture
def profiling():
    z.profiling_enable()
    yield z.profiling_get_stats
    z.profiling_disable()
    z.profiling_reset()


def present(pkt):
    return [name for name in RECORDS if getattr(pkt, name) is not None]


PADDING = b"\0" * 6
TCP_FRAME = eth(ipv4(tcp(b"hello", dport=8080))) + PADDING


@pytest.mark.parametrize("link_type", [77, 2**32 - 1])
def test_unknown_link_type_gives_only_the_link_type(parser, profiling, link_type):
    pkt = parser.parse_packet_struct(TCP_FRAME, link_type, True)
    assert pkt.link_layer_type == link_type
    assert present(pkt) == []
    assert pkt.raw_data == b""
    assert profiling()["total_packets"] == 0


def test_empty_buffer_decodes_nothing_but_counts(parser, profiling):
    pkt = parser.parse_packet_struct(b"", ETHERNET, True, 0)
    assert present(pkt) == []
    assert pkt.raw_data == b""
    stats = profiling()
    assert (stats["total_packets"], stats["total_layers"]) == (1, 0)


def test_tcp_frame_fills_the_records_and_stops_at_the_ip_length(parser):
    pkt = parser.parse_packet_struct(TCP_FRAME, ETHERNET, True)
    assert present(pkt) == ["eth", "ip", "tcp"]
    assert (pkt.eth.src, pkt.eth.dst, pkt.eth.type) == ("02:00:00:00:00:02", "02:00:00:00:00:01", 0x0800)
    ip = pkt.ip
    assert (ip.version, ip.src, ip.dst, ip.ttl, ip.proto, ip.len, ip.id) == (4, "10.0.0.1", "10.0.0.2", 64, 6, 45,
                                                                           0x1234)
    assert (ip.flags, ip.offset) == (2, 0)
    t = pkt.tcp
    assert (t.sport, t.dport, t.seq, t.ack_num, t.flags, t.win) == (40000, 8080, 1000, 2000, 0x18, 512)
    # the Ethernet padding after the datagram reaches no later layer
    assert pkt.payload == b"hello"
    assert (pkt.ip_len, pkt.trans_len, pkt.app_len) == (45, 25, 5)
    assert pkt.raw_data == TCP_FRAME  # the whole input, padding included
    assert pkt.link_layer_type == ETHERNET


def test_ip_length_below_the_header_leaves_nothing(parser):
    pkt = parser.parse_packet_struct(eth(ipv4(tcp(b"hello"), total_length=12)), ETHERNET)
    assert present(pkt) == ["eth", "ip"]


HELLO = tls_record(22, handshake(1, client_hello(sni="mode.example")))
TLS_FRAME = eth(ipv4(tcp(HELLO, dport=443)))


@pytest.mark.parametrize("mode, has_tls", [(0, True), (1, False), (2, False), (3, True), (-1, True)])
def test_application_layer_mode_on_tls(parser, mode, has_tls):
    pkt = parser.parse_packet_struct(TLS_FRAME, ETHERNET, False, mode)
    assert present(pkt) == ["eth", "ip", "tcp"] + (["tls"] if has_tls else [])
    assert pkt.payload == HELLO
    assert pkt.app_len == len(HELLO)
    if has_tls:
        assert pkt.tls.sni == "mode.example"


INNER_MAC = bytes.fromhex("0a0b0c0d0e0f")
# udp -> probe (an application layer no fast parser knows) -> ethernet
UDP_FRAME = eth(ipv4(udp(b"\x12\x34" + INNER_MAC * 2 + b"\x86\xdd"), proto=17))


@pytest.mark.parametrize("mode, inner_decoded", [(0, True), (1, False), (2, False), (7, True)])
def test_application_layer_mode_after_udp(parser, mode, inner_decoded):
    pkt = parser.parse_packet_struct(UDP_FRAME, ETHERNET, False, mode)
    assert pkt.udp.dport == 9999
    assert pkt.app_len == 16
    assert pkt.eth.src == ("0a:0b:0c:0d:0e:0f" if inner_decoded else MAC_SRC.hex(":"))


@pytest.mark.parametrize("ethernet_at, decoded", [
    (14, ["eth", "ip", "tcp"]),
    (15, ["eth", "ip"]),
    (16, ["eth"]),
    (17, []),
])
def test_sixteen_layers_at_most(parser, ethernet_at, decoded):
    # hop_1 .. hop_(n-1), one byte each, then Ethernet as layer n
    hops = bytes(ethernet_at - 2) + bytes([ethernet_at - 1])
    pkt = parser.parse_packet_struct(hops + TCP_FRAME, HOP_LINK, False, 0)
    assert present(pkt) == decoded


@pytest.mark.parametrize("cut, decoded, payload", [
    (0, [], b""),
    (4 + 14 + 20, ["eth", "ip"], b""),
    (4 + 14 + 20 + 20 + 2, ["eth", "ip", "tcp"], b"he"),
    (0xFFFFFFFF, ["eth", "ip", "tcp"], b"hello"),
])
def test_total_length_field_caps_the_later_layers(parser, cut, decoded, payload):
    pkt = parser.parse_packet_struct(cut.to_bytes(4, "big") + TCP_FRAME, SHIM_LINK)
    assert present(pkt) == decoded
    assert pkt.payload == payload


def test_profiling_counts_layers_and_times(parser, profiling):
    parser.parse_packet_struct(TCP_FRAME, ETHERNET)
    stats = profiling()
    assert (stats["total_packets"], stats["total_layers"]) == (1, 3)
    assert stats["total_ns"] > 0
    # hop_1 has no fast parser: its generic parse and its extra_layers entry
    # are timed
    parser.parse_packet_struct(b"\x01" + TCP_FRAME, HOP_LINK)
    stats = profiling()
    assert (stats["total_packets"], stats["total_layers"]) == (2, 7)
    assert stats["parse_layer_ns"] > 0
    assert stats["fill_struct_ns"] > 0
    z.profiling_disable()
    parser.parse_packet_struct(TCP_FRAME, ETHERNET)
    assert profiling() == stats


def test_defaults_and_a_new_packet_per_call(parser):
    a = parser.parse_packet_struct(TLS_FRAME, ETHERNET)
    b = parser.parse_packet_struct(TLS_FRAME, ETHERNET, False, 0)
    c = parser.parse_packet_struct(buf=TLS_FRAME, link_type=ETHERNET, save_raw_bytes=False, app_layer_mode=0)
    assert a is not b
    for p in (b, c):
        assert present(p) == present(a)
        assert (p.tls.sni, p.payload, p.raw_data) == (a.tls.sni, a.payload, b"")


@pytest.mark.parametrize("args", [
    (bytearray(TCP_FRAME), ETHERNET),
    (memoryview(TCP_FRAME), ETHERNET),
    (TCP_FRAME.hex(), ETHERNET),
    (TCP_FRAME, -1),
    (TCP_FRAME, 2**32),
    (TCP_FRAME, 1.0),
    (TCP_FRAME, ETHERNET, False, 2**31),
    (TCP_FRAME, ETHERNET, False, 1.0),
])
def test_refused_arguments(parser, args):
    with pytest.raises(TypeError):
        parser.parse_packet_struct(*args)
