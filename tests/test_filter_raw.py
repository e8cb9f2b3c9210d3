"""Raw matching: deciding packets from their link-layer bytes before decoding."""
import struct

import pytest

from _zelvorin_native import NativeFilter, NativePcapReader
from conftest import shared_captures
from oracles import raw_fields
from packet_bytes import eth, ipv4, ipv6, transport


def tlv(typ, value, length=None):
    rec = struct.pack("<HH", 4 + len(value) if length is None else length, typ) + value
    return rec + bytes(-len(rec) % 4)


def nflog(*records):
    return b"\x02\x00\x00\x00" + b"".join(records)


TCP4 = ipv4(6, transport(40000, 443))
UDP4 = ipv4(17, transport(68, 67))
TCP6 = ipv6(6, transport(40000, 443))
ARP = bytes(28)

ETHERNET, NULL, RAW, SLL, LOOP, NFLOG, SLL2, IPV4, IPV6 = 1, 0, 101, 113, 108, 239, 276, 228, 229


@pytest.mark.parametrize(
    "text, link_type, data, expected",
    [
        # nothing to read
        ("not tcp", ETHERNET, b"", True), ("tcp", ETHERNET, b"", False),
        ("tcp", 147, TCP4, False), ("not tcp", 147, TCP4, True),
        # Ethernet: 802.1Q tags are skipped, other tag types end the reading
        ("port 443", ETHERNET, eth(0x0800, TCP4), True),
        ("port 443", ETHERNET, eth(0x0800, TCP4, tags=[0x8100]), True),
        ("port 443", ETHERNET, eth(0x0800, TCP4, tags=[0x8100, 0x8100]), True),
        ("port 443", ETHERNET, eth(0x0800, TCP4, tags=[0x88A8]), False),
        ("not port 443", ETHERNET, eth(0x0800, TCP4, tags=[0x88A8]), True),
        ("ip", ETHERNET, bytes(12) + b"\x81\x00\x00\x07", False),  # tag cut short
        ("ip", ETHERNET, eth(0x0800, TCP4)[:13], False),
        ("ipv6", ETHERNET, eth(0x86DD, TCP6), True),
        ("arp", ETHERNET, eth(0x0806, ARP), True),
        ("arp", ETHERNET, eth(0x0806, b""), True),  # the link layer alone says ARP
        ("host 10.0.0.1", ETHERNET, eth(0x0806, ARP), False),
        ("not host 10.0.0.1", ETHERNET, eth(0x0806, ARP), True),
        ("not port 1", ETHERNET, eth(0x0806, ARP), True),
        # IPv4 header length: at most 20 is read as 20; options are skipped
        ("port 443", RAW, ipv4(6, transport(1, 443), ihl=2), True),
        ("port 443", RAW, ipv4(6, transport(1, 443), ihl=7), True),
        ("port 443", RAW, ipv4(6, transport(1, 443))[:23], False),
        ("tcp", RAW, ipv4(6, transport(1, 443))[:23], True),
        ("ip", RAW, TCP4[:19], False),
        ("ip", RAW, b"\x50" + TCP4[1:], False),
        # a later fragment's first payload bytes are read as ports
        ("port 443", RAW, ipv4(6, transport(1, 443), frag=100), True),
        ("port 53", RAW, ipv4(1, transport(53, 53)), False),  # no ports for ICMP
        # IPv6: extension headers are not followed
        ("tcp", RAW, TCP6, True), ("port 443", RAW, TCP6, True), ("ipv6", RAW, TCP6, True),
        ("tcp", RAW, ipv6(0, bytes([6, 0]) + bytes(6) + transport(1, 443)), False),
        ("ipv6", RAW, ipv6(0, bytes([6, 0]) + bytes(6) + transport(1, 443)), True),
        ("port 443", RAW, ipv6(0, bytes([6, 0]) + bytes(6) + transport(1, 443)), False),
        ("ipv6", RAW, TCP6[:39], False),
        ("port 443", RAW, TCP6[:43], False),
        # addresses compare as bytes, of the same family only
        ("host 10.0.0.1", RAW, TCP4, True), ("src 10.0.0.1", RAW, TCP4, True),
        ("dst 10.0.0.1", RAW, TCP4, False), ("dst 10.0.0.2", RAW, TCP4, True),
        ("host 2001:db8::2", RAW, TCP6, True), ("src 2001:db8::2", RAW, TCP6, False),
        ("host 2001:0DB8:0:0:0:0:0:1", RAW, TCP6, True),  # any spelling of the same bytes
        ("host 10.0.0.1", RAW, ipv6(6, transport(1, 2), src="a00:1::"), False),
        ("not host 10.0.0.1", RAW, ipv6(6, transport(1, 2), src="a00:1::"), True),
        ("host ::", RAW, ipv6(6, transport(1, 2), src="::"), True),
        ("host 1::", RAW, ipv6(6, transport(1, 2), src="1::"), True),
        # texts without a byte form never match on raw bytes
        ("host 1.2.3.999", RAW, ipv4(6, src="1.2.3.231"), False),
        ("host abcd:1", RAW, TCP6, False), ("not abcd:1", RAW, TCP6, True),
        ("host 1:2:3:4:5:6:7:8:9", RAW, TCP6, False),
        ("host 1::2::3", RAW, TCP6, False),
        ("host 12345::1", RAW, TCP6, False),
        ("src port 40000", RAW, TCP4, True), ("src port 443", RAW, TCP4, False),
        ("dst port 443", RAW, TCP4, True), ("port 65979", RAW, TCP4, False),
        # application keywords that the summary decides
        ("dhcp", RAW, UDP4, True), ("dhcp", RAW, ipv4(6, transport(68, 67)), False),
        ("dhcpv6", RAW, ipv6(17, transport(546, 547)), True), ("dhcpv6", RAW, UDP4, False),
        ("gre", RAW, ipv4(47, bytes(4)), True), ("gre", RAW, TCP4, False),
        ("vxlan", RAW, ipv4(17, transport(5000, 4789)), True),
        ("vxlan", RAW, ipv4(6, transport(5000, 4789)), False),
        ("dhcp or gre", RAW, ipv4(47), True),
        # loopback: the family in either byte order on both link types
        # (every form is in test_filter_agreement); too short, or unknown
        ("ip", NULL, b"\x02\x00\x00\x00" + TCP4, True),
        ("ip", LOOP, b"\x00\x00\x00\x02" + TCP4, True),
        ("ip", LOOP, b"\x02\x00\x00\x00" + TCP4, True),
        ("ipv6", NULL, b"\x18\x00\x00\x00" + TCP6, True),
        ("ipv6", NULL, b"\x0a\x00\x00\x00" + TCP6, True),
        ("ip", NULL, b"\x02\x00\x00", False),
        ("ip", NULL, b"\x07\x00\x00\x00" + TCP4, False),
        ("not port 443", LOOP, b"\x00\x00\x00\x07" + TCP4, True),
        # Linux cooked captures, v1 and v2; raw IPv4 and IPv6
        ("port 443", SLL, bytes(14) + b"\x08\x00" + TCP4, True),
        ("arp", SLL, bytes(14) + b"\x08\x06", True),
        ("ipv6", SLL, bytes(14) + b"\x86\xdd" + TCP6, True),
        ("arp", SLL, bytes(13) + b"\x08", False),
        ("port 443", SLL2, b"\x08\x00" + bytes(18) + TCP4, True),
        ("ipv6", SLL2, b"\x86\xdd" + bytes(18) + TCP6, True),
        ("arp", SLL2, b"\x08\x06" + bytes(18), True),
        ("arp", SLL2, b"\x08\x06" + bytes(17), False),
        ("ip", SLL2, b"\x08\x01" + bytes(18) + TCP4, False),
        ("port 443", IPV4, TCP4, True), ("ip", IPV4, TCP4[:19], False),
        ("port 443", IPV6, TCP6, True), ("ipv6", IPV6, TCP6[:39], False),
        # NFLOG: the payload record may follow others and may be cut short
        ("port 443", NFLOG, nflog(tlv(9, TCP4)), True),
        ("port 443", NFLOG, nflog(tlv(1, b"\x08\x00\x00"), tlv(10, b"prefix"), tlv(9, TCP4)), True),
        ("port 443", NFLOG, nflog(tlv(0x8009, TCP4)), True),
        ("port 443", NFLOG, nflog(tlv(9, TCP4, length=4 + len(TCP4) + 100)), True),
        ("ipv6", NFLOG, nflog(tlv(9, TCP6)), True),
        ("ip", NFLOG, nflog(tlv(9, b"")), False),
        ("ip", NFLOG, nflog(tlv(9, b"", length=60)), False),
        ("ip", NFLOG, nflog(tlv(9, b"\x50" + TCP4[1:])), False),
        ("ip", NFLOG, nflog(tlv(1, b"", length=3), tlv(9, TCP4)), False),
        ("ip", NFLOG, nflog(tlv(1, bytes(8), length=4 + len(TCP4) + 12), tlv(9, TCP4)), False),
        ("ip", NFLOG, nflog(tlv(1, b"\x08\x00\x00\x00")), False),
        ("ip", NFLOG, b"\x02\x00\x00\x00" + struct.pack("<HH", 24, 9)[:3], False),
        # the payload record bounds the IP header: the bytes after it are
        # another record, not part of the packet
        ("ip", NFLOG, nflog(tlv(9, TCP4[:19]), tlv(1, bytes(8))), False),
        ("tcp", NFLOG, nflog(tlv(9, TCP4[:23]), tlv(1, bytes(8))), True),
        ("port 443", NFLOG, nflog(tlv(9, TCP4[:23]), tlv(1, bytes(8))), False),
    ],
)
def test_matches_raw(text, link_type, data, expected):
    f = NativeFilter(text)
    assert f.can_match_raw()
    assert f.matches_raw(data, link_type) is expected


