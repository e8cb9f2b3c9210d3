"""The same flow grouping in pure Python: dpkt reads the file and decodes the
headers, and the test oracle's grouping counts packets and bytes per
direction of each bidirectional flow.

    dpkt_flows.py capture-file

Prints flows, packets and seconds (reading, decoding and grouping; imports
excluded) as one JSON line.
"""
import json
import sys
import time
from pathlib import Path

import dpkt

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from oracles import flow_counts  # noqa: E402


def frames(fh):
    magic = fh.read(4)
    fh.seek(0)
    reader = dpkt.pcapng.Reader(fh) if magic == b"\x0a\x0d\x0d\x0a" else dpkt.pcap.Reader(fh)
    link_type = reader.datalink()
    for _ts, buf in reader:
        yield buf, len(buf), link_type


def main(path):
    t0 = time.perf_counter()
    with open(path, "rb") as fh:
        flows = flow_counts(frames(fh))
    seconds = time.perf_counter() - t0
    packets = sum(f["up"][0] + f["down"][0] for f in flows.values())
    print(json.dumps({"flows": len(flows), "packets": packets, "seconds": seconds}))


if __name__ == "__main__":
    main(sys.argv[1])
