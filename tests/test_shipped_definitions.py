"""The shipped protocol definitions (zelvorin.PROTOCOLS_DIR) through the
dict walk: routing by link type, the layer and field names that the filter
and the record fillers read, built packets of every family, and every
packet of the shared captures against an independent decoder."""
import logging
import os
import struct

import pytest

logging.getLogger("scapy").setLevel(logging.ERROR)

from scapy.contrib.mpls import MPLS  # noqa: E402
from scapy.layers.dhcp import BOOTP, DHCP  # noqa: E402
from scapy.layers.dns import DNS, DNSQR  # noqa: E402
from scapy.layers.inet import ICMP, IP, TCP, UDP  # noqa: E402
from scapy.layers.inet6 import (IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment,  # noqa: E402
                                IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, ICMPv6EchoRequest)
from scapy.layers.ipsec import AH  # noqa: E402
from scapy.layers.l2 import ARP, GRE, Dot1AD, Dot1Q, Ether  # noqa: E402
from scapy.layers.vxlan import VXLAN  # noqa: E402

import zelvorin  # noqa: E402
from _zelvorin_native import FlowBuffer, NativeParser, NativePcapReader  # noqa: E402
from conftest import shared_captures  # noqa: E402
from layer_oracle import oracle_layers  # noqa: E402

MAC_A, MAC_B = "00:1a:2b:3c:4d:5e", "a0:b1:c2:d3:e4:f5"
V4_A, V4_B = "192.0.2.1", "198.51.100.7"
V6_A, V6_B = "2001:db8::1", "fe80::2"


@pytest.fixture(scope="module")
def parser():
    return NativeParser(zelvorin.PROTOCOLS_DIR)


def layers(d):
    return [k for k in d if not k.startswith("_") and k != "app_len"]


def test_protocols_dir_is_a_path_string():
    assert isinstance(zelvorin.PROTOCOLS_DIR, str)
    assert os.path.isfile(os.path.join(zelvorin.PROTOCOLS_DIR, "link_types.yaml"))


# Every protocol name that the walks, the fast parsers and the record
# fillers hand on or read, and the extensions whose keys the TLS builder
# reads, has a definition (add_protocol_routing refuses an unknown parent).
HANDED_ON = [
    "ethernet", "vlan", "linux_sll", "linux_sll2", "bsd_loopback", "nflog", "raw_ip", "ipv4",
    "ipv6", "arp", "gre", "vxlan", "mpls", "tcp", "udp", "icmp", "icmpv6", "dns", "dhcp",
    "dhcpv6", "quic", "http", "tls_stream", "tls_record", "tls_handshake", "tls_client_hello",
    "tls_server_hello", "tls_certificate", "tls_ext_sni", "tls_ext_alpn",
    "tls_ext_supported_groups", "tls_ext_signature_algorithms",
]


def test_every_protocol_handed_on_has_a_definition(parser):
    probe = NativeParser(zelvorin.PROTOCOLS_DIR)
    for name in HANDED_ON:
        probe.add_protocol_routing(name, 0x7FFFFFFF, name)
    with pytest.raises(RuntimeError, match="Protocol not found: no_such"):
        probe.add_protocol_routing("no_such", 1, "x")


V4_UDP = bytes(IP(src=V4_A, dst=V4_B) / UDP(sport=40000, dport=9))
V6_UDP = bytes(IPv6(src=V6_A, dst=V6_B) / UDP(sport=40000, dport=9))


def sll(protocol, addr=bytes.fromhex("001a2b3c4d5e")):
    return struct.pack(">HHH", 0, 1, len(addr)) + addr.ljust(8, b"\0")[:8] + struct.pack(">H", protocol)


def sll2(protocol, addr=bytes.fromhex("001a2b3c4d5e")):
    return (struct.pack(">HHIHBB", protocol, 0, 3, 1, 4, len(addr))
            + addr.ljust(8, b"\0")[:8])


def nflog_tlv(kind, value):
    entry = struct.pack("<HH", 4 + len(value), kind) + value
    return entry + b"\0" * (-len(entry) % 4)


