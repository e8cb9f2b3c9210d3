"""Every shared capture reads as an independent reader reads it."""
import pytest

from _zelvorin_native import NativePcapReader
from conftest import shared_captures
from oracles import capture_records

CAPTURES = shared_captures()


@pytest.mark.parametrize("name, path, row", CAPTURES, ids=[c[0] for c in CAPTURES])
def test_matches_oracle(name, path, row):
    ours = [(ts, caplen, wirelen, lt) for ts, data, caplen, wirelen, lt in NativePcapReader(str(path))]
    theirs = capture_records(path)
    assert len(ours) == len(theirs)
    for a, b in zip(ours, theirs):
        assert a[1:] == b[1:]
        assert a[0] == pytest.approx(b[0], abs=1e-6)


def test_simple_packet_blocks_are_skipped(shared):
    # test202 holds 8 packets, two of them in simple packet blocks, which the
    # reader does not read
    recs = list(NativePcapReader(str(shared / "captures" / "test202.pcapng")))
    assert len(recs) == 6
