"""Builders for the network-layer bytes of small test packets."""
import socket
import struct

A, B = "10.0.0.1", "10.0.0.2"
A6, B6 = "2001:db8::1", "2001:db8::2"


def transport(sport, dport):
    return struct.pack(">HH", sport, dport) + bytes(16)


def ipv4(proto, payload=b"", src=A, dst=B, ihl=5, frag=0):
    opts = bytes(max(ihl, 5) * 4 - 20)
    hdr = struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, 0, 20 + len(opts) + len(payload), 0, frag, 64,
                      proto, 0, socket.inet_aton(src), socket.inet_aton(dst))
    return hdr + opts + payload


def ipv6(nh, payload=b"", src=A6, dst=B6):
    return (struct.pack(">IHBB", 6 << 28, len(payload), nh, 64) + socket.inet_pton(socket.AF_INET6, src)
            + socket.inet_pton(socket.AF_INET6, dst) + payload)


def eth(ethertype, payload, tags=()):
    tagged = b"".join(struct.pack(">HH", tpid, 7) for tpid in tags)
    if tags:
        return bytes(12) + tagged + struct.pack(">H", ethertype) + payload
    return bytes(12) + struct.pack(">H", ethertype) + payload
