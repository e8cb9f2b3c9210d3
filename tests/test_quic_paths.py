"""The QUIC suites again with ZELVORIN_PORTABLE_CRYPTO=1, in a child process
(the module reads the variable once): the published vectors, the packets
sealed by `cryptography`, aioquic's clients and the captures must give the
same results on the portable code as on the path the CPU picked. And the
crypto sources build with clang as well as with gcc."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import REPO

SUITES = ["test_quic_functions.py", "test_quic_initial.py", "test_quic_captures.py"]


@pytest.mark.skipif(os.environ.get("ZELVORIN_PORTABLE_CRYPTO") == "1", reason="this run is the portable path")
def test_quic_suites_pass_on_the_portable_code():
    r = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *(str(REPO / "tests" / s) for s in SUITES)],
        env={**os.environ, "ZELVORIN_PORTABLE_CRYPTO": "1"}, cwd=REPO, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert " passed" in r.stdout.splitlines()[-1]


@pytest.mark.skipif(shutil.which("clang++") is None, reason="clang++ is not installed")
@pytest.mark.parametrize("defines", [[], ["-DZELVORIN_PORTABLE_CRYPTO_ONLY"]], ids=["cpu-paths", "portable-only"])
def test_crypto_sources_compile_with_clang(defines):
    """The fuzz build (scripts/fuzz.sh) compiles everything with clang, whose
    CPU-feature builtins know fewer names than gcc's. scripts/test.sh checks
    every source with clang as built by default; this also covers the build
    without the x86 paths."""
    sources = sorted(p for p in (REPO / "src" / "quic").glob("*.cpp") if not p.name.endswith("_py.cpp"))
    for source in sources:
        r = subprocess.run(["clang++", "-std=c++20", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", *defines,
                            f"-I{REPO / 'src'}", str(source)], capture_output=True, text=True)
        assert r.returncode == 0, f"{source.name}:\n{r.stderr[-2000:]}"
