"""Write a synthetic Ethernet capture of many TCP and UDP conversations.

    make_flow_capture.py OUT.pcap [packets] [seed]

TCP conversations (IPv4, a fifth of them IPv6) open with a handshake, carry
data both ways with sequence numbers that advance as a real stack's would,
and close with FIN/ACK; UDP conversations are query/response pairs. The
conversations interleave, so the flow table sees many flows at once. No
checksums are computed: nothing downstream verifies them.
"""
import random
import struct
import sys

ETH_V4 = b"\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00"
ETH_V6 = b"\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x86\xdd"


def ipv4(src, dst, proto, payload_len):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_len, 0, 0x4000, 64, proto, 0, src, dst)


def ipv6(src, dst, proto, payload_len):
    return struct.pack("!IHBB16s16s", 6 << 28, payload_len, proto, 64, src, dst)


class Conversation:
    def __init__(self, rng, n, v6, udp):
        self.rng = rng
        self.udp = udp
        self.v6 = v6
        if v6:
            self.a = bytes.fromhex("20010db8000000000000000000000000")[:12] + n.to_bytes(4, "big")
            self.b = bytes.fromhex("20010db8ffff00000000000000000000")[:12] + (n % 997).to_bytes(4, "big")
        else:
            self.a = bytes([10, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF])
            self.b = bytes([192, 0, 2, n % 250 + 1])
        self.pa = 1024 + n % 60000
        self.pb = 53 if udp else rng.choice([80, 443, 8080, 22])
        self.seq = [rng.getrandbits(32), rng.getrandbits(32)]
        self.steps = self._script()

    def _script(self):
        rng = self.rng
        if self.udp:
            out = []
            for _ in range(rng.randint(1, 3)):
                out.append((0, 0, rng.randint(20, 120)))
                out.append((1, 0, rng.randint(40, 500)))
            return out
        out = [(0, 0x02, 0), (1, 0x12, 0), (0, 0x10, 0)]
        for _ in range(rng.randint(2, 30)):
            side = rng.random() < 0.4
            out.append((int(side), 0x18, rng.choice([rng.randint(1, 200), rng.randint(200, 1400)])))
            out.append((int(not side), 0x10, 0))
        out += [(0, 0x11, 0), (1, 0x11, 0), (0, 0x10, 0)]
        return out

    def frame(self, step):
        side, flags, size = step
        src, dst = (self.b, self.a) if side else (self.a, self.b)
        sport, dport = (self.pb, self.pa) if side else (self.pa, self.pb)
        payload = bytes(size)
        if self.udp:
            l4 = struct.pack("!HHHH", sport, dport, 8 + size, 0) + payload
            proto = 17
        else:
            seq = self.seq[side]
            ack = self.seq[1 - side]
            l4 = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 64240, 0, 0) + payload
            self.seq[side] = (seq + size + (1 if flags & 0x03 else 0)) & 0xFFFFFFFF
            proto = 6
        if self.v6:
            return ETH_V6 + ipv6(src, dst, proto, len(l4)) + l4
        return ETH_V4 + ipv4(src, dst, proto, len(l4)) + l4


def main(path, packets=1_000_000, seed=1):
    rng = random.Random(seed)
    live = []
    made = 0
    conv_id = 0
    t = 1_700_000_000.0
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        while made < packets:
            while len(live) < 2000:
                conv_id += 1
                udp = rng.random() < 0.15
                live.append([Conversation(rng, conv_id, rng.random() < 0.2, udp), 0])
            i = rng.randrange(len(live))
            conv, pos = live[i]
            data = conv.frame(conv.steps[pos])
            t += rng.random() * 0.0002
            sec = int(t)
            out.write(struct.pack("<IIII", sec, int((t - sec) * 1e6), len(data), len(data)))
            out.write(data)
            made += 1
            live[i][1] += 1
            if live[i][1] == len(conv.steps):
                live[i] = live[-1]
                live.pop()
    print(f"{path}: {made} packets, {conv_id} conversations")


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:]))
