"""Write examples/sample.pcap: a few seconds of made-up traffic on Ethernet.

An ARP request, a DNS query and answer over UDP, a TCP connection with an
HTTP exchange, an HTTPS connection whose TLS ClientHello (server name and
ALPN) spans two segments, an ICMP echo pair, and three datagrams of a
made-up sensor protocol on UDP port 9999 (no shipped definition decodes
it; the README adds one). Run from anywhere; the output is deterministic.
"""
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from capture_bytes import checksum, eth, ipv4, pcap, tcp, udp  # noqa: E402

CLIENT_MAC = bytes.fromhex("020000000001")
SERVER_MAC = bytes.fromhex("020000000002")
SENSOR_MAC = bytes.fromhex("020000000003")
CLIENT = bytes([192, 168, 1, 10])
SERVER = bytes([93, 184, 216, 34])
RESOLVER = bytes([192, 168, 1, 1])
SENSOR = bytes([192, 168, 1, 20])
MSS = 1448


def dns_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"


def vec(size, body):
    """A TLS vector: the body behind its length in `size` bytes."""
    return len(body).to_bytes(size, "big") + body


def u16s(*values):
    return b"".join(struct.pack("!H", v) for v in values)


def extension(kind, body):
    return struct.pack("!H", kind) + vec(2, body)


def handshake(kind, body):
    return bytes([kind]) + vec(3, body)


def tls_record(content_type, body, version=0x0303):
    return struct.pack("!BH", content_type, version) + vec(2, body)


def client_hello(server_name, alpn, padded_to):
    exts = (extension(0, vec(2, b"\0" + vec(2, server_name.encode())))
            + extension(10, vec(2, u16s(0x001D, 0x0017)))
            + extension(13, vec(2, u16s(0x0403, 0x0804, 0x0401)))
            + extension(16, vec(2, b"".join(vec(1, p.encode()) for p in alpn)))
            + extension(43, vec(1, u16s(0x0304, 0x0303)))
            + extension(51, vec(2, u16s(0x001D) + vec(2, bytes(range(32))))))
    head = b"\x03\x03" + bytes(range(32)) + vec(1, bytes(range(32, 64))) + vec(2, u16s(0x1301, 0x1302, 0xC02F)) + b"\x01\x00"
    # A padding extension brings the message to the size of a modern
    # ClientHello, which no longer fits one segment.
    pad = padded_to - len(handshake(1, head + vec(2, exts + extension(21, b""))))
    return handshake(1, head + vec(2, exts + extension(21, bytes(max(pad, 0)))))


def server_hello():
    exts = extension(43, u16s(0x0304)) + extension(51, u16s(0x001D) + vec(2, bytes(range(64, 96))))
    body = b"\x03\x03" + bytes(range(96, 128)) + vec(1, bytes(range(32, 64))) + u16s(0x1301) + b"\0" + vec(2, exts)
    return handshake(2, body)


def sensor_reading(sensor_id, sequence, centidegrees, location):
    return b"ZS" + struct.pack("!BHIH", 1, sensor_id, sequence, centidegrees) + vec(1, location.encode())


