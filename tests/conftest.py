import os
from pathlib import Path

import pytest

import _zelvorin_native

REPO = Path(__file__).resolve().parent.parent


def _shared_dir():
    for cand in (REPO.parent / "shared", Path("/work/shared")):
        if (cand / "captures" / "MANIFEST.tsv").is_file():
            return cand
    return None


SHARED = _shared_dir()
SANITIZED = os.environ.get("ZELVORIN_SANITIZED") == "1"


def pytest_report_header(config):
    return [
        f"_zelvorin_native: {_zelvorin_native.__file__}",
        f"shared data: {SHARED or 'absent (tests that need it are skipped)'}",
    ]


@pytest.fixture(scope="session")
def shared():
    if SHARED is None:
        pytest.skip("../shared is absent")
    return SHARED


def shared_captures():
    """(name, path, manifest row) for every capture listed in the manifest."""
    if SHARED is None:
        return []
    rows = (SHARED / "captures" / "MANIFEST.tsv").read_text().splitlines()
    header = rows[0].split("\t")
    out = []
    for line in rows[1:]:
        if not line.strip():
            continue
        row = dict(zip(header, line.split("\t")))
        out.append((row["file"], SHARED / "captures" / row["file"], row))
    return out
