"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/.

Seeds are small and made here from the tests' own builders, in the input
layout each target documents at its top. Files found by the fuzzer sit
beside them under names of their own and are kept."""
import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from capture_bytes import dns_answers, dns_message, dns_name, eth, epb, idb, ipv4, pcap, shb, tcp, udp  # noqa: E402

C_MAC, S_MAC = bytes.fromhex("020000000001"), bytes.fromhex("020000000002")
C, S = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
C6, S6 = bytes.fromhex("20010db8" + "00" * 11 + "01"), bytes.fromhex("20010db8" + "00" * 11 + "02")


def tls_client_hello(sni=b"example.com"):
    ext = struct.pack("!HHHBH", 0, len(sni) + 5, len(sni) + 3, 0, len(sni)) + sni
    body = b"\x03\x03" + bytes(32) + b"\x00" + struct.pack("!H", 2) + b"\x13\x01" + b"\x01\x00"
    body += struct.pack("!H", len(ext)) + ext
    hs = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + struct.pack("!H", len(hs)) + hs


def ip6(nh, payload):
    return struct.pack("!IHBB", 6 << 28, len(payload), nh, 64) + C6 + S6 + payload


def frames():
    """Ethernet frames of the common layers."""
    syn = tcp(C, S, 40000, 443, 1000, 0, 0x02)
    hello = tcp(C, S, 40000, 443, 1001, 1, 0x18, tls_client_hello())
    return {
        "tcp_syn": eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 6, syn, 1)),
        "tls_hello": eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 6, hello, 2)),
        "dns": eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(C, S, 5353, 53, dns_message()), 3)),
        "dns_ipv6": eth(S_MAC, C_MAC, 0x86DD, ip6(17, udp(C6, S6, 5353, 53, dns_message()))),
        "vlan_http": eth(S_MAC, C_MAC, 0x8100, struct.pack("!HH", 7, 0x0800) + ipv4(
            C, S, 6, tcp(C, S, 40001, 80, 1, 1, 0x18, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"), 4)),
        "arp": eth(b"\xff" * 6, C_MAC, 0x0806, struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, C_MAC, C,
                                                            bytes(6), S)),
        "dhcp": eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(C, S, 68, 67, bytes(236) + b"\x63\x82\x53\x63\xff"), 5)),
    }


def walk_seeds():
    """Record walk: link-type index byte, mode byte, packet."""
    out = {}
    for i, (name, f) in enumerate(frames().items()):
        # index 1 in the shipped table's sorted order is Ethernet (0, 1, ...)
        out[name] = bytes([1, i % 3]) + f
    out["raw_ip"] = bytes([4, 0]) + ipv4(C, S, 6, tcp(C, S, 1, 2, 3, 4, 0x10), 9)
    out["loopback"] = bytes([0, 0]) + struct.pack("<I", 2) + ipv4(C, S, 17, udp(C, S, 1, 53, dns_message()), 9)
    return out


def capture_seeds():
    f = list(frames().values())
    return {
        "pcap": pcap([(1, i, x) for i, x in enumerate(f[:3])]),
        "pcap_ns_big": pcap([(1, 5, f[0])], nano=True, big=True),
        "pcapng": shb() + idb(1) + idb(113, tsresol=9) + epb(0, 10, f[0]) + epb(1, 20, bytes(16) + f[1][14:]),
        "pcapng_big": shb(big=True) + idb(1, big=True) + epb(0, 5, f[2], big=True),
        "truncated": pcap([(1, 0, f[0])])[:-7],
    }


FILTER_TEXTS = ["tcp", "not (udp or arp)", "host 10.0.0.1 and port 443", "src 2001:db8::1",
                "dst port 53 or vlan", "tls or dns or http", "dhcp or gre or vxlan", "((ip))", "port 99999",
                "host 300.1.1.1", "ip and", "mpls and not ipv6"]


def filter_text_seeds():
    f = frames()
    out = {f"t{i}": t.encode() for i, t in enumerate(FILTER_TEXTS)}
    out["with_packet"] = b"port 443\0" + f["tls_hello"]
    return out


def filter_raw_seeds():
    """Link-type index byte (order of the target's list), packet."""
    f = frames()
    out = {name: b"\x01" + x for name, x in f.items()}
    out["null"] = b"\x00" + struct.pack("<I", 30) + f["dns_ipv6"][14:]
    out["loop_be"] = b"\x03" + struct.pack(">I", 2) + f["tcp_syn"][14:]
    out["nflog"] = b"\x05" + b"\x02\x00\x00\x00" + struct.pack("<HH", 4 + 40, 9) + f["tcp_syn"][14:]
    out["sll2"] = b"\x06" + struct.pack("!H", 0x0800) + bytes(18) + f["tcp_syn"][14:]
    return out


DEFINITIONS = {
    "fixed": """name: fuzzed
fields:
  - {name: kind, type: fixed, size: 1}
  - {name: len, type: fixed, size: 2}
  - {name: body, type: length_prefixed, length_size: 1, sub_protocol: fuzzed}
header_size_field: len
next_protocol: {field: kind, mapping: {6: tcp, 17: udp}, default: raw_ip}
""",
    "bits": """name: fuzzed
fields:
  - {name: b, type: bitfield, group_size: 2, fields: [{name: v, bits: 4}, {name: n, bits: 12}]}
  - {name: c, type: computed, expression: n * 2 - v}
  - {name: items, type: counted_list, count_field: v, size: 2}
total_length_field: c
""",
    "lists": """name: fuzzed
fields:
  - {name: names, type: prefixed_list, list_length_size: 1, item_length_size: 1, item_format: text}
  - {name: q, type: hardcoded, parser: dns_name}
  - {name: t, type: tlv, type_size: 1, length_size: 1, type_mapping: {1: fuzzed}}
next_protocol:
  heuristics: [{protocol: ipv4, conditions: [{byte_le: 0x4f}]}]
""",
    "repeat": """name: tcp
fields:
  - {name: sport, type: fixed, size: 2}
  - {name: r, type: repeat, sub_protocol: fuzzed}
""",
}


def definition_seeds():
    f = frames()
    out = {name: text.encode() for name, text in DEFINITIONS.items()}
    out["with_packet"] = DEFINITIONS["fixed"].encode() + b"\0" + b"\x06\x00\x04\x02ab" + f["tcp_syn"][34:]
    return out


def quic_seeds():
    """Shape byte, DCID and SCID lengths and bytes, packet number, plaintext."""
    crypto = b"\x06\x00" + bytes([len(tls_client_hello())]) + tls_client_hello()[5:]
    return {
        "v1": bytes([0, 8]) + bytes(range(8)) + bytes([0]) + b"\0\0\0\x02" + crypto,
        "v2_pn4": bytes([7, 20]) + bytes(20) + bytes([5]) + b"abcde" + b"\x01\x02\x03\x04" + crypto + bytes(900),
        "empty_cids": bytes([2, 0, 0]) + b"\0\0\0\0",
        "long_header_only": b"\xc0\x00\x00\x00\x01\x08" + bytes(8) + b"\x00\x00\x41\x00" + bytes(64),
    }


def flow_seeds():
    """Configuration byte, then (link index, time step, length, bytes) per packet."""
    def pkt(frame, step=1, link=0):
        return bytes([link, step]) + struct.pack("<H", len(frame)) + frame

    def seg(seq, flags, payload=b"", back=False):
        src, dst, sp, dp = (S, C, 443, 40000) if back else (C, S, 40000, 443)
        return eth(S_MAC, C_MAC, 0x0800, ipv4(src, dst, 6, tcp(src, dst, sp, dp, seq, 1, flags, payload), 1))

    f = frames()
    conversation = [seg(1000, 0x02), seg(5000, 0x12, back=True), seg(1001, 0x10),
                    seg(1001, 0x18, tls_client_hello()), seg(1001, 0x18, tls_client_hello()),
                    seg(5001, 0x14, back=True)]
    many = [f["dns"], f["dns_ipv6"], f["tcp_syn"], f["vlan_http"], f["dhcp"], f["arp"], f["tls_hello"]]
    return {
        "tcp_conversation": bytes([0x07]) + b"".join(pkt(x) for x in conversation),
        "table_fills": bytes([0x01]) + b"".join(pkt(x, i) for i, x in enumerate(many)),
        "udp_split": bytes([0x0F]) + b"".join(pkt(f["dns"], 100) for _ in range(3)),
        "filters_on": bytes([0x70]) + b"".join(pkt(x) for x in conversation),
        # One packet whose stored form once ran past its buffer: every DNS
        # count and the flags at 0xFFFF and a 178-character name; and an
        # ordinary response with 64 answers and a 179-character name.
        "dns_all_ones": bytes([0x07]) + pkt(eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(
            C, S, 40000, 53, dns_message(dns_name(178), 0xFFFF, (0xFFFF,) * 4)), 1))),
        "dns_many_answers": bytes([0x07]) + pkt(eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(
            C, S, 40000, 53, dns_message(dns_name(179), 0x8180, (1, 64, 0, 0), dns_answers(64))), 1))),
    }


SEEDS = {"reader": capture_seeds, "record_walk": walk_seeds, "filter_text": filter_text_seeds,
         "filter_raw": filter_raw_seeds, "definition": definition_seeds, "quic": quic_seeds,
         "flow": flow_seeds}


def main():
    for target, make in SEEDS.items():
        d = HERE / "corpus" / target
        d.mkdir(parents=True, exist_ok=True)
        for name, data in make().items():
            (d / f"seed_{name}").write_bytes(data)


if __name__ == "__main__":
    main()