@pytest.mark.parametrize("link_type, data, chain", [
    (0, struct.pack("<I", 2) + V4_UDP, ["bsd_loopback", "ipv4", "udp"]),
    (0, struct.pack("<I", 30) + V6_UDP, ["bsd_loopback", "ipv6", "udp"]),
    (108, struct.pack(">I", 2) + V4_UDP, ["bsd_loopback", "ipv4", "udp"]),
    (108, struct.pack(">I", 7) + V4_UDP, ["bsd_loopback"]),
    (1, bytes(Ether(src=MAC_A, dst=MAC_B) / IP() / UDP()), ["ethernet", "ipv4", "udp"]),
    (12, V6_UDP, ["raw_ip", "ipv6", "udp"]),
    (14, V4_UDP, ["raw_ip", "ipv4", "udp"]),
    (101, V4_UDP, ["raw_ip", "ipv4", "udp"]),
    (101, b"\x50" + V4_UDP[1:], ["raw_ip"]),
    (113, sll(0x0800) + V4_UDP, ["linux_sll", "ipv4", "udp"]),
    (113, sll(0x8100) + b"\x00\x07\x86\xdd" + V6_UDP, ["linux_sll", "vlan", "ipv6", "udp"]),
    (228, V4_UDP, ["ipv4", "udp"]),
    (229, V6_UDP, ["ipv6", "udp"]),
    (239, b"\x02\x00\x00\x14" + nflog_tlv(1, b"\x08\x00\x03\x00") + nflog_tlv(10, b"eth0\0")
     + nflog_tlv(9, V4_UDP), ["nflog", "nflog_tlv", "ipv4", "udp"]),
    (276, sll2(0x86DD) + V6_UDP, ["linux_sll2", "ipv6", "udp"]),
    (65535, bytes.fromhex("1503030002 0228"), ["tls_record"]),
])
def test_link_types_route_to_their_first_protocol(parser, link_type, data, chain):
    d = parser.parse_packet(data, link_type)
    assert layers(d) == chain
    assert d["_link_type"] == link_type


@pytest.mark.parametrize("data", [
    b"\x02\x00\x00\x14" + struct.pack("<HH", 3, 1) + V4_UDP,  # an entry shorter than its header
    b"\x02\x00\x00\x14" + nflog_tlv(9, b""),                    # an empty payload entry
    b"\x02\x00\x00\x14" + nflog_tlv(9, b"\x50\x00\x00\x00"),    # a payload that is not IP
])
def test_malformed_nflog_entries_end_the_walk(parser, data):
    assert "ipv4" not in parser.parse_packet(data + V4_UDP, 239)


def test_cooked_addresses(parser):
    d = parser.parse_packet(sll(0x0800) + V4_UDP, 113)["linux_sll"]
    assert d["addr"] == MAC_A and d["protocol"] == 0x0800 and d["arphrd_type"] == 1
    # Version 2 keeps exactly the address-length bytes of its 8-byte field.
    for addr in (b"", bytes.fromhex("0a0b"), bytes(range(1, 9))):
        d = parser.parse_packet(sll2(0x0800, addr) + V4_UDP, 276)
        assert d["linux_sll2"]["addr"] == addr
        assert d["linux_sll2"]["interface_index"] == 3 and d["linux_sll2"]["packet_type"] == 4
        assert layers(d) == ["linux_sll2", "ipv4", "udp"]


def eth(*payload, ether_type=None):
    frame = Ether(src=MAC_A, dst=MAC_B)
    if ether_type is not None:
        frame.type = ether_type
    for p in payload:
        frame = frame / p
    return bytes(frame)