@pytest.mark.parametrize(
    "text, capable",
    [
        ("", True), ("  ", True), ("tls", False), ("http", False), ("dns", False),
        ("vlan", False), ("mpls", False), ("not tls", False), ("dns or port 53", False),
        ("tcp and (udp or mpls)", False), ("dhcp or gre", True), ("not vxlan and dhcpv6", True),
        ("host ::1 or src port 1 or arp or ip or ipv6 or icmp or icmpv6", True),
    ],
)
def test_can_match_raw(text, capable):
    f = NativeFilter(text)
    assert f.can_match_raw() is capable
    if not capable:
        # undecidable on raw bytes: every packet passes, whatever the bytes
        for data, lt in [(b"", 1), (eth(0x0800, TCP4), 1), (b"\xff" * 3, 147)]:
            assert f.matches_raw(data, lt) is True


def test_no_tree_passes_everything():
    for text in ["", "   "]:
        f = NativeFilter(text)
        assert f.matches_raw(b"", 1) and f.matches_raw(eth(0x0806, ARP), 1)


@pytest.mark.parametrize("buf, link_type", [(bytearray(TCP4), RAW), (memoryview(TCP4), RAW),
                                            ("abc", RAW), (TCP4, -1), (TCP4, 1 << 32), (TCP4, 1.0)])
