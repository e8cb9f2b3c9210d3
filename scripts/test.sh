#!/usr/bin/env bash
# Install what is missing, build the module twice (release, and with
# AddressSanitizer + UndefinedBehaviorSanitizer), and run every test
# against each build. Extra arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
py="$root/.venv/bin/python"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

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
