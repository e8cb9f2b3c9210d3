"""Raw and dict matching decide alike, except where they read different headers on purpose.

On every shared capture each packet is judged twice by the same filters: on
its raw bytes, and on the dict that the shipped definitions decode from it.
"""
import collections
import socket
import struct

import pytest
import zelvorin

from _zelvorin_native import NativeFilter, NativeParser, NativePcapReader
from conftest import shared_captures
from oracles import raw_fields
from packet_bytes import eth, ipv4, ipv6, transport

# The big captures repeat a few flows over and over: their first packets
# show every kind they hold, and the sanitizer run stays short.
PACKETS_PER_CAPTURE = 2000
COMMON = 3  # most frequent addresses (per IP version) and ports of a capture

PROTOCOL_FILTERS = ["tcp", "udp", "icmp", "icmpv6", "arp", "ip", "ipv6", "gre", "vxlan", "dhcp",
                    "dhcpv6", "tcp or udp", "not (tcp or udp or icmp)", "ip and not udp",
                    "ipv6 or arp", "not ip and not ipv6"]


def link_header_end(buf):
    """End of an Ethernet header and its 802.1Q tags."""
    end = 14
    while buf[end - 2:end] == b"\x81\x00" and end + 4 <= len(buf):
        end += 4
    return end


def vxlan_header_end(buf):
    """End of the VXLAN header of a tunnel over Ethernet, IPv4 and UDP: the
    outer packet, whose UDP port 4789 raw matching reads as VXLAN."""
    ip = link_header_end(buf)
    return ip + (buf[ip] & 0x0F) * 4 + 8 + 8


# Packets whose headers raw matching reads differently from the definitions,
# on purpose. Raw matching must then decide as dict matching does on the
# packet cut where the headers that raw matching reads end, and differ from
# the whole packet's dict on at least one filter (else the entry is stale).
SERVICE_TAG = ("raw matching skips 802.1Q tags only, so it finds no network layer behind an 802.1ad "
               "service tag; the definitions decode that tag as a vlan layer", link_header_end)
MPLS = ("raw matching does not look into MPLS; the definitions decode the label stack and the IPv4 "
        "packet behind it", link_header_end)
TUNNEL = ("raw matching reads the outer IPv4 and UDP headers; the dict walk goes on through VXLAN into "
          "the inner frame, whose layers (an inner IPv4 header under the outer one's key) the filter "
          "then reads", vxlan_header_end)
INTENDED = {
    ("802.1ad_QinQ.pcap", 0): SERVICE_TAG, ("802.1ad_QinQ.pcap", 1): SERVICE_TAG,
    # packet 1, an Ethernet pseudowire, agrees: the definitions stop at its control word
    ("MplsPackets.pcap", 0): MPLS,
    **{("vxlan.pcap", i): TUNNEL for i in range(10)},
}
# Not listed because they agree on these captures: the hop-by-hop headers in
# icmpv6.pcap (both sides read the fixed header's next header, 0, and no
# ports follow), the loopback captures (link type 0 with families 2 and 30
# only), and the malformed captures. The shared captures hold no IPv4
# fragments; test_intended_differences covers what they do not show.


@pytest.fixture(scope="module")
def parser():
    return NativeParser(zelvorin.PROTOCOLS_DIR)


def views(d, fields):
    """[(src, dst)] and [(src port, dst port)] as dict matching and as raw
    matching read them."""
    addrs, ports = [], []
    for layer in ("ipv4", "ipv6"):
        pair = (d.get(layer, {}).get("src"), d.get(layer, {}).get("dst"))
        if all(pair):
            addrs.append(pair)
    for layer in ("tcp", "udp"):
        pair = (d.get(layer, {}).get("src_port"), d.get(layer, {}).get("dst_port"))
        if None not in pair:
            ports.append(pair)
    if fields["version"]:
        addrs.append((fields["src"], fields["dst"]))
    if fields["ports"]:
        ports.append(fields["ports"])
    return addrs, ports


