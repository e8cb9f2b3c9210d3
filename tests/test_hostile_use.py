"""Hostile use of the file-taking entry points: a capture cut short while it
is read, texts that are not UTF-8 under a filter that needs the dict form,
paths that are not regular files or hold a NUL, and a full flow table. Each
ends in a clear exception or warning, never a dead or blocked interpreter."""
import os
import signal
import struct
import subprocess
import sys
import textwrap
import warnings

import pytest

import _zelvorin_native as zn
import zelvorin
from capture_bytes import epb, eth, idb, ipv4, pcap, shb, tcp, udp
from conftest import SANITIZED

C_MAC, S_MAC = bytes.fromhex("020000000001"), bytes.fromhex("020000000002")
C, S = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])


@pytest.fixture(scope="module")
def parser():
    return zn.NativeParser(zelvorin.PROTOCOLS_DIR)


def syn(sport, src=C, dst=S):
    return eth(S_MAC, C_MAC, 0x0800, ipv4(src, dst, 6, tcp(src, dst, sport, 80, 1000, 0, 0x02), 1))


def dns_query(name_labels, sport=5353):
    qname = b"".join(bytes([len(label)]) + label for label in name_labels) + b"\0"
    msg = struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0) + qname + struct.pack("!HH", 1, 1)
    return eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(C, S, sport, 53, msg), 1))


def write(path, frames, link_type=1):
    path.write_bytes(pcap([(1_700_000_000, i, f) for i, f in enumerate(frames)], link_type=link_type))
    return str(path)


# A capture cut short while it is mapped. Each scenario runs in a child
# interpreter, since the fault this guards against kills the process; the
# child has faulthandler on (as under pytest), so the reader's handler sits
# on top of another one.
SHRINK_PRELUDE = """
import os, signal, sys
import _zelvorin_native as zn, zelvorin
path, cut = sys.argv[1], int(sys.argv[2])
parser = zn.NativeParser(zelvorin.PROTOCOLS_DIR)
def read_on(records):
    n = 0
    try:
        for _ in records:
            n += 1
        print(n, "end of data")
    except RuntimeError as e:
        print(n, e)
"""
# Each reads one record, cuts the file, and reads on.
SHRINK_SCENARIOS = {
    "reader": """
        reader = zn.NativePcapReader(path)
        reader.open()
        next(reader)
        os.truncate(path, cut)
        read_on(reader)
        reader.close()
    """,
    "pipeline": """
        with zn.NativePipeline(path, parser, zn.NativeFilter("dns")) as p:
            next(p)
            os.truncate(path, cut)
            read_on(p)
    """,
}
# Cuts the file to argv[3] bytes as soon as process argv[1] has it mapped.
WATCHER = """
import os, sys, time
pid, path, size = sys.argv[1:]
print("ready", flush=True)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    with open(f"/proc/{pid}/maps") as maps:
        if path in maps.read():
            os.truncate(path, int(size))
            break
    time.sleep(0.0002)
"""
PAGE = os.sysconf("SC_PAGE_SIZE")


