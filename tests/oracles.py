"""Independent decoders used only by the tests (scapy's raw capture readers)."""
import logging

logging.getLogger("scapy").setLevel(logging.ERROR)

from scapy.utils import RawPcapNgReader, RawPcapReader  # noqa: E402

_BIG = 1 << 24


def capture_records(path):
    """[(timestamp, caplen, wirelen, link_type)] read by scapy.

    Simple and obsolete packet blocks are dropped: our reader skips them.
    """
    path = str(path)
    with open(path, "rb") as fh:
        magic = fh.read(4)
    out = []
    if magic == b"\x0a\x0d\x0d\x0a":
        r = RawPcapNgReader(path)
        r.blocktypes.pop(2, None)
        r.blocktypes.pop(3, None)
        while True:
            try:
                data, md = r._read_packet(size=_BIG)
            except EOFError:
                break
            ts = ((md.tshigh << 32) | md.tslow) / md.tsresol
            out.append((ts, len(data), md.wirelen, md.linktype))
    else:
        r = RawPcapReader(path)
        scale = 1e-9 if r.nano else 1e-6
        while True:
            try:
                data, md = r._read_packet(size=_BIG)
            except EOFError:
                break
            out.append((md.sec + md.usec * scale, len(data), md.wirelen, r.linktype))
    r.close()
    return out
