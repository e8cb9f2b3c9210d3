"""Write examples/sample.pcap: a few seconds of made-up traffic on Ethernet.

A TCP connection with an HTTP exchange, a DNS query and answer over UDP, an
ARP request and an ICMP echo pair. Run from anywhere; the output is
deterministic.
"""
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from capture_bytes import checksum, eth, ipv4, pcap, tcp, udp  # noqa: E402

CLIENT_MAC = bytes.fromhex("020000000001")
SERVER_MAC = bytes.fromhex("020000000002")
CLIENT = bytes([192, 168, 1, 10])
SERVER = bytes([93, 184, 216, 34])
RESOLVER = bytes([192, 168, 1, 1])


def dns_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"


def main(out):
    frames = []
    t = 1_700_000_000

    def add(usec, frame):
        frames.append((t + usec // 1_000_000, usec % 1_000_000, frame))

    def c2s(proto_payload, ident):
        return eth(SERVER_MAC, CLIENT_MAC, 0x0800, ipv4(CLIENT, SERVER, 6, proto_payload, ident))

    def s2c(proto_payload, ident):
        return eth(CLIENT_MAC, SERVER_MAC, 0x0800, ipv4(SERVER, CLIENT, 6, proto_payload, ident))

    arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, CLIENT_MAC, CLIENT, b"\0" * 6, RESOLVER)
    add(0, eth(b"\xff" * 6, CLIENT_MAC, 0x0806, arp))

    query = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + dns_name("example.com") + struct.pack("!HH", 1, 1)
    answer = (struct.pack("!HHHHHH", 0x1234, 0x8180, 1, 1, 0, 0) + dns_name("example.com")
              + struct.pack("!HH", 1, 1) + b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + SERVER)
    add(1_000, eth(SERVER_MAC, CLIENT_MAC, 0x0800, ipv4(CLIENT, RESOLVER, 17, udp(CLIENT, RESOLVER, 53000, 53, query), 1)))
    add(21_000, eth(CLIENT_MAC, SERVER_MAC, 0x0800, ipv4(RESOLVER, CLIENT, 17, udp(RESOLVER, CLIENT, 53, 53000, answer), 2)))

    cs, ss, sp = 1000, 5000, 51000
    request = b"GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: zelvorin-sample\r\n\r\n"
    response = b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nHello, world!"
    add(30_000, c2s(tcp(CLIENT, SERVER, sp, 80, cs, 0, 0x02), 3))
    add(60_000, s2c(tcp(SERVER, CLIENT, 80, sp, ss, cs + 1, 0x12), 4))
    add(60_500, c2s(tcp(CLIENT, SERVER, sp, 80, cs + 1, ss + 1, 0x10), 5))
    add(61_000, c2s(tcp(CLIENT, SERVER, sp, 80, cs + 1, ss + 1, 0x18, request), 6))
    add(91_000, s2c(tcp(SERVER, CLIENT, 80, sp, ss + 1, cs + 1 + len(request), 0x18, response), 7))
    add(91_500, c2s(tcp(CLIENT, SERVER, sp, 80, cs + 1 + len(request), ss + 1 + len(response), 0x11), 8))
    add(121_000, s2c(tcp(SERVER, CLIENT, 80, sp, ss + 1 + len(response), cs + 2 + len(request), 0x11), 9))
    add(121_500, c2s(tcp(CLIENT, SERVER, sp, 80, cs + 2 + len(request), ss + 2 + len(response), 0x10), 10))

    for i, (icmp_type, src, dst) in enumerate([(8, CLIENT, RESOLVER), (0, RESOLVER, CLIENT)]):
        body = struct.pack("!BBHHH", icmp_type, 0, 0, 0x42, 1) + b"zelvorin-ping"
        body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
        macs = (SERVER_MAC, CLIENT_MAC) if src == CLIENT else (CLIENT_MAC, SERVER_MAC)
        add(2_000_000 + i * 800, eth(*macs, 0x0800, ipv4(src, dst, 1, body, 20 + i)))

    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(pcap(frames, link_type=1))


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "examples" / "sample.pcap")