def run_child(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", code, *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=120)


def small_queries(n, first=0):
    return [dns_query([b"host%d" % i, b"example", b"com"], 1024 + i) for i in range(first, first + n)]


def layout(frames, fmt):
    """The capture's bytes and each record's (start, end) offsets in them."""
    if fmt == "pcap":
        head, records = pcap([])[:24], [pcap([(1_700_000_000, i, f)])[24:] for i, f in enumerate(frames)]
    else:
        head, records = shb() + idb(1), [epb(0, i, f) for i, f in enumerate(frames)]
    spans, pos = [], len(head)
    for r in records:
        spans.append((pos, pos + len(r)))
        pos += len(r)
    return head + b"".join(records), spans


def big_query(start, fmt, next_on_page):
    """A record of several pages at `start`; with next_on_page, sized so that
    the record after it starts on a page boundary."""
    q = dns_query([b"big", b"example", b"com"], 999)
    overhead = 16 if fmt == "pcap" else 32
    size = 4 * PAGE + (-(start + overhead) % PAGE if next_on_page else 0)
    return q + bytes(size - len(q))


def page_after(pos):
    return -(-pos // PAGE) * PAGE


# Where the file is cut: format, whether the record after the big one starts
# on a page, and the offset, picked from the spans of 20 small records, the
# big one (index 20) and 20 more.
CUTS = {
    "between records": ("pcap", False, lambda spans: spans[10][0]),
    "next header in a vanished page": ("pcap", True, lambda spans: spans[21][0]),
    "record data in vanished pages": ("pcap", False, lambda spans: page_after(spans[20][0]) + PAGE),
    "record data cut inside a page": ("pcap", False, lambda spans: page_after(spans[20][0]) + PAGE + PAGE // 2),
    "small record cut inside its page": ("pcap", False, lambda spans: spans[10][0] + 40),
    "pcapng, small block cut inside its page": ("pcapng", False, lambda spans: spans[10][0] + 40),
    "pcapng, between blocks": ("pcapng", False, lambda spans: spans[10][0]),
    "pcapng, block data in vanished pages": ("pcapng", False, lambda spans: page_after(spans[20][0]) + PAGE),
}


@pytest.mark.parametrize("cut_kind", sorted(CUTS))
@pytest.mark.parametrize("scenario", sorted(SHRINK_SCENARIOS))
def test_capture_that_shrinks_while_open_raises(tmp_path, scenario, cut_kind):
    fmt, next_on_page, at = CUTS[cut_kind]
    before = small_queries(20)
    big_start = layout(before + [b""], fmt)[1][20][0]
    frames = before + [big_query(big_start, fmt, next_on_page)] + small_queries(20, 20)
    data, spans = layout(frames, fmt)
    cut = at(spans)
    assert not next_on_page or cut % PAGE == 0
    path = tmp_path / ("shrinks." + fmt)
    path.write_bytes(data)
    run = run_child(SHRINK_PRELUDE + textwrap.dedent(SHRINK_SCENARIOS[scenario]), path, cut)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    # Every record wholly before the cut comes (one was read before it), and
    # none after.
    whole = sum(end <= cut for _, end in spans)
    assert run.stdout.splitlines() == [f"{whole - 1} Capture file shrank while open: {path}"]


def process_file_while_cut(path, cut, filter_code):
    """Runs process_file in a child while another process cuts the file to
    `cut` bytes as soon as it sees the capture mapped (process_file holds the
    interpreter for the whole file). Its lines: the error, then the flows and
    the packets stored."""
    code = SHRINK_PRELUDE + "WATCHER = " + repr(WATCHER) + textwrap.dedent(f"""
        import subprocess
        watch = subprocess.Popen([sys.executable, "-c", WATCHER, str(os.getpid()), path, str(cut)],
                                 stdout=subprocess.PIPE, text=True)
        watch.stdout.readline()
        m = zn.NativeFlowManager()
        try:
            zn.process_file(path, parser, {filter_code}, zn.ProcessConfig(), m)
        except RuntimeError as e:
            print(e)
        watch.wait()
        print(m.flow_count(), sum(f.metrics.packet_count for f in m.get_all_flows()))
    """)
    run = run_child(code, path, cut)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    return run.stdout.splitlines()


def test_process_file_on_a_capture_cut_while_it_runs(tmp_path):
    # Large records, whose frames are copied, make a cut during a decode likely.
    frames = [q + bytes(30000 if i % 8 == 0 else 100) for i, q in enumerate(small_queries(20000))]
    path = write(tmp_path / "shrinks.pcap", frames)
    error, stored = process_file_while_cut(path, os.path.getsize(path) * 3 // 4, 'zn.NativeFilter("dns")')
    assert error == "Capture file shrank while open: " + path
    assert int(stored.split()[0]) > 0  # the flows made before the cut stay


def test_process_file_stores_no_record_that_reads_into_a_cut(tmp_path):
    # Each UDP record spans pages that its decode never reaches; only the
    # copy of its frame does. The cut falls a page into one of them, so that
    # record is the first whose bytes vanish, and it must not be stored.
    frames = [eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(C, S, 1024 + i, 9999, bytes(3 * PAGE)), 1))
              for i in range(4000)]
    data, spans = layout(frames, "pcap")
    path = tmp_path / "udp.pcap"
    path.write_bytes(data)
    cut = page_after(spans[3000][0] + 200)
    assert process_file_while_cut(path, cut, "None") == ["Capture file shrank while open: " + str(path), "3000 3000"]


# A SIGBUS that is not a cut capture ends the process as it would without
# the reader's handler: by the default action, or through the handler that
# was there before (faulthandler's; under the sanitizers ASan's, which aborts).
FOREIGN_SIGBUS = {
    "sent by kill": "os.kill(os.getpid(), signal.SIGBUS)",
    "fault in another mapping": """
        import mmap
        with open(path + ".other", "wb") as f:
            f.write(bytes(3 * mmap.PAGESIZE))
        with open(path + ".other", "rb") as f:
            m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        os.truncate(path + ".other", 0)
        m[2 * mmap.PAGESIZE]
    """,
}


@pytest.mark.parametrize("faulthandler", [True, False])
@pytest.mark.parametrize("cause", sorted(FOREIGN_SIGBUS))
def test_foreign_sigbus_still_ends_the_process(tmp_path, cause, faulthandler):
    path = write(tmp_path / "open.pcap", small_queries(3))
    setup = "" if faulthandler else "import faulthandler\nfaulthandler.disable()\n"
    code = SHRINK_PRELUDE + setup + textwrap.dedent("""
        reader = zn.NativePcapReader(path)
        reader.open()  # installs the reader's handler
        next(reader)
        print("reading", flush=True)
    """) + textwrap.dedent(FOREIGN_SIGBUS[cause]) + "\nprint('survived')\n"
    run = run_child(code, path, 0)
    assert run.stdout.splitlines() == ["reading"], run.stderr[-2000:]
    assert ("Fatal Python error: Bus error" in run.stderr) == faulthandler, run.stderr[-2000:]
    assert run.returncode == (-signal.SIGABRT if SANITIZED else -signal.SIGBUS), run.stderr[-2000:]


def test_non_utf8_text_under_dict_form_filter(parser, tmp_path):
    bad = dns_query([b"caf\xe9", b"example"], 5000)  # Latin-1, not UTF-8
    frames = [dns_query([b"before"], 4000), bad, dns_query([b"after"], 6000), syn(40000)]
    path = write(tmp_path / "dns.pcap", frames)
    # Callers' forms keep strict UTF-8.
    with pytest.raises(UnicodeDecodeError):
        parser.parse_packet(bad, 1)

    m = zn.NativeFlowManager()
    stats = zn.process_file(path, parser, zn.NativeFilter("dns"), zn.ProcessConfig(), m)
    assert (stats.packets_processed, stats.packets_filtered, stats.flows_created) == (4, 1, 3)
    assert sorted(f.key.src_port for f in m.get_all_flows()) == [4000, 5000, 6000]

    # The pipeline's filter reads a form of its own; only the packet handed
    # out, whose DNS record holds the name, fails, and iteration goes on.
    with zn.NativePipeline(path, parser, zn.NativeFilter("dns")) as p:
        assert next(p).dns.queries == ["before"]
        with pytest.raises(UnicodeDecodeError):
            next(p)
        assert next(p).dns.queries == ["after"]
        assert list(p) == []
    with zn.NativePipeline(path, parser, zn.NativeFilter("tcp or http")) as p:
        assert [pkt.tcp.sport for pkt in p] == [40000]


@pytest.fixture
def alarm():
    """A blocking open is interrupted instead of hanging the run."""
    signal.signal(signal.SIGALRM, lambda *_: None)
    signal.alarm(5)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, signal.SIG_DFL)


def open_reader(path, parser):
    zn.NativePcapReader(path).open()


def enter_pipeline(path, parser):
    with zn.NativePipeline(path, parser):
        pass


def run_process_file(path, parser):
    zn.process_file(path, parser, None, zn.ProcessConfig(), zn.NativeFlowManager())


OPENERS = [open_reader, enter_pipeline, run_process_file]


@pytest.mark.parametrize("open_", OPENERS)
@pytest.mark.parametrize("kind", ["fifo", "directory", "device"])
def test_path_that_is_not_a_regular_file(parser, tmp_path, alarm, open_, kind):
    path = {"fifo": tmp_path / "fifo", "directory": tmp_path, "device": "/dev/null"}[kind]
    if kind == "fifo":
        os.mkfifo(path)
    with pytest.raises(RuntimeError, match="^Not a regular file: " + str(path) + "$"):
        open_(str(path), parser)


@pytest.mark.parametrize("open_", OPENERS)
def test_embedded_nul_in_capture_path(parser, tmp_path, open_):
    # The part before the NUL is a capture that must not be opened instead.
    write(tmp_path / "a", [syn(40000)])
    with pytest.raises(ValueError, match="^embedded null byte$"):
        open_(str(tmp_path / "a\x00.pcap"), parser)


def test_definition_paths_with_nul_or_fifo(parser, tmp_path):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        zn.NativeParser(zelvorin.PROTOCOLS_DIR + "\x00/elsewhere")
    link_types = os.path.join(zelvorin.PROTOCOLS_DIR, "link_types.yaml")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        parser.load_extra_file(link_types + "\x00.yml")
    os.mkfifo(tmp_path / "fifo.yaml")
    with pytest.raises(RuntimeError, match="^Not a regular file: "):
        parser.load_extra_file(str(tmp_path / "fifo.yaml"))


@pytest.mark.parametrize("max_flows, untracked", [(2, 3), (3, 1), (4, 0)])
def test_full_flow_table_warns_once(parser, tmp_path, max_flows, untracked):
    # Four connections; the packets of those beyond the table's room are lost.
    frames = [syn(40000), syn(40001), syn(40001), syn(40002), syn(40003), syn(40002)]
    path = write(tmp_path / "flows.pcap", frames)
    cfg = zn.NativeFlowManagerConfig()
    cfg.max_flows = max_flows
    config = zn.ProcessConfig()
    config.filter_retrans = False
    m = zn.NativeFlowManager(cfg)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        stats = zn.process_file(path, parser, None, config, m)
    assert (stats.packets_processed, stats.packets_filtered, stats.errors) == (6, 0, 0)
    assert stats.flows_created == min(max_flows, 4)
    assert sum(f.metrics.packet_count for f in m.get_all_flows()) == 6 - untracked
    if untracked == 0:
        assert caught == []
        return
    assert [w.category for w in caught] == [RuntimeWarning]
    text = str(caught[0].message)
    noun = "packet was" if untracked == 1 else "packets were"
    assert text == (f"process_file: {untracked} {noun} not tracked: the flow table was full "
                    f"(max_flows {max_flows} reached)")


def test_loopback_families_pass_the_raw_filter(parser, tmp_path):
    """A loopback capture of a big-endian writer, and Linux's AF_INET6,
    reach the flow table through a raw-capable filter."""
    tcp6 = bytes.fromhex("60000000001406402001" + "0db8" + "00" * 10 + "0001" + "2001" + "0db8" + "00" * 10 + "0002")
    tcp6 += struct.pack("!HHIIBBHHH", 40001, 443, 1, 0, 0x50, 0x02, 1024, 0, 0)
    frames = [struct.pack(">I", 2) + ipv4(C, S, 6, tcp(C, S, 40000, 443, 1, 0, 0x02), 1),
              struct.pack("<I", 10) + tcp6]
    for link_type in (0, 108):
        path = write(tmp_path / f"loop{link_type}.pcap", frames, link_type)
        m = zn.NativeFlowManager()
        stats = zn.process_file(path, parser, zn.NativeFilter("tcp"), zn.ProcessConfig(), m)
        assert (stats.packets_processed, stats.packets_filtered, stats.flows_created) == (2, 0, 2), link_type
