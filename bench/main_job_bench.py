"""The main job, read + decode + group into flows + count, measured against
its floors: process_file with the default configuration against a plain C
loop of the same job (bench/main_job_loop.cpp, -O2) and against the storing
floor (the same source built with -DMAIN_JOB_STORE: the loop plus a copy of
every stored packet, a 120-byte header and its frame, into fresh 1 MB
blocks, each faulted in by one madvise as process_file's packet blocks are),
in one run, interleaved.

    main_job_bench.py [--packets N] [--with-5x] [--rounds R] [--dpkt] [--build-dir DIR] [capture ...]

Without captures it writes the seeded synthetic mix of N packets
(bench/make_main_job_mix.cpp; 1,000,000 by default, about 490 MB) into --dir,
and with --with-5x also one of 5 N packets (about 2.5 GB; a process_file
run needs about 3 GB of memory for it, the storing floor about 5.5 GB).
Every run is a fresh process; the rounds rotate which tool goes first. The
process_file runs use the default ProcessConfig and a flow manager whose
max_flows is raised to 10,000,000, so that no flow of a large capture is
turned away (the default table holds 100,000 flows; the 1x mix has 21,900,
the 5x mix 105,000). For each capture it prints:
  - process_file's, the C loop's and the storing floor's seconds (best and
    median), process_file's time over each floor's, the storing floor's over
    the C loop's, process_file's packets per second and the storing floor's
    bytes per stored packet;
  - the heap bytes per stored packet: glibc's in-use bytes (mallinfo2:
    arena chunks plus mmapped chunks) after the run minus before it, over
    the packets stored in flows (the file mapping is not heap); and, from
    one more run, untimed, the same once the features of every flow were
    computed (compute_all_features_dicts, its result dropped), which builds
    and keeps each flow's per-packet sequences;
  - the peak RSS of the process_file child (ru_maxrss: interpreter, parser,
    the touched pages of the mapping and the flows);
  - the seconds of `del manager` (freeing every flow and packet), against
    the run's seconds;
  - with --with-5x, the 5N/N ratio of process_file's median seconds;
  - with --dpkt, one run of the plain dpkt loop (bench/dpkt_flows.py).
Before the timed rounds on each capture but the 5x mix it checks, untimed,
that both C programs find the same flows (key, first packet's source, packets, packets from that source, bytes,
retransmissions) as process_file (--no-verify skips it). All three drop TCP
retransmissions; the synthetic mix has none.
"""
import argparse
import ctypes
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BUILD = ROOT / "build" / "bench" / "main_job"
# name: (source, extra compiler flags)
PROGRAMS = {"make_main_job_mix": (BENCH / "make_main_job_mix.cpp", []),
            "main_job_loop": (BENCH / "main_job_loop.cpp", []),
            "main_job_store_loop": (BENCH / "main_job_loop.cpp", ["-DMAIN_JOB_STORE"])}
# The one header of ours the floors include: they fault their blocks in as process_file does.
PREFAULT = ROOT / "src" / "flow" / "page_prefault.hpp"
LOOPS = {"c": ("main_job_loop", "C loop"), "store": ("main_job_store_loop", "storing floor")}
MIX_BYTES_PER_PACKET = 490
# Targets for captures of the shared set: process_file / storing floor, at most.
CAPTURE_STORE_GOALS = {"echo-connections.pcap": 3}


def build(out_dir=BUILD):
    """Compiles the generator and both C programs with -O2 when missing or
    older than their source or the header they share with process_file;
    returns {name: path}."""
    out_dir.mkdir(parents=True, exist_ok=True)
    cxx = os.environ.get("CXX", "c++")
    paths = {}
    for name, (src, flags) in PROGRAMS.items():
        exe = out_dir / name
        newest = max(src.stat().st_mtime, PREFAULT.stat().st_mtime)
        if not exe.exists() or exe.stat().st_mtime < newest:
            subprocess.run([cxx, "-O2", "-std=c++20", "-Wall", "-Wextra", f"-I{ROOT / 'src'}", *flags, "-o", str(exe),
                            str(src)], check=True)
        paths[name] = exe
    return paths