# (packet, expected chain of layer keys, {(layer, field): value})
NETWORK = {
    "802.1ad then 802.1Q": (
        eth(Dot1AD(vlan=100, prio=3), Dot1Q(vlan=200), ARP(psrc=V4_A, pdst=V4_B, hwsrc=MAC_A)),
        ["ethernet", "vlan", "arp"],
        {("ethernet", "ether_type"): 0x88A8, ("vlan", "vlan_id"): 200, ("vlan", "priority"): 0,
         ("arp", "opcode"): 1, ("arp", "sender_ip"): V4_A, ("arp", "target_ip"): V4_B,
         ("arp", "sender_mac"): MAC_A}),
    "vlan priority and dei": (
        eth(Dot1Q(vlan=4095, prio=7, dei=1), IP(), UDP()), ["ethernet", "vlan", "ipv4", "udp"],
        {("vlan", "vlan_id"): 4095, ("vlan", "priority"): 7, ("vlan", "dei"): 1,
         ("vlan", "ether_type"): 0x0800}),
    "ipv4 fields": (
        eth(IP(src=V4_A, dst=V4_B, ttl=9, id=0x1234, flags="DF", tos=0xB9), TCP()),
        ["ethernet", "ipv4", "tcp"],
        {("ipv4", "src"): V4_A, ("ipv4", "dst"): V4_B, ("ipv4", "protocol"): 6,
         ("ipv4", "ttl"): 9, ("ipv4", "identification"): 0x1234, ("ipv4", "df"): 1,
         ("ipv4", "mf"): 0, ("ipv4", "total_length"): 40, ("ipv4", "dscp"): 0x2E,
         ("ipv4", "ecn"): 1}),
    "ipv4 options": (
        eth(IP(options=b"\x94\x04\x00\x00"), UDP(sport=1, dport=2)), ["ethernet", "ipv4", "udp"],
        {("ipv4", "header_length"): 24, ("udp", "src_port"): 1}),
    "ipv4 first fragment": (
        eth(IP(flags="MF", frag=0, proto=6), TCP(sport=7)), ["ethernet", "ipv4", "tcp"],
        {("ipv4", "mf"): 1, ("tcp", "src_port"): 7}),
    "ipv4 later fragment": (
        eth(IP(frag=185, proto=6), TCP(sport=7)), ["ethernet", "ipv4"],
        {("ipv4", "fragment_offset"): 185}),
    "ip in ip": (
        eth(IP(src=V4_A), IP(src=V4_B), UDP()), ["ethernet", "ipv4", "udp"],
        {("ipv4", "src"): V4_B}),
    "ipv6 fields": (
        eth(IPv6(src=V6_A, dst=V6_B, hlim=3, fl=0xABCDE, tc=0x11), UDP(dport=9)),
        ["ethernet", "ipv6", "udp"],
        {("ipv6", "src"): V6_A, ("ipv6", "dst"): V6_B, ("ipv6", "next_header"): 17,
         ("ipv6", "hop_limit"): 3, ("ipv6", "flow_label"): 0xABCDE, ("ipv6", "payload_length"): 8,
         ("ipv6", "traffic_class"): 0x11}),
    "ipv6 extension chain": (
        eth(IPv6(), IPv6ExtHdrHopByHop(), IPv6ExtHdrRouting(), IPv6ExtHdrDestOpt(),
            IPv6ExtHdrFragment(offset=0, m=1), TCP(sport=5)),
        ["ethernet", "ipv6", "ipv6_extension", "ipv6_fragment", "tcp"],
        {("ipv6", "next_header"): 0, ("ipv6_extension", "next_header"): 44,
         ("ipv6_fragment", "mf"): 1, ("tcp", "src_port"): 5}),
    "ipv6 authentication header": (
        eth(IPv6(), AH(nh=17, payloadlen=4, spi=0x1234, seq=9, icv=b"\0" * 12), UDP(sport=11)),
        ["ethernet", "ipv6", "ipv6_authentication", "udp"],
        {("ipv6_authentication", "spi"): 0x1234, ("ipv6_authentication", "header_length"): 24,
         ("udp", "src_port"): 11}),
    "gre with checksum, key and sequence": (
        eth(IP(), GRE(chksum_present=1, key_present=1, seqnum_present=1, key=0xDEAD, sequence_number=3,
                      proto=0x0800), IP(src=V4_B), ICMP(type=8)),
        ["ethernet", "ipv4", "gre", "icmp"],
        {("gre", "flags"): 0xB000, ("gre", "protocol_type"): 0x0800, ("gre", "header_length"): 16,
         ("ipv4", "src"): V4_B, ("icmp", "type"): 8}),
    "gre bridging": (
        eth(IP(), GRE(proto=0x6558), Ether(src=MAC_B), IPv6(), ICMPv6EchoRequest()),
        ["ethernet", "ipv4", "gre", "ipv6", "icmpv6"],
        {("ethernet", "src"): MAC_B, ("icmpv6", "type"): 128}),
    "mpls stack": (
        eth(MPLS(label=16000, s=0, ttl=64), MPLS(label=17, cos=5, s=1, ttl=63), IP(), UDP()),
        ["ethernet", "mpls", "ipv4", "udp"],
        {("mpls", "label"): 17, ("mpls", "tc"): 5, ("mpls", "ttl"): 63,
         ("mpls", "bottom_of_stack"): 1}),
    "mpls ipv6": (
        eth(MPLS(label=3, s=1), IPv6(), UDP()), ["ethernet", "mpls", "ipv6", "udp"],
        {("mpls", "label"): 3}),
    "vxlan": (
        eth(IP(), UDP(sport=50000, dport=4789), VXLAN(vni=0x123456, flags=0x08),
            Ether(src=MAC_B), ARP(pdst=V4_B)),
        ["ethernet", "ipv4", "udp", "vxlan", "arp"],
        {("vxlan", "vni"): 0x123456, ("vxlan", "flags"): 0x08, ("ethernet", "src"): MAC_B,
         ("arp", "target_ip"): V4_B}),
}


