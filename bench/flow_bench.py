"""process_file against its floor and against a pure-Python equivalent.

    flow_bench.py [--packets N] [--rounds R] [capture ...]

For each capture (by default a synthetic capture of N packets, made once in
build/bench/, and the largest shared capture) it runs, each in a fresh
process:
  - process_file with the default configuration, without a filter and with
    the raw-capable filter "tcp": packets per second, and peak memory growth
    per stored packet;
  - the bare mmap walk over the record headers (bench/pcap_walk_bench);
  - bench/dpkt_flows.py, which groups the same packets into the same flows.
Prints one Markdown table row per capture and run.
"""
import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHARED = next((c / "captures" for c in (ROOT.parent / "shared", Path("/work/shared"))
               if (c / "captures").is_dir()), ROOT.parent / "shared" / "captures")
WALK = ROOT / "build" / "bench" / "bench" / "pcap_walk_bench"


def child_process_file(path, filter_text, rounds):
    """Runs in the child: time and memory of the first round (all memory
    fresh from the system), best time of `rounds` (later rounds reuse the
    memory freed by the earlier ones)."""
    import _zelvorin_native as zn
    import zelvorin

    parser = zn.NativeParser(zelvorin.PROTOCOLS_DIR)
    filt = zn.NativeFilter(filter_text) if filter_text else None
    best = None
    for r in range(rounds):
        manager = zn.NativeFlowManager()
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        t0 = time.perf_counter()
        stats = zn.process_file(path, parser, filt, flow_manager=manager)
        seconds = time.perf_counter() - t0
        if r == 0:
            first = seconds
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            stored = sum(row[8] for row in manager.export_all_flow_data())
            grown = (peak - base) * 1024
        best = seconds if best is None else min(best, seconds)
        del manager
    print(json.dumps({"processed": stats.packets_processed, "filtered": stats.packets_filtered,
                      "flows": stats.flows_created, "stored": stored, "first": first, "seconds": best,
                      "bytes_per_stored": grown / stored if stored else 0.0}))


def run_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def walk(path, rounds):
    if not WALK.exists():
        return None
    out = subprocess.run([str(WALK), str(path), str(rounds)], check=True, capture_output=True,
                         text=True).stdout.split()
    return float(out[out.index("seconds") + 1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--packets", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("captures", nargs="*")
    args = ap.parse_args()
    if args.child:
        child_process_file(args.child[0], args.child[1], args.rounds)
        return

    captures = [Path(c) for c in args.captures]
    if not captures:
        synthetic = ROOT / "build" / "bench" / f"flows_{args.packets}.pcap"
        if not synthetic.exists():
            synthetic.parent.mkdir(parents=True, exist_ok=True)
            subprocess.run([sys.executable, str(ROOT / "bench" / "make_flow_capture.py"),
                            str(synthetic), str(args.packets)], check=True)
        captures.append(synthetic)
        if SHARED.is_dir():
            captures.append(max((p for p in SHARED.iterdir() if p.suffix in (".pcap", ".pcapng")),
                                key=lambda p: p.stat().st_size))

    print("| capture | run | packets | stored | seconds (first / best) | packets/s (first / best) | "
          "vs bare walk | vs dpkt | bytes per stored packet |")
    print("|---|---|---|---|---|---|---|---|---|")
    for path in captures:
        bare = walk(path, args.rounds)
        dpkt_run = run_json([sys.executable, str(ROOT / "bench" / "dpkt_flows.py"), str(path)])
        for label, filt in [("process_file", ""), ("process_file, filter tcp", "tcp")]:
            r = run_json([sys.executable, __file__, "--rounds", str(args.rounds), "--child",
                          str(path), filt])
            n, first, best = r["processed"], r["first"], r["seconds"]
            vs_bare = f"{first / bare:.0f}x / {best / bare:.0f}x slower" if bare else "n/a"
            vs_dpkt = f"{dpkt_run['seconds'] / first:.1f}x / {dpkt_run['seconds'] / best:.1f}x faster"
            print(f"| {path.name} | {label} | {n:,} | {r['stored']:,} | {first:.3f} / {best:.3f} | "
                  f"{n / first:,.0f} / {n / best:,.0f} | {vs_bare} | {vs_dpkt} | "
                  f"{r['bytes_per_stored']:,.0f} |")
        n = dpkt_run["packets"]
        print(f"| {path.name} | dpkt grouping | {n:,} | | {dpkt_run['seconds']:.3f} | "
              f"{n / dpkt_run['seconds']:,.0f} | | | |")
        if bare:
            print(f"| {path.name} | bare mmap walk | | | {bare:.4f} | | | | |")


if __name__ == "__main__":
    main()
