"""Packets stored by flows come back as they went in, whatever their texts:
long and non-canonical address texts set from Python, and decoded packets
whose DNS names and counts run to the limits of their fields.

A stored form is written through a per-thread buffer that only grows, so
whether a text meets the buffer's end depends on what that thread stored
before. Each case therefore stores from a thread of its own, which starts
with a fresh buffer, and the sweeps go through every length one by one."""
import threading

import pytest

import _zelvorin_native as zn
import zelvorin
from capture_bytes import dns_answers, dns_message, dns_name, eth, ipv4, pcap, udp

C_MAC, S_MAC = bytes.fromhex("020000000001"), bytes.fromhex("020000000002")
C, S = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


@pytest.fixture(scope="module")
def parser():
    return zn.NativeParser(zelvorin.PROTOCOLS_DIR)


def in_fresh_thread(fn, *args):
    """fn(*args) on a new thread; its result, or its exception raised here."""
    out = {}

    def run():
        try:
            out["value"] = fn(*args)
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def text(n, alphabet="0123456789."):
    return "".join(alphabet[i % len(alphabet)] for i in range(n))


def packet(src="10.0.0.1", dst="10.0.0.2", mac="aa:bb:cc:dd:ee:ff", cert_len=0, big=True):
    """A UDP packet; `big`: its numbers take the most room a stored form
    gives them. Without an Ethernet text (mac None) it has no such layer."""
    big_or = (lambda v, small: v) if big else (lambda v, small: small)
    pkt = zn.NativeParsedPacket()
    pkt.wirelen = pkt.caplen = pkt.ip_len = pkt.trans_len = big_or(I64_MAX, 60)
    pkt.flow_index = big_or(I64_MIN, -1)
    if mac is not None:
        e = zn.NativeEthernetInfo()
        e.src, e.dst, e.type = mac, "ff:ff:ff:ff:ff:ff", big_or(I64_MAX, 0x800)
        pkt.eth = e
    ip = zn.NativeIPInfo()
    ip.src, ip.dst, ip.proto = src, dst, 17
    ip.ttl = ip.len = ip.id = ip.flags = ip.offset = big_or(I64_MIN, 64)
    pkt.ip = ip
    u = zn.NativeUDPInfo()
    u.sport, u.dport, u.len = 5000, 53, big_or(I64_MAX, 8)
    pkt.udp = u
    if cert_len:
        tls = zn.NativeTLSInfo()
        tls.sni = src
        tls.certificates = [b"\xff" * cert_len, b"x"]
        tls.record_length = big_or(I64_MAX, 1)
        pkt.tls = tls
    return pkt


MEMBERS = {"ip": ("src", "dst", "proto", "ttl", "len", "id", "flags", "offset"),
           "eth": ("src", "dst", "type"), "udp": ("sport", "dport", "len"),
           "tls": ("sni", "certificates", "record_length")}


def values(pkt):
    out = {"flow_index": pkt.flow_index, "wirelen": pkt.wirelen, "trans_len": pkt.trans_len}
    for layer, names in MEMBERS.items():  # a layer it lacks reads as None
        record = getattr(pkt, layer)
        out[layer] = None if record is None else tuple(getattr(record, n) for n in names)
    return out


def store(pkts):
    """The packets added to one flow (so they share its address book), as stored."""
    flow = zn.NativeFlowManager().get_or_create(pkts[0])
    for pkt in pkts:
        flow.add_packet(pkt)
    return [values(p) for p in flow.packets]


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
    # Three alike: the repeats meet their texts in the flow's address book.
    pkts = [packet(src, text(100), mac, cert_len) for _ in range(3)]
    assert in_fresh_thread(store, pkts) == [values(p) for p in pkts]


SWEEPS = {
    "ipv4 source text": lambda n, big: packet(src=text(n), mac=None, big=big),
    "ipv4 destination text": lambda n, big: packet(dst=text(n), big=big),
    "mac text": lambda n, big: packet(mac=text(n, "ABCDEF:"), big=big),
    "ipv4 text before a certificate": lambda n, big: packet(src=text(n), cert_len=4000, mac=None, big=big),
}


@pytest.mark.parametrize("what", list(SWEEPS))
def test_added_packet_round_trips_at_every_length(what):
    for big in (False, True):
        for n in range(1, 301):
            pkt = SWEEPS[what](n, big)
            assert in_fresh_thread(store, [pkt]) == [values(pkt)], (n, big)


def dns_frame(flags, counts, name_len, answers=b""):
    msg = dns_message(dns_name(name_len), flags, counts, answers)
    return eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(C, S, 40000, 53, msg), 1))


DNS_MEMBERS = ("queries", "response_code", "question_count", "answer_count", "authority_count",
               "additional_count", "flags")


def stored_dns(path, parser):
    manager = zn.NativeFlowManager()
    zn.process_file(path, parser, flow_manager=manager)
    return [tuple(getattr(p.dns, n) for n in DNS_MEMBERS) for f in manager.get_all_flows() for p in f.packets]


# One-packet captures: every count and the flags at their maximum, and an
# ordinary response with 64 answers.
DNS_KINDS = {"all ones": (0xFFFF, (0xFFFF,) * 4, b""), "response with 64 answers": (0x8180, (1, 64, 0, 0),
                                                                                    dns_answers(64))}


@pytest.mark.parametrize("kind", list(DNS_KINDS))
def test_process_file_stores_dns_at_every_name_length(parser, tmp_path, kind):
    flags, counts, answers = DNS_KINDS[kind]
    path = tmp_path / "dns.pcap"
    for n in range(1, 256):
        frame = dns_frame(flags, counts, n, answers)
        path.write_bytes(pcap([(1_700_000_000, 0, frame)]))
        fresh = parser.parse_packet_struct(frame, 1).dns
        assert fresh.flags == flags
        assert in_fresh_thread(stored_dns, str(path), parser) == [tuple(getattr(fresh, m) for m in DNS_MEMBERS)], n
