#!/usr/bin/env bash
# Prepare a machine for building and testing: system packages, a Python 3.13
# virtual environment in .venv, and the Python packages the build and the
# tests need. Installs only what is missing, so a second run prints nothing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"

say() { printf 'setup: %s\n' "$*"; }

# System packages (Debian). clang checks that every native source compiles
# with it too (the test command) and builds the fuzz targets.
apt_pkgs=(libyaml-cpp-dev libgtest-dev nlohmann-json3-dev clang)
missing=()
for p in "${apt_pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# CPython 3.13: an existing venv, pyenv's newest 3.13.x, or the system's.
find_python() {
  local c
  if command -v pyenv >/dev/null 2>&1; then
    for c in $(ls -d "$(pyenv root)"/versions/3.13.* 2>/dev/null | sort -V -r); do
      [ -x "$c/bin/python3.13" ] && { echo "$c/bin/python3.13"; return; }
    done
  fi
  for c in "$HOME"/.pyenv/versions/3.13.*/bin/python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
    [ -x "$c" ] && { echo "$c"; return; }
  done
  command -v python3.13 || true
}

if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  py="$(find_python)"
  if [ -z "$py" ]; then
    echo "setup: no CPython 3.13 found (looked in pyenv, /usr/bin, /usr/local/bin, PATH)" >&2
    exit 1
  fi
  say "creating $venv with $py"
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi

# Python packages: build tools, runtime, and test-only oracles.
reqs="$root/scripts/requirements.txt"
if ! "$venv/bin/python" "$root/scripts/check_requirements.py" "$reqs"; then
  say "installing Python packages from scripts/requirements.txt"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$reqs"
fi