def own_filters(addrs, ports):
    """Filters named after the packet's own addresses and ports."""
    out = []
    for s, d in addrs:
        out += [f"src {s}", f"dst {d}", f"host {d}", f"not src {d}", d]
    for sp, dp in ports:
        out += [f"src port {sp}", f"dst port {dp}", f"port {sp}", f"not dst port {sp}"]
    for (s, _), (_, dp) in zip(addrs, ports):
        out += [f"src {s} and dst port {dp}", f"not (dst {s} or src port {dp})"]
    return out


def common_filters(addresses, ports):
    out = []
    for a in addresses:
        out += [f"host {a}", f"src {a}", f"not dst {a}"]
    for p in ports:
        out += [f"port {p}", f"src port {p}", f"tcp and dst port {p}", f"udp and not port {p}"]
    for a, p in zip(addresses, ports):
        out += [f"host {a} or port {p}", f"ip and not (src {a} and src port {p})"]
    return out


def other_spelling(text):
    """The same address written otherwise: zero-padded IPv4 parts, or all
    eight IPv6 groups in four digits."""
    if ":" not in text:
        return ".".join(f"{int(part):03d}" for part in text.split("."))
    packed = socket.inet_pton(socket.AF_INET6, text)
    return ":".join(packed[i:i + 2].hex() for i in range(0, 16, 2))


def read_capture(path, parser):
    out = []
    with NativePcapReader(str(path)) as reader:
        for i, (_, buf, _, _, link_type) in enumerate(reader):
            if i == PACKETS_PER_CAPTURE:
                break
            buf = bytes(buf)
            out.append((buf, link_type, parser.parse_packet(buf, link_type), raw_fields(buf, link_type)))
    return out


@pytest.mark.parametrize("name, path", [(n, p) for n, p, _ in shared_captures()])
def test_raw_and_dict_matching_agree(name, path, parser):
    packets = read_capture(path, parser)
    address_counts, port_counts = collections.Counter(), collections.Counter()
    for _, _, d, fields in packets:
        addrs, ports = views(d, fields)
        address_counts.update(a for pair in addrs for a in pair)
        port_counts.update(p for pair in ports for p in pair)
    v4 = [a for a, _ in address_counts.most_common() if ":" not in a][:COMMON]
    v6 = [a for a, _ in address_counts.most_common() if ":" in a][:COMMON]
    shared_texts = PROTOCOL_FILTERS + common_filters(v4 + v6, [p for p, _ in port_counts.most_common(COMMON)])
    spellings = [(a, other_spelling(a)) for a in v4 + v6]
    spellings = [(NativeFilter(f"host {a}"), NativeFilter(f"host {alt}")) for a, alt in spellings if alt != a]

    compiled = {}
    disagreements, stale, checked = [], [], 0
    for i, (buf, link_type, d, fields) in enumerate(packets):
        texts = shared_texts + own_filters(*views(d, fields))
        intended = INTENDED.get((name, i))
        view = d if intended is None else parser.parse_packet(buf[:intended[1](buf)], link_type)
        differs = False
        for text in texts:
            f = compiled.get(text) or compiled.setdefault(text, NativeFilter(text))
            raw = f.matches_raw(buf, link_type)
            if raw != f.matches(view):
                disagreements.append((i, text, raw))
            differs |= raw != f.matches(d)
            checked += 1
        if intended is not None and not differs:
            stale.append((i, intended[0]))
        # Addresses compare as bytes on raw packets and as exact texts on
        # dicts: another spelling of an address matches only on raw bytes.
        for canonical, other in spellings:
            assert other.matches_raw(buf, link_type) == canonical.matches_raw(buf, link_type), (i, other)
            assert not other.matches(d), (i, other)
    assert not disagreements, (name, len(disagreements), disagreements[:20])
    assert not stale, (name, "listed as differing but agree", stale)
    listed = {i for cap, i in INTENDED if cap == name}
    assert listed <= set(range(len(packets))), (name, sorted(listed))
    assert checked or not packets