def test_matches_raw_argument_types(buf, link_type):
    with pytest.raises(TypeError):
        NativeFilter("tcp").matches_raw(buf, link_type)


# --- real captures against an independent decoder ------------------------------------

# Captures whose bytes raw filtering reads differently from dpkt on purpose.
DIFFERENT = {
    # link type 228 is IPv4 whatever the version nibble says, as it is for
    # the decoder; dpkt refuses the IPv6 packet stored there
    "LINKTYPE_IPV4_invalid.pcap",
}
PACKETS_PER_CAPTURE = 400
ABSENT4, ABSENT6 = "198.51.100.77", "2001:db8:ffff::77"


def filter_cases(fields):
    """(filter text, expected) pairs that the decoded fields decide."""
    v, proto, ports = fields["version"], fields["protocol"], fields["ports"]
    cases = [
        ("ip", v == 4), ("ipv6", v == 6), ("arp", fields["arp"]),
        ("tcp", proto == 6), ("udp", proto == 17), ("icmp", proto == 1), ("icmpv6", proto == 58),
        ("gre", proto == 47), (f"host {ABSENT4}", False), (f"not host {ABSENT6}", True),
        ("port 53 or port 443", ports is not None and bool({53, 443} & set(ports))),
        ("dhcp", proto == 17 and ports is not None and bool({67, 68} & set(ports))),
    ]
    if v:
        cases += [(f"host {fields['src']}", True), (f"src {fields['dst']}", fields["src"] == fields["dst"]),
                  (f"dst {fields['dst']}", True), (fields["dst"], True)]
    if ports is not None:
        sp, dp = ports
        cases += [(f"src port {sp}", True), (f"dst port {dp}", True),
                  (f"port {sp} and not dst port {(dp + 1) % 65536}", True),
                  (f"tcp and dst port {dp}", proto == 6)]
    return cases


@pytest.mark.parametrize("name, path", [(n, p) for n, p, _ in shared_captures() if n not in DIFFERENT])
def test_raw_decisions_agree_with_dpkt(name, path, shared):
    cache = {}
    checked = 0
    with NativePcapReader(str(path)) as reader:
        for i, (_, buf, _, _, link_type) in enumerate(reader):
            if i == PACKETS_PER_CAPTURE:
                break
            for text, expected in filter_cases(raw_fields(buf, link_type)):
                f = cache.get(text) or cache.setdefault(text, NativeFilter(text))
                assert f.matches_raw(buf, link_type) is expected, (name, i, text)
                checked += 1
    assert checked or name == "empty.pcap"


def test_link_type_228_reads_ipv4_whatever_the_version(shared):
    with NativePcapReader(str(shared / "captures" / "LINKTYPE_IPV4_invalid.pcap")) as reader:
        _, buf, _, _, link_type = next(iter(reader))
    assert link_type == 228 and buf[0] >> 4 == 6
    assert NativeFilter("ip").matches_raw(buf, link_type)
    assert not NativeFilter("ipv6").matches_raw(buf, link_type)
