"""Times reader_bench and process_file_bench of several bench builds on the
same captures, in interleaved rounds (the build that goes first rotates), and
prints each figure's best and median per record with its ratio to the first
build's.

    python3 bench/compare_builds.py --rounds 15 --capture A.pcap --capture B.pcapng \
        baseline=/path/build/bench after=build/bench

Each build directory is a bench CMake build holding bench/reader_bench and
bench/process_file_bench.
"""
import argparse
import re
import statistics
import subprocess

FIGURES = {
    "reader": ("reader_bench", r"\(([\d.]+) ns/record\)"),
    "decode": ("process_file_bench", r"decode-only [\d.]+ s \((\d+) ns/record\)"),
    "process_file": ("process_file_bench", r"process_file [\d.]+ s \((\d+) ns/record\)"),
}


def run(build, tool, capture):
    args = [f"{build}/bench/{tool}", capture] + (["3"] if tool == "reader_bench" else [])
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--capture", action="append", required=True)
    ap.add_argument("builds", nargs="+", help="name=build-dir")
    a = ap.parse_args()
    builds = [b.split("=", 1) for b in a.builds]
    times = {}  # (capture, figure, build) -> [ns per record]
    for r in range(a.rounds):
        order = builds[r % len(builds):] + builds[:r % len(builds)]
        for capture in a.capture:
            for name, build in order:
                outs = {tool: run(build, tool, capture) for tool in ("reader_bench", "process_file_bench")}
                for fig, (tool, pattern) in FIGURES.items():
                    value = float(re.search(pattern, outs[tool]).group(1))
                    times.setdefault((capture, fig, name), []).append(value)
    for capture in a.capture:
        print(capture)
        for fig in FIGURES:
            base = times[(capture, fig, builds[0][0])]
            for name, _ in builds:
                t = times[(capture, fig, name)]
                print(f"  {fig:13} {name:10} best {min(t):9.1f} ns  median {statistics.median(t):9.1f} ns"
                      f"  ratio {min(t) / min(base):5.2f} / {statistics.median(t) / statistics.median(base):5.2f}")


if __name__ == "__main__":
    main()