def check(parser, data, chain, fields, link_type=1):
    d = parser.parse_packet(data, link_type)
    assert layers(d) == chain
    for (layer, field), value in fields.items():
        assert d[layer][field] == value, (layer, field)
    return d


@pytest.mark.parametrize("name", NETWORK)
def test_link_and_network_layers(parser, name):
    check(parser, *NETWORK[name])


def tls_record(content_type, body, version=b"\x03\x03"):
    return bytes([content_type]) + version + struct.pack(">H", len(body)) + body


def handshake(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


def extension(kind, body):
    return struct.pack(">HH", kind, len(body)) + body


def client_hello(sni=b"example.org", alpn=(b"h2", b"http/1.1")):
    names = b"".join(bytes([len(a)]) + a for a in alpn)
    exts = (extension(0, struct.pack(">HBH", len(sni) + 3, 0, len(sni)) + sni)
            + extension(0x0A0A, b"")  # GREASE
            + extension(10, struct.pack(">H", 4) + struct.pack(">HH", 29, 23))
            + extension(13, struct.pack(">H", 4) + struct.pack(">HH", 0x0403, 0x0804))
            + extension(16, struct.pack(">H", len(names)) + names))
    suites = struct.pack(">HHH", 0x1301, 0xC02B, 0x002F)
    body = (b"\x03\x03" + bytes(32) + b"\x20" + bytes(range(32)) + struct.pack(">H", len(suites))
            + suites + b"\x01\x00" + struct.pack(">H", len(exts)) + exts)
    return handshake(1, body)


def server_hello():
    exts = extension(16, struct.pack(">H", 3) + b"\x02h2")
    body = (b"\x03\x03" + bytes(32) + b"\x00" + struct.pack(">HB", 0xC02F, 0)
            + struct.pack(">H", len(exts)) + exts)
    return handshake(2, body)


def tcp_to(dport, payload, sport=50000):
    return eth(IP(src=V4_A, dst=V4_B), TCP(sport=sport, dport=dport, flags="PA"), payload)


def udp_to(dport, payload, sport=50000):
    return eth(IP(src=V4_A, dst=V4_B), UDP(sport=sport, dport=dport), payload)


# DER certificates are not UTF-8 text.
CERTS = [b"\x30\x82\x01\x0a" + bytes(range(0x80, 0x100)), b"\x30\x03\x02\x01\xff"]


def certificate(certs):
    items = b"".join(len(c).to_bytes(3, "big") + c for c in certs)
    return handshake(11, len(items).to_bytes(3, "big") + items)


CERTIFICATE_PACKET = tcp_to(50000, tls_record(22, certificate(CERTS)), sport=443)

APPLICATION = {
    "tls client hello": (
        tcp_to(443, tls_record(22, client_hello(), version=b"\x03\x01")),
        ["ethernet", "ipv4", "tcp", "tls_record", "tls_handshake", "tls_client_hello"],
        {("tls_record", "content_type"): 22, ("tls_record", "version_major"): 3,
         ("tls_record", "version_minor"): 1, ("tls_handshake", "handshake_type"): 1,
         ("tls_client_hello", "cipher_suites"): [0x1301, 0xC02B, 0x002F],
         ("tls_client_hello", "tls_ext_sni.server_name"): "example.org",
         ("tls_client_hello", "tls_ext_alpn.protocols"): ["h2", "http/1.1"],
         ("tls_client_hello", "tls_ext_supported_groups.groups"): [29, 23],
         ("tls_client_hello", "tls_ext_signature_algorithms.algorithms"): [0x0403, 0x0804]}),
    "tls server hello": (
        tcp_to(50000, tls_record(22, server_hello()), sport=8443),
        ["ethernet", "ipv4", "tcp", "tls_record", "tls_handshake", "tls_server_hello"],
        {("tls_server_hello", "cipher_suite"): 0xC02F,
         ("tls_server_hello", "tls_ext_alpn.protocols"): ["h2"]}),
    "tls certificate": (
        CERTIFICATE_PACKET,
        ["ethernet", "ipv4", "tcp", "tls_record", "tls_handshake", "tls_certificate"],
        {("tls_handshake", "handshake_type"): 11,
         ("tls_certificate", "certificate_list_length"): sum(3 + len(c) for c in CERTS),
         ("tls_certificate", "first_certificate_length"): len(CERTS[0])}),
    "tls application data": (
        tcp_to(443, tls_record(23, bytes(40))), ["ethernet", "ipv4", "tcp", "tls_record"],
        {("tls_record", "record_length"): 40}),
    "tls record cut by the packet": (
        tcp_to(443, tls_record(22, client_hello())[:60]),
        ["ethernet", "ipv4", "tcp", "tls_record", "tls_handshake", "tls_client_hello"],
        {("tls_client_hello", "client_version"): 0x0303}),
    "http by port": (
        tcp_to(80, b"\x00binary body"), ["ethernet", "ipv4", "tcp", "http"], {}),
    "http by request line": (
        tcp_to(8888, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"), ["ethernet", "ipv4", "tcp", "http"], {}),
    "http by status line": (
        tcp_to(50000, b"HTTP/1.1 200 OK\r\n\r\n", sport=8888), ["ethernet", "ipv4", "tcp", "http"],
        {}),
    "tcp payload of no known kind": (
        tcp_to(5000, b"SSH-2.0-x\r\n"), ["ethernet", "ipv4", "tcp"], {}),
    "tcp fields": (
        eth(IP(), TCP(sport=1234, dport=22, seq=0xDEADBEEF, ack=7, flags="SA", window=512, urgptr=3,
                      options=[("MSS", 1460)])),
        ["ethernet", "ipv4", "tcp"],
        {("tcp", "src_port"): 1234, ("tcp", "dst_port"): 22, ("tcp", "seq"): 0xDEADBEEF,
         ("tcp", "ack_num"): 7, ("tcp", "flags"): 0x12, ("tcp", "window"): 512,
         ("tcp", "urgent_pointer"): 3, ("tcp", "header_length"): 24}),
    "dns query": (
        udp_to(53, bytes(DNS(id=0xBEEF, rd=1, qd=DNSQR(qname="www.example.com", qtype=28)))),
        ["ethernet", "ipv4", "udp", "dns"],
        {("dns", "id"): 0xBEEF, ("dns", "flags"): 0x0100, ("dns", "question_count"): 1,
         ("dns", "qname"): "www.example.com", ("dns", "qtype"): 28, ("dns", "response_code"): 0}),
    "dns response by source port": (
        udp_to(40000, bytes(DNS(qr=1, rcode=3, qd=DNSQR(qname="a.b"))), sport=53),
        ["ethernet", "ipv4", "udp", "dns"],
        {("dns", "flags"): 0x8103, ("dns", "response_code"): 3, ("dns", "qname"): "a.b"}),
    "mdns": (
        eth(IPv6(), UDP(sport=5353, dport=5353), DNS(qd=DNSQR(qname="printer.local"))),
        ["ethernet", "ipv6", "udp", "dns"], {("dns", "qname"): "printer.local"}),
    "dhcp": (
        udp_to(67, bytes(BOOTP(op=1, xid=0x3903F326, chaddr=bytes.fromhex("000b8201fc42"),
                               yiaddr="10.0.0.9") / DHCP(options=[("message-type", "discover"),
                                                                  "end"])), sport=68),
        ["ethernet", "ipv4", "udp", "dhcp"],
        {("dhcp", "op"): 1, ("dhcp", "xid"): 0x3903F326, ("dhcp", "chaddr"): "00:0b:82:01:fc:42",
         ("dhcp", "yiaddr"): "10.0.0.9", ("dhcp", "magic_cookie"): 0x63825363,
         ("dhcp", "options_raw"): b"\x35\x01\x01\xff"}),
    "dhcpv6": (
        eth(IPv6(), UDP(sport=546, dport=547), b"\x01\x12\x34\x56\x00\x08\x00\x02\x00\x00"),
        ["ethernet", "ipv6", "udp", "dhcpv6"],
        {("dhcpv6", "msg_type"): 1, ("dhcpv6", "transaction_id"): 0x123456,
         ("dhcpv6", "options_raw"): b"\x00\x08\x00\x02\x00\x00"}),
    "quic v1 initial": (
        udp_to(4433, b"\xc3\x00\x00\x00\x01\x08" + bytes(range(8)) + b"\x00" + bytes(20)),
        ["ethernet", "ipv4", "udp", "quic"],
        {("quic", "is_long_header"): 1, ("quic", "packet_type"): 0, ("quic", "version"): 1,
         ("quic", "dcid"): bytes(range(8)), ("quic", "scid"): b""}),
    "quic v2 initial": (
        udp_to(443, b"\xd0\x6b\x33\x43\xcf\x00\x04abcd" + bytes(20)),
        ["ethernet", "ipv4", "udp", "quic"],
        {("quic", "packet_type"): 1, ("quic", "version"): 0x6B3343CF, ("quic", "scid"): b"abcd"}),
    "quic short header": (
        udp_to(443, b"\x43" + bytes(30)), ["ethernet", "ipv4", "udp"], {}),
    "quic unknown version": (
        udp_to(443, b"\xc3\xff\x00\x00\x1d" + bytes(30)), ["ethernet", "ipv4", "udp"], {}),
    "icmp": (
        eth(IP(), ICMP(type=3, code=3), IP(), UDP()), ["ethernet", "ipv4", "icmp"],
        {("icmp", "type"): 3, ("icmp", "code"): 3}),
    "icmp echo data": (
        eth(IP(), ICMP(type=8, id=1, seq=2), b"ab"), ["ethernet", "ipv4", "icmp"],
        {("icmp", "rest_data"): b"\x00\x01\x00\x02ab"}),
    "icmpv6": (
        eth(IPv6(), ICMPv6EchoRequest(id=5)), ["ethernet", "ipv6", "icmpv6"],
        {("icmpv6", "type"): 128, ("icmpv6", "code"): 0}),
}


@pytest.mark.parametrize("name", APPLICATION)
def test_transport_and_application_layers(parser, name):
    check(parser, *APPLICATION[name])


def test_certificate_message_converts_in_both_forms(parser):
    # Only the lengths are decoded, so certificate bytes that are not text
    # never reach the strict conversion of the dict form.
    d = parser.parse_packet(CERTIFICATE_PACKET, 1)
    assert "certificates" not in d["tls_certificate"]
    tls = parser.parse_packet_struct(CERTIFICATE_PACKET, 1).tls
    assert (tls.handshake_type, tls.handshake_types, tls.certificates) == (11, [11], [])


def test_server_stream_is_not_held_up_at_its_certificate(parser):
    # A reassembled TLS 1.2 server flight, one record at a time.
    records = [tls_record(22, server_hello()), tls_record(22, certificate(CERTS)),
               tls_record(22, handshake(14, b""))]
    buf = FlowBuffer()
    buf.append(b"".join(records))
    got = [buf.try_parse_app(parser, "tls_record") for _ in records]
    assert [d["tls_handshake"]["handshake_type"] for d in got] == [2, 11, 14]
    assert got[1]["tls_certificate"]["first_certificate_length"] == len(CERTS[0])
    assert buf.available() == 0


# One handshake record holding a ClientHello and a ServerHello, then
# application data.
HELLOS = tls_record(22, client_hello() + server_hello()) + tls_record(23, bytes(32))
SUITES = [0x1301, 0xC02B, 0x002F]


def test_tls_stream_merges_the_records_in_the_dict_form():
    routed = NativeParser(zelvorin.PROTOCOLS_DIR)
    routed.add_protocol_routing("tcp", 443, "tls_stream")
    d = routed.parse_packet(tcp_to(443, HELLOS), 1)
    assert layers(d) == ["ethernet", "ipv4", "tcp", "tls_stream"]
    merged = d["tls_stream"]
    assert merged["_tls_repeat_merged"] == 1
    assert merged["_tls_handshake_types"] == [1, 2]
    assert merged["_tls_handshake_type"] == 2  # the latest message
    assert merged["_tls_sni"] == "example.org"
    assert merged["_tls_alpn"] == ["h2", "http/1.1"]  # the first record that has one
    assert merged["_tls_cipher_suites"] == SUITES
    assert merged["_tls_cipher_suite"] == 0xC02F
    assert (merged["_tls_version"], merged["_tls_content_type"]) == ("3.3", 22)
    assert merged["_tls_record_length"] == len(client_hello())  # the first rebuilt record's


def test_tls_stream_merges_the_records_into_the_packet(parser):
    # The tcp fast parser names tls_stream for any TLS payload, routed or not.
    tls = parser.parse_packet_struct(tcp_to(443, HELLOS), 1).tls
    assert tls.handshake_types == [1, 2] and tls.handshake_type == 2
    assert (tls.sni, tls.alpn, tls.cipher_suites) == ("example.org", ["h2", "http/1.1"], SUITES)
    assert (tls.cipher_suite, tls.version, tls.content_type) == (0xC02F, "3.3", 22)


# ---------------------------------------------------------------------------
# Shared captures against dpkt (tests/layer_oracle.py).

COMPARED = ("ipv4", "ipv6", "tcp", "udp", "icmp", "icmpv6", "arp", "vlan", "gre", "vxlan", "mpls",
            "dns", "dhcp", "dhcpv6", "tls_record", "http")

# Layers the dict walk decodes where dpkt refuses the whole header; the walk
# keeps the fields that fit, as every definition does.
DECODED_WHERE_DPKT_REFUSES = {
    # An IPv6 packet stored under the IPv4 link type: its IHL nibble is 0,
    # which the definition takes as the 20-byte minimum.
    ("LINKTYPE_IPV4_invalid.pcap", "ipv4"),
    # Captures cut inside the 236-byte BOOTP part.
    ("test006.pcapng", "dhcp"),
    ("test202.pcapng", "dhcp"),
}

CAPTURES = shared_captures()


@pytest.mark.parametrize("name, path, row", CAPTURES, ids=[c[0] for c in CAPTURES])
def test_shared_captures_match_dpkt(parser, name, path, row):
    for index, (_, data, _, _, link_type) in enumerate(NativePcapReader(str(path))):
        ours = parser.parse_packet(data, link_type)
        theirs = oracle_layers(data, link_type)
        where = f"{name} packet {index}"
        for layer, fields in theirs.items():
            assert layer in ours, f"{where}: no {layer}"
            for field, value in fields.items():
                assert ours[layer].get(field) == value, f"{where}: {layer}.{field}"
        for layer in COMPARED:
            if layer in ours and (name, layer) not in DECODED_WHERE_DPKT_REFUSES:
                assert layer in theirs, f"{where}: unexpected {layer}"
