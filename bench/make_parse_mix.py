"""Write a synthetic Ethernet capture of mixed layers for the record-walk
benchmark.

    make_parse_mix.py OUT.pcap [packets] [seed]

The mix, by share of packets: IPv4/TCP 40% (a quarter of them pure ACKs, the
rest 1 to 1400 payload bytes that look like no TLS record), IPv6/TCP 15%,
IPv4/UDP/DNS 20% (queries and responses, with a compressed answer name),
IPv6/UDP/DNS 5%, IPv4/UDP to other ports 10%, IPv6/UDP to other ports 5%,
and IPv4/TCP behind an 802.1Q tag 5%. Addresses and ports vary, so the text
forms of the records differ from packet to packet. No checksums are
computed: nothing downstream verifies them.
"""
import random
import struct
import sys

NAMES = [b"www.example.com", b"api.service.example.org", b"a.b", b"mail.example.net",
         b"cdn-edge-17.static.example.com"]


def eth(ether_type, vlan=None):
    head = b"\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02"
    if vlan is not None:
        return head + struct.pack("!HHH", 0x8100, vlan, ether_type)
    return head + struct.pack("!H", ether_type)


def ipv4(rng, proto, payload):
    src = bytes([10, rng.randrange(256), rng.randrange(256), rng.randrange(1, 255)])
    dst = bytes([192, 0, 2, rng.randrange(1, 255)])
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), rng.getrandbits(16), 0x4000, 64, proto,
                       0, src, dst) + payload


def ipv6(rng, proto, payload):
    src = bytes.fromhex("20010db8000000000000") + rng.getrandbits(48).to_bytes(6, "big")
    dst = bytes.fromhex("20010db8ffff00000000000000000000")[:14] + rng.getrandbits(16).to_bytes(2, "big")
    return struct.pack("!IHBB16s16s", 6 << 28 | rng.getrandbits(20), len(payload), proto, 64, src, dst) + payload


def tcp(rng, payload):
    flags = 0x18 if payload else 0x10
    return struct.pack("!HHIIBBHHH", rng.randrange(1024, 65536), rng.choice([80, 22, 8080, 5001]),
                       rng.getrandbits(32), rng.getrandbits(32), 5 << 4, flags, rng.randrange(1, 65536), 0,
                       0) + payload


def tcp_payload(rng):
    if rng.random() < 0.25:
        return b""
    n = rng.choice([rng.randint(1, 200), rng.randint(200, 1400)])
    return bytes([rng.randrange(0x30, 0x7F)]) + rng.randbytes(n - 1)  # never a TLS content type


def udp(sport, dport, payload):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def dns_name(name):
    return b"".join(bytes([len(label)]) + label for label in name.split(b".")) + b"\0"


def dns(rng):
    name = rng.choice(NAMES)
    question = dns_name(name) + struct.pack("!HH", 1, 1)
    if rng.random() < 0.5:
        return struct.pack("!HHHHHH", rng.getrandbits(16), 0x0100, 1, 0, 0, 0) + question
    answer = b"\xc0\x0c" + struct.pack("!HHIH4s", 1, 1, 300, 4, rng.randbytes(4))
    return struct.pack("!HHHHHH", rng.getrandbits(16), 0x8180, 1, 1, 0, 0) + question + answer


def dns_udp(rng):
    payload = dns(rng)
    if payload[2] & 0x80:  # a response comes from port 53
        return udp(53, rng.randrange(1024, 65536), payload)
    return udp(rng.randrange(1024, 65536), 53, payload)


def other_udp(rng):
    return udp(rng.randrange(1024, 65536), rng.choice([123, 514, 5004, 9000]), rng.randbytes(rng.randint(8, 600)))


MIX = [
    (40, lambda r: eth(0x0800) + ipv4(r, 6, tcp(r, tcp_payload(r)))),
    (15, lambda r: eth(0x86DD) + ipv6(r, 6, tcp(r, tcp_payload(r)))),
    (20, lambda r: eth(0x0800) + ipv4(r, 17, dns_udp(r))),
    (5, lambda r: eth(0x86DD) + ipv6(r, 17, dns_udp(r))),
    (10, lambda r: eth(0x0800) + ipv4(r, 17, other_udp(r))),
    (5, lambda r: eth(0x86DD) + ipv6(r, 17, other_udp(r))),
    (5, lambda r: eth(0x0800, vlan=r.randrange(1, 4095)) + ipv4(r, 6, tcp(r, tcp_payload(r)))),
]


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    makers = [make for weight, make in MIX for _ in range(weight)]
    with open(out, "wb") as fh:
        fh.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(count):
            frame = rng.choice(makers)(rng)
            fh.write(struct.pack("<IIII", i // 1000, (i % 1000) * 1000, len(frame), len(frame)))
            fh.write(frame)


if __name__ == "__main__":
    main()
