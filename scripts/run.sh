#!/usr/bin/env bash
# The main job: build and install the module if needed, then run it on a
# capture file (the shipped sample when none is given).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
py="$root/.venv/bin/python"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps "$root" \
  2> >(grep -v "Location '.*' is ignored" >&2)
exec "$py" "$root/scripts/demo.py" "${1:-$root/examples/sample.pcap}"
