"""Capture file reader: formats, byte orders, messages and end-of-data rules."""
import random

import pytest

from _zelvorin_native import NativePcapReader
from capture_bytes import epb, idb, option, pcap, shb, spb, block


def write(tmp_path, data, name="cap"):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


def records(path):
    return list(NativePcapReader(path))


# --- opening and its messages ------------------------------------------------

def test_never_opened(tmp_path):
    r = NativePcapReader(str(tmp_path / "missing"))
    assert r.link_type == 0
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        next(r)


@pytest.mark.parametrize("how", ["iter", "with", "open"])
def test_missing_file_fails_on_open(tmp_path, how):
    path = str(tmp_path / "missing.pcap")
    r = NativePcapReader(path)  # construction touches no file
    with pytest.raises(RuntimeError) as e:
        if how == "iter":
            iter(r)
        elif how == "with":
            with r:
                pass
        else:
            r.open()
    assert str(e.value) == "Cannot open file: " + path


@pytest.mark.parametrize(
    "data, message, stays_open",
    [
        (b"", "Empty file: ", False),
        (b"\xd4\xc3\xb2", "File too small: ", True),
        (b"\x01\x00\x00\x00" + b"\0" * 30, "Unknown file format (magic=1): ", True),
        (b"\xd4\xc3\xb2\xa1" + b"\0" * 16, "Invalid pcap header: ", True),
        (b"\x4d\x3c\xb2\xa1" + b"\0" * 16, "Invalid pcap-ns header: ", True),
        (b"\x0a\x0d\x0d\x0a\x1c\0\0\0", "Invalid pcapng header: ", True),
        (b"\x0a\x0d\x0d\x0a\x1c\0\0\0\x11\x22\x33\x44", "Invalid pcapng header: ", True),
        # section header followed directly by a packet block
        (shb() + epb(0, 1, b"abcd"), "Invalid pcapng header: ", True),
        # interface block shorter than its minimum
        (shb() + b"\x01\0\0\0\x10\0\0\0" + b"\0" * 8, "Invalid pcapng header: ", True),
    ],
)
def test_open_failures(tmp_path, data, message, stays_open):
    path = write(tmp_path, data)
    r = NativePcapReader(path)
    with pytest.raises(RuntimeError) as e:
        r.open()
    assert str(e.value) == message + path
    if stays_open:
        # A failure after mapping leaves the reader open: open() is then a
        # no-op and reading goes on from where the failed open stopped.
        r.open()
        for rec in r:
            assert len(rec[1]) == rec[2]
        r.close()
    else:
        with pytest.raises(RuntimeError, match="^Reader not opened$"):
            next(r)


def test_truncated_leading_interface_is_unexpected_eof(tmp_path):
    # The block claims 20 bytes but the file ends inside its first 16.
    data = shb() + b"\x01\0\0\0\x14\0\0\0\x01\0\0\0"
    r = NativePcapReader(write(tmp_path, data))
    with pytest.raises(RuntimeError) as e:
        r.open()
    assert str(e.value) == "Unexpected EOF"


# --- classic pcap -------------------------------------------------------------

def test_header_only_and_large_link_type(tmp_path):
    r = NativePcapReader(write(tmp_path, pcap([], link_type=70000)))
    assert list(r) == []
    assert r.link_type == 70000


@pytest.mark.parametrize("nano, expected", [(True, 10.5), (False, 510.0)])
def test_fraction_units(tmp_path, nano, expected):
    (rec,) = records(write(tmp_path, pcap([(10, 500000000, b"x")], nano=nano)))
    assert rec[0] == expected


def test_big_endian_twin_and_tuple_shape(tmp_path):
    recs = [(1, 2, b"\x01\x02\x03", 60), (3, 999999, b"", 0), (2**32 - 1, 7, bytes(range(256)))]
    le = records(write(tmp_path, pcap(recs, link_type=113), "le"))
    be = records(write(tmp_path, pcap(recs, link_type=113, big=True), "be"))
    assert le == be
    assert le[0] == (1 + 2e-6, b"\x01\x02\x03", 3, 60, 113)
    assert [type(v) for v in le[0]] == [float, bytes, int, int, int]
    assert le[2][0] == pytest.approx(4294967295.000007)