def make_mix(programs, path, packets, seed):
    out = subprocess.run([str(programs["make_main_job_mix"]), str(path), str(packets), str(seed)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def run_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def c_loop(programs, path, dump=None, program="main_job_loop"):
    return run_json([str(programs[program]), str(path)] + (["--dump", str(dump)] if dump else []))


def store_loop(programs, path, dump=None):
    return c_loop(programs, path, dump, "main_job_store_loop")


# The flow manager's capacity: the default of 100,000 flows is below the
# 5x mix's 105,000, and a full table drops the packets of every new flow.
MAX_FLOWS = 10_000_000


def process_file_child(path, dump=None, features=False):
    return run_json([sys.executable, __file__, "--child", str(path)] + ([str(dump)] if dump else [])
                    + (["--child-features"] if features else []))


# --- in the fresh process_file process ---------------------------------------------------------

class _Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                               "fsmblks", "uordblks", "fordblks", "keepcost")]


def _heap_in_use():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def flow_lines(rows):
    """One line per flow of export_all_flow_data rows, in the C loop's dump format."""
    return [f"{r[0]} {r[2]} {r[1]} {r[3]} {r[4]} {r[5]} {r[8]} {r[10]} {r[9]} {r[20]}" for r in rows]


def child(path, dump, features=False):
    import _zelvorin_native as zn
    import zelvorin

    parser = zn.NativeParser(zelvorin.PROTOCOLS_DIR)
    config = zn.ProcessConfig()
    table = zn.NativeFlowManagerConfig()
    table.max_flows = MAX_FLOWS
    manager = zn.NativeFlowManager(table)
    rss_base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    heap_before = _heap_in_use()
    t0 = time.perf_counter()
    stats = zn.process_file(path, parser, None, config, flow_manager=manager)
    seconds = time.perf_counter() - t0
    heap = _heap_in_use() - heap_before
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    heap_features = None
    if features:
        manager.compute_all_features_dicts()  # dropped at once; the sequences it built stay
        heap_features = _heap_in_use() - heap_before
    rows = manager.export_all_flow_data()
    stored = sum(r[8] for r in rows)
    if dump:
        Path(dump).write_text("".join(line + "\n" for line in flow_lines(rows)))
    del rows
    t0 = time.perf_counter()
    del manager
    free_seconds = time.perf_counter() - t0
    print(json.dumps({"processed": stats.packets_processed, "filtered": stats.packets_filtered,
                      "flows": stats.flows_created, "stored": stored, "seconds": seconds,
                      "heap_bytes": heap, "peak_rss_kib": peak, "base_rss_kib": rss_base,
                      "free_seconds": free_seconds, "heap_bytes_features": heap_features}))


# --- comparing the flows ------------------------------------------------------------------------

def read_flows(text):
    """{canonical key: (first source, packets, up packets, bytes, retransmissions)} of dump lines."""
    flows = {}
    for line in text.splitlines():
        src, sport, dst, dport, proto, vlan, packets, up, nbytes, retrans = line.split()
        a, b = (src, int(sport)), (dst, int(dport))
        key = (min(a, b), max(a, b), int(proto), int(vlan))
        flows[key] = (a, int(packets), int(up), int(nbytes), int(retrans))
    return flows


def compare_flows(c_dump, pf_dump, name="C loop"):
    """Differences between a C program's flows and process_file's, as text lines (empty when equal)."""
    c, pf = read_flows(Path(c_dump).read_text()), read_flows(Path(pf_dump).read_text())
    out = [f"only in the {name}: {k}" for k in c.keys() - pf.keys()]
    out += [f"only in process_file: {k}" for k in pf.keys() - c.keys()]
    out += [f"{k}: {name} {c[k]}, process_file {pf[k]}" for k in c.keys() & pf.keys() if c[k] != pf[k]]
    return out


def verify(programs, path, work):
    pf_dump = work / "flows_pf.txt"
    pf = process_file_child(path, pf_dump)
    same = True
    for tool, (program, name) in LOOPS.items():
        dump = work / f"flows_{tool}.txt"
        c = c_loop(programs, path, dump, program)
        diffs = compare_flows(dump, pf_dump, name)
        same = same and not diffs
        status = "the same" if not diffs else f"{len(diffs)} differences, e.g. {diffs[:3]}"
        print(f"  flows checked: {name} {c['flows']:,} flows / {c['stored']:,} stored / {c['retrans']:,} "
              f"retransmissions; process_file {pf['flows']:,} / {pf['stored']:,} / {pf['filtered']:,} filtered: "
              f"{status}")
        dump.unlink()
    pf_dump.unlink()
    return same


# --- the driver ---------------------------------------------------------------------------------

def measure(programs, path, rounds):
    """Interleaved fresh-process rounds of the three tools, the first of a
    round rotating; returns their result lists."""
    c_loop(programs, path)  # brings the file into the page cache; not counted
    run = {"c": lambda: c_loop(programs, path), "store": lambda: store_loop(programs, path),
           "pf": lambda: process_file_child(path)}
    tools = list(run)
    runs = {tool: [] for tool in tools}
    for r in range(rounds):
        for tool in tools[r % 3:] + tools[:r % 3]:
            runs[tool].append(run[tool]())
    runs["pf_features"] = [process_file_child(path, features=True)]  # untimed: heap once the sequences are built
    return runs


