"""Packets stored by flows come back as they went in, whatever their texts:
long and non-canonical address texts set from Python, and decoded packets
whose DNS names and counts run to the limits of their fields."""
import struct

import pytest

import _zelvorin_native as zn
import zelvorin
from capture_bytes import eth, ipv4, pcap, udp

C_MAC, S_MAC = bytes.fromhex("020000000001"), bytes.fromhex("020000000002")
C, S = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])


@pytest.fixture(scope="module")
def parser():
    return zn.NativeParser(zelvorin.PROTOCOLS_DIR)


def text(n, alphabet="0123456789."):
    return "".join(alphabet[i % len(alphabet)] for i in range(n))


def udp_packet(src, dst):
    pkt = zn.NativeParsedPacket()
    pkt.wirelen = pkt.caplen = 60
    ip = zn.NativeIPInfo()
    ip.src, ip.dst, ip.proto = src, dst, 17
    pkt.ip = ip
    u = zn.NativeUDPInfo()
    u.sport, u.dport = 5000, 53
    pkt.udp = u
    return pkt


# (what, ip.src, eth.src, TLS certificate length)
ODD_TEXTS = [
    ("short ipv4-like text", "1.2.3", "aa:bb:cc:dd:ee:ff", 0),
    ("ipv4 text of 220", text(220), "aa:bb:cc:dd:ee:ff", 0),
    ("ipv4 text of 224", text(224), "aa:bb:cc:dd:ee:ff", 0),
    ("ipv4 text of 224 and a long certificate", text(224), "aa:bb:cc:dd:ee:ff", 4000),
    ("text of 45, the longest the address book keeps", text(45), "aa:bb:cc:dd:ee:ff", 0),
    ("text of 46", text(46), "aa:bb:cc:dd:ee:ff", 0),
    ("upper-case mac", "10.0.0.1", "AA:BB:CC:DD:EE:FF", 0),
    ("mac text of 300", "10.0.0.1", text(300, "abcdef:"), 300),
    ("every text long", text(257), text(255, "0123456789abcdef:"), 1),
]


@pytest.mark.parametrize("what,src,mac,cert_len", ODD_TEXTS, ids=[c[0] for c in ODD_TEXTS])
def test_added_packets_with_odd_texts_come_back(what, src, mac, cert_len):
    manager = zn.NativeFlowManager()
    sent = []
    for i in range(3):  # the repeats meet their texts in the flow's address book
        pkt = udp_packet(src, text(100))
        e = zn.NativeEthernetInfo()
        e.src, e.dst, e.type = mac, "ff:ff:ff:ff:ff:ff", 0x800
        pkt.eth = e
        if cert_len:
            tls = zn.NativeTLSInfo()
            tls.sni = src
            tls.certificates = [b"\xff" * cert_len, b"x"]
            tls.record_length = 2**63 - 1
            pkt.tls = tls
        pkt.flow_index = -(2**63)
        manager.get_or_create(pkt).add_packet(pkt)
        sent.append(pkt)
    flows = manager.get_all_flows()
    stored = [p for f in flows for p in f.packets]
    assert len(stored) == 3
    for pkt, back in zip(sent, stored):
        assert (back.ip.src, back.ip.dst) == (pkt.ip.src, pkt.ip.dst)
        assert (back.eth.src, back.eth.dst, back.eth.type) == (mac, "ff:ff:ff:ff:ff:ff", 0x800)
        assert back.flow_index == -(2**63)
        if cert_len:
            assert back.tls.sni == src
            assert back.tls.certificates == [b"\xff" * cert_len, b"x"]
            assert back.tls.record_length == 2**63 - 1


def dns_frame(flags, counts, name_len, answers=b""):
    labels, left = [], name_len
    while left > 0:  # labels of up to 63 characters, dots between them
        n = min(63, left)
        labels.append(b"a" * n)
        left -= n + 1
    qname = b"".join(bytes([len(label)]) + label for label in labels) + b"\0"
    msg = struct.pack("!HH", 0x1234, flags) + struct.pack("!HHHH", *counts) + qname + struct.pack("!HH", 1, 1)
    return eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(C, S, 40000, 53, msg + answers), 1))


def answer_records(n):
    # Each answer points back at the question's name.
    return b"".join(struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + bytes([192, 0, 2, i % 256]) for i in range(n))


# One-packet captures: every count and the flags at their maximum; an
# ordinary response with many answers; both with names around the lengths
# where the stored form's room ran out.
DNS_CASES = [
    ("all ones, name of %d" % n, 0xFFFF, (0xFFFF,) * 4, n, b"") for n in (1, 60, 127, 128, 177, 178, 179, 250)
] + [("response with 64 answers, name of %d" % n, 0x8180, (1, 64, 0, 0), n, answer_records(64))
     for n in (100, 127, 128, 129, 200)]


@pytest.mark.parametrize("what,flags,counts,name_len,answers", DNS_CASES, ids=[c[0] for c in DNS_CASES])
def test_process_file_stores_dns_at_the_limits(parser, tmp_path, what, flags, counts, name_len, answers):
    frame = dns_frame(flags, counts, name_len, answers)
    path = tmp_path / "dns.pcap"
    path.write_bytes(pcap([(1_700_000_000, 0, frame)]))
    manager = zn.NativeFlowManager()
    stats = zn.process_file(str(path), parser, flow_manager=manager)
    assert stats.packets_processed == 1
    (flow,) = manager.get_all_flows()
    (back,) = flow.packets
    fresh = parser.parse_packet_struct(frame, 1)
    assert fresh.dns is not None and back.dns is not None
    for name in ("queries", "response_code", "question_count", "answer_count", "authority_count",
                 "additional_count", "flags"):
        assert getattr(back.dns, name) == getattr(fresh.dns, name), name
    assert back.dns.flags == flags
    assert len(back.dns.queries[0]) >= min(name_len, 1)
    assert (back.ip.src, back.udp.dport, back.app_len) == ("10.0.0.1", 53, fresh.app_len)