def test_truncated_last_record_is_not_returned(tmp_path):
    data = pcap([(1, 0, b"abcd"), (2, 0, b"efgh")])[:-1]
    r = NativePcapReader(write(tmp_path, data))
    assert [rec[1] for rec in r] == [b"abcd"]


# --- pcapng -------------------------------------------------------------------

def test_interfaces_and_ids(tmp_path):
    data = (shb() + idb(1) + idb(113)
            + epb(0, 1, b"a") + epb(1, 2, b"b") + epb(7, 3, b"c")
            + idb(101) + epb(2, 4, b"d"))
    r = NativePcapReader(write(tmp_path, data))
    got = [(rec[1], rec[4]) for rec in r]
    assert got == [(b"a", 1), (b"b", 113), (b"c", 1), (b"d", 101)]
    assert r.link_type == 1


def test_blocks_that_are_skipped_or_end_the_data(tmp_path):
    truncated_epb = epb(0, 5, b"abcd", caplen=4000)  # caplen runs past the file
    data = (shb() + idb(1) + epb(0, 1, b"one") + spb(b"simple") + block(5, b"stats")
            + truncated_epb + epb(0, 2, b"two")
            + b"\x06\0\0\0\x08\0\0\0" + epb(0, 3, b"after bad block"))
    assert [rec[1] for rec in records(write(tmp_path, data))] == [b"one", b"two"]


def test_epb_lengths(tmp_path):
    # wire length is reported as recorded; a captured length beyond the block
    # body still returns bytes inside the file
    data = shb() + idb(1) + epb(0, 0, b"abcdefgh", wirelen=1500)
    (rec,) = records(write(tmp_path, data))
    assert rec[1:4] == (b"abcdefgh", 8, 1500)


@pytest.mark.parametrize(
    "tsresol, ts, expected",
    [
        (None, 250, 0.00025),            # microseconds by default
        (6, 1_500_000, 1.5),
        (9, 1_700_000_000_123_456_789, 1_700_000_000.1234567),  # nanoseconds
        (3, 1234, 1.234),
        (0x80 | 10, 3 * 1024 + 512, 3.5),  # power of two
    ],
)
def test_timestamp_resolution(tmp_path, tsresol, ts, expected):
    data = shb() + idb(1, tsresol=tsresol) + epb(0, ts, b"p")
    (rec,) = records(write(tmp_path, data))
    assert rec[0] == pytest.approx(expected, rel=1e-15)


def test_resolution_is_per_interface(tmp_path):
    data = shb() + idb(1, tsresol=9) + idb(1) + epb(0, 2_000_000_000, b"a") + epb(1, 2_000_000, b"b")
    assert [rec[0] for rec in records(write(tmp_path, data))] == [2.0, 2.0]


def test_sections_of_both_byte_orders(tmp_path):
    data = (shb() + idb(1) + epb(0, 1_000_000, b"le")
            + shb(big=True) + idb(113, big=True, tsresol=9) + idb(101, big=True)
            + epb(0, 3_000_000_000, b"be0", big=True) + epb(1, 4_000_000, b"be1", big=True)
            + shb() + idb(228) + epb(0, 5_000_000, b"le again") + epb(1, 6_000_000, b"unknown id"))
    r = NativePcapReader(write(tmp_path, data))
    got = [(rec[0], rec[1], rec[4]) for rec in r]
    assert got == [(1.0, b"le", 1), (3.0, b"be0", 113), (4.0, b"be1", 101),
                   (5.0, b"le again", 228), (6.0, b"unknown id", 1)]
    assert r.link_type == 1


