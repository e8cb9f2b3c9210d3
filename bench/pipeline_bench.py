"""Per-packet cost of pipeline iteration and of the packet converter.

    pipeline_bench.py [--rounds R] [capture ...]

For each capture (by default the largest shared capture) it times, best of R:
  - the reader alone (NativePcapReader iteration: the floor of a Python loop);
  - reader + parse_packet_struct (decoding into native records);
  - NativePipeline iteration (decoding and conversion to zelvorin.core.packet);
  - NativePipeline with the raw filter "tcp" and with the dict filter "tls";
  - convert_to_parsed_packet over packets decoded beforehand (the converter
    alone, plus one bound call);
  - ParsedPacket built in Python from 38 ready arguments, as the floor of
    creating the objects at all.
Prints one Markdown table row per capture and run.
"""
import argparse
import time
from pathlib import Path

import _zelvorin_native as zn
import zelvorin
from zelvorin.core.packet import ParsedPacket

ROOT = Path(__file__).resolve().parent.parent
SHARED = ROOT.parent / "shared" / "captures"


def best_of(rounds, fn):
    best, count = None, 0
    for _ in range(rounds):
        t0 = time.perf_counter()
        count = fn()
        seconds = time.perf_counter() - t0
        best = seconds if best is None else min(best, seconds)
    return count, best


def runs(path, parser):
    def reader():
        with zn.NativePcapReader(path) as r:
            return sum(1 for _ in r)

    def decode():
        n = 0
        with zn.NativePcapReader(path) as r:
            for _, data, _, _, link_type in r:
                parser.parse_packet_struct(data, link_type)
                n += 1
        return n

    def pipeline(filter_text=None):
        flt = zn.NativeFilter(filter_text) if filter_text is not None else None

        def run():
            with zn.NativePipeline(path, parser, flt) as p:
                return sum(1 for _ in p)
        return run

    with zn.NativePcapReader(path) as r:
        natives = [parser.parse_packet_struct(data, lt) for _, data, _, _, lt in r]

    def convert():
        for pkt in natives:
            zn.convert_to_parsed_packet(pkt)
        return len(natives)

    args = tuple(range(38))

    def python_floor():
        for _ in natives:
            ParsedPacket(*args)
        return len(natives)

    return [("reader only", reader), ("reader + parse_packet_struct", decode),
            ("NativePipeline", pipeline()), ("NativePipeline, raw filter tcp", pipeline("tcp")),
            ("NativePipeline, dict filter tls", pipeline("tls")),
            ("convert_to_parsed_packet", convert), ("ParsedPacket(*38 args) in Python", python_floor)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("captures", nargs="*")
    args = ap.parse_args()
    captures = [Path(c) for c in args.captures]
    if not captures and SHARED.is_dir():
        captures.append(max((p for p in SHARED.iterdir() if p.suffix in (".pcap", ".pcapng")),
                            key=lambda p: p.stat().st_size))
    parser = zn.NativeParser(zelvorin.PROTOCOLS_DIR)
    print("| capture | run | packets yielded | seconds | packets/s | us per yielded packet |")
    print("|---|---|---|---|---|---|")
    for path in captures:
        for label, fn in runs(str(path), parser):
            n, seconds = best_of(args.rounds, fn)
            per = f"{1e6 * seconds / n:.2f}" if n else "-"
            print(f"| {path.name} | {label} | {n:,} | {seconds:.4f} | {n / seconds:,.0f} | {per} |")


if __name__ == "__main__":
    main()
