"""The shipped definitions through the packet walk into a record: every
packet of every shared capture against an independent decoder (dpkt, through
tests/layer_oracle.py; the records that NativeParsedPacket does not show
through parse_to_dataclass), and every packet through every walk mode and
the dict form without an exception (the suite also runs under the sanitizer
build)."""
import struct

import dpkt
import pytest

import zelvorin
from _zelvorin_native import NativeParser, NativePcapReader
from conftest import shared_captures
from layer_oracle import Oracle, oracle_layers

CAPTURES = shared_captures()
IDS = [c[0] for c in CAPTURES]
MAX_QUESTIONS = 32
# dpkt is slow beside the walk: the oracle sees the first packets of a large
# capture only (echo-connections.pcap has 82,582 packets of 500 alike TCP
# connections). Every packet still walks in every mode below.
ORACLE_PACKETS = 20_000


@pytest.fixture(scope="module")
def parser():
    return NativeParser(zelvorin.PROTOCOLS_DIR)


class RecordOracle(Oracle):
    """The layer oracle plus what the records hold beyond the dict form: the
    protocol after the IPv6 extension headers and every question name."""

    def ipv6(self, buf):
        super().ipv6(buf)
        if "ipv6" in self.layers:
            self.layers["ipv6"]["final_next_header"] = dpkt.ip6.IP6(buf).p

    def dns(self, payload):
        super().dns(payload)
        names, off = [], 12
        for _ in range(min(struct.unpack_from(">H", payload, 4)[0], MAX_QUESTIONS)):
            try:
                name, end = dpkt.dns.unpack_name(payload, off)
            except (dpkt.UnpackError, IndexError, struct.error, ValueError):
                break
            if end + 4 > len(payload):
                break
            if name:
                names.append(name)
            off = end + 4
        self.layers["dns"]["queries"] = names


# record attribute -> (oracle layer, {record member: oracle field})
COMPARED = {
    "eth": ("ethernet", {"src": "src", "dst": "dst"}),
    "ip": ("ipv4", {"src": "src", "dst": "dst", "proto": "protocol"}),
    "ip6": ("ipv6", {"src": "src", "dst": "dst", "next_header": "final_next_header"}),
    "tcp": ("tcp", {"sport": "src_port", "dport": "dst_port", "seq": "seq", "ack_num": "ack_num",
                    "flags": "flags", "win": "window"}),
    "udp": ("udp", {"sport": "src_port", "dport": "dst_port"}),
    "arp": ("arp", {"sender_mac": "sender_mac", "sender_ip": "sender_ip", "target_mac": "target_mac",
                    "target_ip": "target_ip"}),
    "icmp": ("icmp", {"type": "type", "code": "code"}),
    "icmp6": ("icmpv6", {"type": "type", "code": "code"}),
    "dns": ("dns", {"queries": "queries"}),
}
# Records that NativeParsedPacket does not show, read from the conversion of
# the same walk (parse_to_dataclass).
COMPARED_CONVERTED = {
    "vlan": ("vlan", {"vlan_id": "vlan_id", "priority": "priority"}),
    "dhcp": ("dhcp", {"op": "op", "xid": "xid", "chaddr": "chaddr", "ciaddr": "ciaddr", "yiaddr": "yiaddr"}),
}

# Records the walk fills where dpkt refuses the whole header; the fast
# parsers keep the fields that fit, as they are meant to.
FILLED_WHERE_DPKT_REFUSES = {
    # An IPv6 packet stored under the IPv4 link type: its IHL nibble is 0,
    # which the IPv4 parser takes as the 20-byte minimum.
    ("LINKTYPE_IPV4_invalid.pcap", "ip"),
}


def packets(path):
    for index, (_, data, _, _, link_type) in enumerate(NativePcapReader(str(path))):
        yield index, data, link_type


def compare(name, where, records, theirs, compared):
    for record, (layer, members) in compared.items():
        ours = records(record)
        if layer not in theirs:
            assert ours is None or (name, record) in FILLED_WHERE_DPKT_REFUSES, f"{where}: unexpected {record}"
            continue
        assert ours is not None, f"{where}: no {record}"
        for member, field in members.items():
            if field in theirs[layer]:
                assert getattr(ours, member) == theirs[layer][field], f"{where}: {record}.{member}"


@pytest.mark.parametrize("name, path, row", CAPTURES, ids=IDS)
def test_shared_captures_match_dpkt(parser, name, path, row):
    for index, data, link_type in packets(path):
        if index == ORACLE_PACKETS:
            break
        theirs = oracle_layers(data, link_type, RecordOracle)
        where = f"{name} packet {index}"
        pkt = parser.parse_packet_struct(data, link_type)
        compare(name, where, lambda r: getattr(pkt, r), theirs, COMPARED)
        converted = parser.parse_to_dataclass(data, link_type)
        compare(name, where, lambda r: getattr(converted, r), theirs, COMPARED_CONVERTED)


@pytest.mark.parametrize("name, path, row", CAPTURES, ids=IDS)
def test_every_packet_walks_in_every_mode(parser, name, path, row):
    for index, data, link_type in packets(path):
        d = parser.parse_packet(data, link_type, True)
        known = "_link_type" in d  # an unknown link type gives {} and no raw bytes
        assert d.get("_raw_data") == (data if known else None), index
        for mode in (0, 1, 2):
            for save_raw in (False, True):
                pkt = parser.parse_packet_struct(data, link_type, save_raw, mode)
                assert pkt.raw_data == (data if save_raw and known else b""), index
                assert pkt.link_layer_type == link_type