class Capture:
    def __init__(self):
        self.frames = []
        self.ident = 0

    def frame(self, usec, data):
        self.frames.append((usec, (1_700_000_000 + usec // 1_000_000, usec % 1_000_000, data)))

    def add(self, usec, src_mac, dst_mac, src, dst, proto, segment):
        self.ident += 1
        self.frame(usec, eth(dst_mac, src_mac, 0x0800, ipv4(src, dst, proto, segment, self.ident)))

    def tcp_conversation(self, usec, sport, dport, exchanges, rtt=30_000):
        """Handshake, the (from_client, payload) exchanges, then both FINs.
        A client segment follows the previous one by 0.5 ms, a server
        segment by one round trip."""
        sent = {True: 1000 + sport, False: 5000 + dport}  # next sequence number per side
        t = usec - 500  # the SYN, a client segment, lands on usec

        def seg(from_client, flags, payload=b""):
            nonlocal t
            t += 500 if from_client else rtt
            src, dst = (CLIENT, SERVER) if from_client else (SERVER, CLIENT)
            macs = (CLIENT_MAC, SERVER_MAC) if from_client else (SERVER_MAC, CLIENT_MAC)
            ports = (sport, dport) if from_client else (dport, sport)
            ack = sent[not from_client] if flags & 0x10 else 0
            self.add(t, *macs, src, dst, 6, tcp(src, dst, *ports, sent[from_client], ack, flags, payload))
            sent[from_client] += len(payload) + (1 if flags & 0x03 else 0)  # SYN and FIN count one

        seg(True, 0x02)
        seg(False, 0x12)
        seg(True, 0x10)
        for from_client, payload in exchanges:
            for i in range(0, len(payload), MSS):
                seg(from_client, 0x18, payload[i:i + MSS])
        seg(True, 0x11)
        seg(False, 0x11)
        seg(True, 0x10)

    def write(self, out):
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(pcap([f for _, f in sorted(self.frames, key=lambda x: x[0])], link_type=1))


def main(out):
    cap = Capture()
    arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, CLIENT_MAC, CLIENT, b"\0" * 6, RESOLVER)
    cap.frame(0, eth(b"\xff" * 6, CLIENT_MAC, 0x0806, arp))

    query = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + dns_name("example.com") + struct.pack("!HH", 1, 1)
    answer = (struct.pack("!HHHHHH", 0x1234, 0x8180, 1, 1, 0, 0) + dns_name("example.com")
              + struct.pack("!HH", 1, 1) + b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + SERVER)
    cap.add(1_000, CLIENT_MAC, SERVER_MAC, CLIENT, RESOLVER, 17, udp(CLIENT, RESOLVER, 53000, 53, query))
    cap.add(21_000, SERVER_MAC, CLIENT_MAC, RESOLVER, CLIENT, 17, udp(RESOLVER, CLIENT, 53, 53000, answer))

    request = b"GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: zelvorin-sample\r\n\r\n"
    response = b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nHello, world!"
    cap.tcp_conversation(30_000, 51000, 80, [(True, request), (False, response)])

    # TLS 1.3: after the two hellos everything is encrypted (application
    # data records); the compatibility change_cipher_spec records stay.
    hello = tls_record(22, client_hello("example.com", ["h2", "http/1.1"], 1700), version=0x0301)
    ccs = tls_record(20, b"\x01")
    cap.tcp_conversation(300_000, 51002, 443, [
        (True, hello),
        (False, tls_record(22, server_hello()) + ccs + tls_record(23, bytes(range(256)) * 3)),
        (True, ccs + tls_record(23, bytes(53))),
        (True, tls_record(23, bytes(range(90)))),
        (False, tls_record(23, bytes(range(200, 256)) * 20)),
    ])

    for i, (icmp_type, src, dst) in enumerate([(8, CLIENT, RESOLVER), (0, RESOLVER, CLIENT)]):
        body = struct.pack("!BBHHH", icmp_type, 0, 0, 0x42, 1) + b"zelvorin-ping"
        body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
        macs = (CLIENT_MAC, SERVER_MAC) if src == CLIENT else (SERVER_MAC, CLIENT_MAC)
        cap.add(2_000_000 + i * 800, *macs, src, dst, 1, body)

    for i, centi in enumerate([2150, 2175, 2210]):
        reading = sensor_reading(7, 100 + i, centi, "greenhouse")
        cap.add(2_500_000 + i * 1_000_000, SENSOR_MAC, SERVER_MAC, SENSOR, RESOLVER, 17,
                udp(SENSOR, RESOLVER, 40000, 9999, reading))

    cap.write(out)


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "examples" / "sample.pcap")