def summary(label, runs, packets):
    c_times = [r["seconds"] for r in runs["c"]]
    s_times = [r["seconds"] for r in runs["store"]]
    pf = runs["pf"]
    pf_times = [r["seconds"] for r in pf]
    med_c, med_s, med_pf = statistics.median(c_times), statistics.median(s_times), statistics.median(pf_times)
    best_c, best_s, best_pf = min(c_times), min(s_times), min(pf_times)
    floor = runs["store"][0]
    floor_per_packet = floor["stored_bytes"] / floor["stored"] if floor["stored"] else 0.0
    stored = pf[0]["stored"]
    heap = statistics.median(r["heap_bytes"] for r in pf) / stored if stored else 0.0
    peak = max(r["peak_rss_kib"] for r in pf) * 1024
    free = statistics.median(r["free_seconds"] for r in pf)
    print(f"{label}: {packets:,} packets, {pf[0]['flows']:,} flows, {stored:,} stored")
    for tool, (_program, name) in LOOPS.items():
        if stored != runs[tool][0]["stored"]:
            print(f"  (the {name} stored {runs[tool][0]['stored']:,}: it did different work)")
    print(f"  C loop        best {best_c:.3f} s  median {med_c:.3f} s  ({packets / med_c / 1e6:.2f} M packets/s)")
    print(f"  storing floor best {best_s:.3f} s  median {med_s:.3f} s  ({packets / med_s / 1e6:.2f} M packets/s), "
          f"{floor_per_packet:,.0f} bytes per stored packet, freed in {floor['free_seconds']:.3f} s")
    print(f"  process_file  best {best_pf:.3f} s  median {med_pf:.3f} s  ({packets / med_pf / 1e6:.2f} M packets/s)")
    print(f"  process_file / C loop: {med_pf / med_c:.1f}x (median), {best_pf / best_c:.1f}x (best)")
    print(f"  process_file / storing floor: {med_pf / med_s:.2f}x (median), {best_pf / best_s:.2f}x (best)")
    print(f"  storing floor / C loop: {med_s / med_c:.2f}x (median), {best_s / best_c:.2f}x (best)")
    heap_features = runs["pf_features"][0]["heap_bytes_features"] / stored if stored else 0.0
    print(f"  heap bytes per stored packet: {heap:,.0f}; once every flow's features were computed "
          f"(the sequences built): {heap_features:,.0f}")
    rss = {tool: max(r["peak_rss_kib"] for r in runs[tool]) * 1024 for tool in LOOPS}
    print(f"  peak RSS: process_file {peak / 2**30:.2f} GiB, C loop {rss['c'] / 2**30:.2f} GiB, "
          f"storing floor {rss['store'] / 2**30:.2f} GiB")
    print(f"  freeing the manager: {free:.3f} s, {free / med_pf:.2f} of the run")
    return {"label": label, "packets": packets, "c_median": med_c, "c_best": best_c, "store_median": med_s,
            "store_best": best_s, "store_bytes_per_stored": floor_per_packet, "pf_median": med_pf,
            "pf_best": best_pf, "heap_per_stored": heap, "heap_per_stored_features": heap_features,
            "peak_rss_bytes": peak,
            "store_peak_rss_bytes": rss["store"], "free_seconds": free, "runs": runs}


def store_goal(res, goal):
    """(name, value, target, met) of process_file over the storing floor, medians."""
    ratio = res["pf_median"] / res["store_median"]
    return ("process_file / storing floor", ratio, f"at most {goal:g}", ratio <= goal)


def print_targets(rows):
    for name, value, target, ok in rows:
        shown = f"{value:,.0f}" if value >= 1000 else f"{value:.2f}"
        print(f"  target {name}: {shown} ({target}): {'met' if ok else 'not met'}")