def test_later_section_with_bad_magic_ends_the_data(tmp_path):
    bad = bytearray(shb())
    bad[8:12] = b"\0\0\0\0"
    data = shb() + idb(1) + epb(0, 1, b"a") + bytes(bad) + idb(1) + epb(0, 2, b"b")
    assert [rec[1] for rec in records(write(tmp_path, data))] == [b"a"]


def test_big_endian_pcapng_options(tmp_path):
    data = shb(big=True) + idb(1, big=True, tsresol=9) + epb(0, 1_250_000_000, b"x", big=True)
    (rec,) = records(write(tmp_path, data))
    assert rec == (1.25, b"x", 1, 1, 1)


# --- life cycle and the Python surface ----------------------------------------

def test_iteration_life_cycle(tmp_path):
    r = NativePcapReader(write(tmp_path, pcap([(1, 0, b"a"), (2, 0, b"b")], link_type=101)))
    assert r.link_type == 0
    assert iter(r) is r
    assert r.__enter__() is r
    first = list(r)
    assert [x[1] for x in first] == [b"a", b"b"]
    assert list(r) == []  # still open at the end of the file
    r.close()
    r.close()
    assert r.link_type == 101
    assert list(r) == first  # a fresh pass
    r.close()
    r.open()
    assert next(r) == first[0]


def test_with_statement_closes_even_on_error(tmp_path):
    r = NativePcapReader(write(tmp_path, pcap([(1, 0, b"a")])))
    with pytest.raises(ZeroDivisionError):
        with r as same:
            assert same is r
            next(r)
            1 / 0
    with pytest.raises(RuntimeError, match="Reader not opened"):
        next(r)
    assert r.__exit__(None, None, None) is None


def test_records_outlive_close(tmp_path):
    r = NativePcapReader(write(tmp_path, pcap([(1, 0, b"payload")])))
    recs = list(r)
    r.close()
    del r
    assert recs[0][1] == b"payload"


def test_no_dynamic_attributes(tmp_path):
    r = NativePcapReader(str(tmp_path / "x"))
    with pytest.raises(AttributeError):
        r.something = 1
    with pytest.raises(AttributeError):
        r.link_type = 5


# --- damaged input ------------------------------------------------------------

def _sample_files():
    pkts = [(i, i * 7, bytes(range(i * 3 % 256)) * 2) for i in range(1, 9)]
    yield pcap(pkts)
    yield pcap(pkts, nano=True, big=True)
    yield (shb() + idb(1, tsresol=9) + idb(113) + epb(0, 10, b"abc") + spb(b"zz")
           + epb(1, 11, b"defgh") + shb(big=True) + idb(1, big=True) + epb(0, 12, b"ij", big=True))


def _read_all(path):
    """Records of a file; [] when it does not open. A reader whose open failed
    after mapping is still read through, to check that reading stays safe."""
    r = NativePcapReader(path)
    try:
        r.open()
    except RuntimeError as e:
        if not str(e).startswith("Empty file"):
            for rec in r:
                assert len(rec[1]) == rec[2]
        r.close()
        return []
    out = list(r)
    r.close()
    return out


def test_every_truncation_ends_cleanly(tmp_path):
    for k, data in enumerate(_sample_files()):
        full = _read_all(write(tmp_path, data, f"full{k}"))
        for cut in range(len(data)):
            got = _read_all(write(tmp_path, data[:cut], f"cut{k}"))
            # a cut file yields a prefix of the records, never garbage
            assert len(got) <= len(full)
            for a, b in zip(got, full):
                assert a[1] == b[1][: len(a[1])]


def test_garbage_never_crashes(tmp_path):
    rng = random.Random(1234)
    for k, data in enumerate(_sample_files()):
        for trial in range(150):
            buf = bytearray(data)
            for _ in range(rng.randint(1, 8)):
                pos = rng.randrange(len(buf))
                buf[pos] = rng.randrange(256)
            for rec in _read_all(write(tmp_path, bytes(buf), f"g{k}")):
                assert len(rec[1]) == rec[2]
