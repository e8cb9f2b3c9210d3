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
