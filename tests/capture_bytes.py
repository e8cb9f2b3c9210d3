"""Builders for small capture files, used by the tests and the sample script.

Everything here writes bytes by hand with struct so that the reader is checked
against an independent description of the formats.
"""
import struct

MAGIC_US = 0xA1B2C3D4
MAGIC_NS = 0xA1B23C4D


def pcap(records, link_type=1, nano=False, big=False, snaplen=65535):
    """records: iterable of (seconds, fraction, data[, wirelen])."""
    e = ">" if big else "<"
    out = [struct.pack(e + "IHHiIII", MAGIC_NS if nano else MAGIC_US, 2, 4, 0, 0, snaplen, link_type)]
    for rec in records:
        sec, frac, data = rec[:3]
        wirelen = rec[3] if len(rec) > 3 else len(data)
        out.append(struct.pack(e + "IIII", sec, frac, len(data), wirelen))
        out.append(bytes(data))
    return b"".join(out)


def _pad4(b):
    return b + b"\0" * (-len(b) % 4)


def block(btype, body, big=False):
    e = ">" if big else "<"
    body = _pad4(body)
    total = 12 + len(body)
    return struct.pack(e + "II", btype, total) + body + struct.pack(e + "I", total)


def option(code, value, big=False):
    e = ">" if big else "<"
    return struct.pack(e + "HH", code, len(value)) + _pad4(value)


def shb(big=False):
    e = ">" if big else "<"
    return block(0x0A0D0D0A, struct.pack(e + "IHHq", 0x1A2B3C4D, 1, 0, -1), big)


def idb(link_type, big=False, tsresol=None, snaplen=0):
    e = ">" if big else "<"
    body = struct.pack(e + "HHI", link_type, 0, snaplen)
    if tsresol is not None:
        body += option(9, bytes([tsresol]), big) + option(0, b"", big)
    return block(1, body, big)


def epb(iface, ts, data, big=False, wirelen=None, caplen=None):
    e = ">" if big else "<"
    caplen = len(data) if caplen is None else caplen
    wirelen = len(data) if wirelen is None else wirelen
    body = struct.pack(e + "IIIII", iface, ts >> 32, ts & 0xFFFFFFFF, caplen, wirelen) + bytes(data)
    return block(6, body, big)


def spb(data, big=False):
    e = ">" if big else "<"
    return block(3, struct.pack(e + "I", len(data)) + bytes(data), big)


# --- frames: Ethernet, IPv4, TCP and UDP with valid checksums -------------------

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def eth(dst, src, ethertype, payload):
    return dst + src + struct.pack("!H", ethertype) + payload


def ipv4(src, dst, proto, payload, ident):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0x4000, 64, proto, 0, src, dst)
    return hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:] + payload


def tcp(src, dst, sport, dport, seq, ack, flags, payload=b"", options=b""):
    options += b"\0" * (-len(options) % 4)
    hdr = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, (5 + len(options) // 4) << 4, flags, 64240, 0, 0)
    hdr += options
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(hdr) + len(payload))
    csum = checksum(pseudo + hdr + payload)
    return hdr[:16] + struct.pack("!H", csum) + hdr[18:] + payload


def udp(src, dst, sport, dport, payload):
    hdr = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0)
    pseudo = src + dst + struct.pack("!BBH", 0, 17, len(hdr) + len(payload))
    return hdr[:6] + struct.pack("!H", checksum(pseudo + hdr + payload)) + payload


# --- DNS messages ----------------------------------------------------------------

def dns_name(length):
    """A name of `length` characters in wire form: labels of up to 63, dots between them."""
    labels = []
    while length > 0:
        labels.append(b"a" * min(63, length))
        length -= len(labels[-1]) + 1
    return b"".join(bytes([len(label)]) + label for label in labels) + b"\0"


def dns_message(name=b"\x07example\x03com\x00", flags=0x0100, counts=(1, 0, 0, 0), answers=b"", ident=7):
    """A header, one question (type A, class IN) for `name`, then `answers` as they are."""
    return struct.pack("!HH", ident, flags) + struct.pack("!HHHH", *counts) + name + struct.pack("!HH", 1, 1) + answers


def dns_answers(n):
    """n A records that point back at the first question's name."""
    return b"".join(struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + bytes([192, 0, 2, i % 256]) for i in range(n))