def targets_met(results):
    """The targets against the synthetic mixes' figures."""
    # process_file is judged against the storing floor: against the C loop,
    # which stores nothing, most of its time is the storing.
    small = results[0]
    rows = [store_goal(small, 2.5),
            ("heap bytes per stored packet", small["heap_per_stored"], "at most 700", small["heap_per_stored"] <= 700),
            ("freeing / run", small["free_seconds"] / small["pf_median"], "at most 0.10",
             small["free_seconds"] / small["pf_median"] <= 0.10)]
    if len(results) == 2:
        big = results[1]
        ratio = big["pf_median"] / small["pf_median"]
        print(f"{big['packets']:,} / {small['packets']:,} packets: process_file {ratio:.2f}x the time, "
              f"C loop {big['c_median'] / small['c_median']:.2f}x")
        rows += [("5x / 1x time", ratio, "at most 5.5", ratio <= 5.5),
                 ("peak RSS at 5x, GB", big["peak_rss_bytes"] / 1e9, "at most 4", big["peak_rss_bytes"] <= 4e9)]
    print_targets(rows)


def mem_available():
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--packets", type=int, default=1_000_000, help="packets of the synthetic mix")
    ap.add_argument("--with-5x", action="store_true", help="also a mix of 5 times as many packets")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--big-rounds", type=int, default=1, help="rounds on the 5x mix")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dir", default="/tmp", help="where the synthetic captures are written")
    ap.add_argument("--keep", action="store_true", help="keep the synthetic captures")
    ap.add_argument("--dpkt", action="store_true", help="one run of the plain dpkt loop per capture")
    ap.add_argument("--no-verify", action="store_true")
    ap.add_argument("--force", action="store_true", help="run the 5x mix even when memory looks short")
    ap.add_argument("--json", help="write every figure to this file")
    ap.add_argument("--build-dir", type=Path, default=BUILD,
                    help=f"where the generator and the C programs are compiled (default {BUILD})")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    ap.add_argument("--child-features", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("captures", nargs="*")
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1] if len(args.child) > 1 else None, args.child_features)
        return

    with open("/proc/loadavg") as fh:
        print(f"load average at start: {' '.join(fh.read().split()[:3])}, {os.cpu_count()} CPUs")
    programs = build(args.build_dir)
    work = Path(args.dir)
    made = []
    targets = [(Path(c), None) for c in args.captures]
    if not targets:
        sizes = [args.packets] + ([args.packets * 5] if args.with_5x else [])
        for n in sizes:
            need = n * MIX_BYTES_PER_PACKET * 1.1
            if shutil.disk_usage(work).free < need:
                sys.exit(f"{work}: less than {need / 2**30:.1f} GiB free for the {n:,}-packet mix")
            path = work / f"zelvorin_main_job_mix_{n}_{args.seed}.pcap"
            if not path.exists():
                t0 = time.perf_counter()
                info = make_mix(programs, path, n, args.seed)
                made.append(path)
                print(f"wrote {path}: {info['packets']:,} packets, {info['flows']:,} flows, "
                      f"{info['bytes'] / 1e6:,.0f} MB in {time.perf_counter() - t0:.1f} s")
            targets.append((path, n))

    results = []
    try:
        for path, n in targets:
            rounds = args.big_rounds if n and n > args.packets else args.rounds
            if n and n > args.packets and results:
                # A run of the first mix tells what this one will take; a shortfall
                # would push the machine's other work into reclaim or the OOM killer.
                # The storing floor needs the most: its copies and the whole mapping.
                peak = max(results[0]["peak_rss_bytes"], results[0]["store_peak_rss_bytes"])
                need = peak * n / args.packets * 1.1
                if mem_available() < need and not args.force:
                    print(f"{path.name}: skipped, about {need / 2**30:.1f} GiB needed and "
                          f"{mem_available() / 2**30:.1f} GiB available (--force runs it)")
                    continue
            print(f"{path}:")
            # The 5x mix is the same generator's: checked at the smaller size only.
            if not args.no_verify and not (n and n > args.packets) and not verify(programs, path, work):
                print("  (the flows differ: the figures below compare different work)")
            runs = measure(programs, path, rounds)
            packets = runs["pf"][0]["processed"]
            res = summary(path.name, runs, packets)
            if args.dpkt:
                d = run_json([sys.executable, str(BENCH / "dpkt_flows.py"), str(path)])
                res["dpkt_seconds"] = d["seconds"]
                print(f"  plain dpkt loop: {d['seconds']:.2f} s ({d['flows']:,} flows, {packets / d['seconds']:,.0f} "
                      f"packets/s); process_file is {d['seconds'] / res['pf_median']:.1f}x as fast")
            if n is None and path.name in CAPTURE_STORE_GOALS:
                print_targets([store_goal(res, CAPTURE_STORE_GOALS[path.name])])
            results.append(res)
    finally:
        if not args.keep:
            for p in made:
                p.unlink(missing_ok=True)

    if not args.captures and results:
        targets_met(results)
    with open("/proc/loadavg") as fh:
        print(f"load average at end: {' '.join(fh.read().split()[:3])}")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
