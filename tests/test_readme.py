"""The README's Python examples run as written and print what it shows, on a
sample capture that its script still writes byte for byte."""
import importlib.util
import re
import subprocess
import sys

import pytest

from conftest import REPO

FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)


def examples():
    """(code, shown output) of every python block; the output is the text
    block that follows it (None when the next block is something else)."""
    blocks = FENCE.findall((REPO / "README.md").read_text())
    out = []
    for i, (lang, body) in enumerate(blocks):
        if lang == "python":
            after = blocks[i + 1] if i + 1 < len(blocks) else ("", "")
            out.append((body, after[1] if after[0] == "text" else None))
    return out


EXAMPLES = examples()
assert EXAMPLES, "README.md has no python blocks"


@pytest.mark.parametrize("code, shown", EXAMPLES, ids=[f"example-{i + 1}" for i in range(len(EXAMPLES))])
def test_example_prints_what_the_readme_shows(code, shown):
    assert shown, "an example is followed by a text block with what it prints"
    # A fresh interpreter in the repository root, as a reader would run it;
    # it imports the installed module, not the test tree.
    run = subprocess.run([sys.executable, "-"], input=code, cwd=REPO, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # no warnings either
    assert run.stdout == shown


def test_shipped_sample_is_what_its_script_writes(tmp_path):
    spec = importlib.util.spec_from_file_location("make_sample", REPO / "scripts" / "make_sample.py")
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    script.main(tmp_path / "sample.pcap")
    assert (tmp_path / "sample.pcap").read_bytes() == (REPO / "examples" / "sample.pcap").read_bytes()