# Intended differences that the shared captures do not show.
ETHERNET, NULL, RAW, LOOP, SLL = 1, 0, 101, 108, 113
TCP4 = ipv4(6, transport(40000, 443))
TCP6 = ipv6(6, transport(40000, 443))
HOP_BY_HOP = bytes([6, 0]) + bytes(6)
FRAGMENT = bytes([6, 0, 0, 0]) + bytes(4)
INNER = "10.9.9.9"


@pytest.mark.parametrize(
    "text, link_type, data, raw, decoded",
    [
        # IPv6 extension headers: raw matching keeps the fixed header's next
        # header and reads no ports behind it; the definitions walk on to TCP.
        ("port 443", RAW, ipv6(0, HOP_BY_HOP + transport(1, 443)), False, True),
        ("tcp", RAW, ipv6(0, HOP_BY_HOP + transport(1, 443)), False, False),
        ("port 443", RAW, ipv6(44, FRAGMENT + transport(1, 443)), False, True),
        # A later IPv4 fragment: raw matching reads its first payload bytes as
        # ports; the decoder names no transport layer for it.
        ("port 443", RAW, ipv4(6, transport(1, 443), frag=100), True, False),
        ("udp and port 443", RAW, ipv4(17, transport(1, 443), frag=100), True, False),
        ("tcp", RAW, ipv4(6, transport(1, 443), frag=100), True, True),
        # Link layers: raw matching skips 802.1Q tags on Ethernet only; the
        # definitions also decode pre-standard QinQ and tags in cooked captures.
        ("ip", ETHERNET, eth(0x0800, TCP4, tags=[0x9100]), False, True),
        ("port 443", SLL, bytes(14) + b"\x81\x00\x00\x07\x08\x00" + TCP4, False, True),
        # Tunnels: raw matching reads the outer header; in the dict an inner
        # IPv4 header replaces the outer one, and inner layers are present.
        ("host " + INNER, RAW, ipv4(4, ipv4(6, transport(1, 443), src=INNER)), False, True),
        ("host 10.0.0.1", RAW, ipv4(4, ipv4(6, transport(1, 443), src=INNER)), True, False),
        ("udp", RAW, ipv4(47, b"\x00\x00\x08\x00" + ipv4(17, transport(1, 443))), False, True),
        ("port 443", RAW, ipv4(41, TCP6), False, True),
    ],
)
def test_intended_differences(parser, text, link_type, data, raw, decoded):
    f = NativeFilter(text)
    assert f.matches_raw(data, link_type) is raw
    assert f.matches(parser.parse_packet(data, link_type)) is decoded


# Every family form that the loopback decoder accepts, on both loopback link
# types: the BSD families in either byte order (a big-endian writer, and
# Linux's AF_INET6 10 included), and EtherTypes, which only network order
# tells from a family. 7 is no family of either.
LOOPBACK_FORMS = [(struct.pack(order + "I", family), packet)
                  for family, packet in [(2, TCP4), (10, TCP6), (24, TCP6), (28, TCP6), (30, TCP6), (7, TCP4)]
                  for order in "<>"] + [(b"\x00\x00\x08\x00", TCP4), (b"\x00\x00\x86\xdd", TCP6)]


@pytest.mark.parametrize("link_type", [NULL, LOOP])
@pytest.mark.parametrize("family, packet", LOOPBACK_FORMS)
def test_loopback_families_agree(parser, link_type, family, packet):
    data = family + packet
    decoded = parser.parse_packet(data, link_type)
    for text in ("tcp", "ip", "ipv6", "port 443", "not host 10.0.0.1"):
        f = NativeFilter(text)
        assert f.matches_raw(data, link_type) is f.matches(decoded), text
    # the decoder reaches TCP for every known family; the unknown one stops
    assert ("tcp" in decoded) is (7 not in family)
