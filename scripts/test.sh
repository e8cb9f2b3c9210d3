#!/usr/bin/env bash
# Install what is missing, check that every native source compiles with
# clang, build the module twice (release, and with AddressSanitizer +
# UndefinedBehaviorSanitizer), and run every test against each build. Extra
# arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
py="$root/.venv/bin/python"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# Every native source must compile with clang as well (the fuzz build's
# compiler, stricter than gcc in places); the module is built with gcc.
echo "== clang syntax check"
clang_check() {
  command -v clang++ >/dev/null || { echo "clang++ is missing (scripts/setup.sh installs it)" >&2; return 1; }
  local logs flags dir sources heavy
  logs="$(mktemp -d)"
  flags=(-fsyntax-only -std=c++20 -Wall -Wextra -Werror -I"$root/src" "-DZELVORIN_SOURCE_DIR=\"$root\"")
  while read -r dir; do flags+=(-isystem "$dir"); done < <(
    "$py" -c 'import sysconfig, pybind11; print(sysconfig.get_paths()["include"]); print(pybind11.get_include())')
  # A line is a source and the definitions it is built with. Those that
  # include the Python headers take longest, so they go first.
  sources="$(find src tests/native tests/fuzz bench -name '*.cpp' | sort)"
  heavy="$(grep -l -E 'pybind11|PyObject|Python\.h' $sources || true)"
  {
    [ -z "$heavy" ] || echo "$heavy"
    grep -v -x -F -f <(echo "$heavy") <<<"$sources" || true
    echo "bench/main_job_loop.cpp -DMAIN_JOB_STORE"
  } | xargs -d '\n' -P "$CMAKE_BUILD_PARALLEL_LEVEL" -I{} bash -c '
      logs="$1"; line="$2"; shift 2
      out="$(clang++ "$@" $line 2>&1)" || printf "%s\n%s\n" "clang: $line" "$out" >"$logs/${line//[\/ ]/_}"
    ' _ "$logs" {} "${flags[@]}"
  local failed=("$logs"/*) f
  if [ -e "${failed[0]}" ]; then
    # The errors only, a few per source; notes and template backtraces
    # would bury them.
    for f in "${failed[@]}"; do
      head -1 "$f"
      if grep -q ': error: ' "$f"; then
        grep ': error: ' "$f" | awk '!seen[$0]++' | head -10 || true
      else
        tail -n +2 "$f" | head -20 || true
      fi
    done >&2
    echo "clang syntax check: ${#failed[@]} source(s) do not compile" >&2
    rm -rf "$logs"
    return 1
  fi
  rm -rf "$logs"
}
clang_check

echo "== release build"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps "$root" \
  2> >(grep -v "Location '.*' is ignored" >&2)
echo "== tests (release)"
"$py" -m pytest "$@"

configure() {  # build dir, extra cmake arguments
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja -DZELVORIN_NATIVE_TESTS=ON \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" "$@" >/dev/null
  cmake --build "$dir" >/dev/null
}

echo "== native tests (release)"
configure "$root/build/native" -DCMAKE_BUILD_TYPE=Release
"$root/build/native/tests/native/zelvorin_native_tests" --gtest_brief=1

echo "== sanitizer build"
asan_dir="$root/build/asan"
configure "$asan_dir" -DZELVORIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== native tests (sanitizer)"
"$asan_dir/tests/native/zelvorin_native_tests" --gtest_brief=1
echo "== fuzz corpus replay (sanitizer)"
for replay in "$asan_dir"/tests/fuzz/fuzz_*_replay; do
  name="$(basename "$replay")"; name="${name#fuzz_}"; name="${name%_replay}"
  "$replay" "$root/tests/fuzz/corpus/$name"
done
echo "== tests (sanitizer)"
# libstdc++ is preloaded too: the interpreter does not link it, and ASan
# must find its exception entry points when it starts.
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
PYTHONMALLOC=malloc \
PYTHONPATH="$asan_dir/python:$root/python" \
ZELVORIN_SANITIZED=1 \
  "$py" -m pytest "$@"
