#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer and
# AddressSanitizer + UndefinedBehaviorSanitizer, and runs each for a given
# number of seconds (default 60). On demand only; the test command replays
# the committed corpus instead.
#
#   scripts/fuzz.sh [seconds] [target ...]
#
# Each target starts from its committed corpus (tests/fuzz/corpus/<target>)
# and grows a working corpus in build/fuzz/corpus/<target>; crashes land in
# build/fuzz/findings/<target>. A finding worth keeping goes into the
# committed corpus, where the sanitizer build's replay keeps it fixed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
py="$root/.venv/bin/python"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reader record_walk filter_text filter_raw definition quic flow)

# setup.sh installs clang; libFuzzer comes with clang's runtime libraries,
# which a machine that skips recommended packages may lack.
fuzzer_lib="$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a"
if [ ! -f "$fuzzer_lib" ]; then
  echo "fuzz: installing libclang-rt-dev"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libclang-rt-dev >/dev/null
fi

build="$root/build/fuzz"
mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DZELVORIN_FUZZ=ON -DZELVORIN_SANITIZE=ON \
         -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" &&
       cmake --build "$build" --target "${targets[@]/#/fuzz_}"; } >"$build/build.log" 2>&1; then
  { grep -E -A3 'error|Error' "$build/build.log" || tail -20 "$build/build.log"; } | head -40 >&2
  echo "fuzz: the build failed (log: $build/build.log)" >&2
  exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
printf '%-12s %12s %8s %8s %6s\n' target executions exec/s cov ft
for t in "${targets[@]}"; do
  work="$build/corpus/$t" findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  log="$build/$t.log"
  status=0
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
    -artifact_prefix="$findings/" "$work" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  printf '%-12s %12s %8s %8s %6s\n' "$t" "$execs" "$rate" "$cov" "$ft"
  if [ "$status" -ne 0 ]; then
    echo "  finding in $findings (log: $log)"
  fi
done
