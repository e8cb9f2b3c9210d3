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
from capture_bytes import eth, ipv4, pcap, tcp, udp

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
# interpreter, since the fault this guards against kills the process.
SHRINK_PRELUDE = """
import os, sys
import _zelvorin_native as zn, zelvorin
path = sys.argv[1]
size = os.path.getsize(path)
parser = zn.NativeParser(zelvorin.PROTOCOLS_DIR)
def shrink():
    os.truncate(path, size * 3 // 4)
WATCHER = '''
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
'''
"""
SHRINK_SCENARIOS = {
    "reader": """
        reader = zn.NativePcapReader(path)
        reader.open()
        next(reader)
        shrink()
        try:
            next(reader)
        except RuntimeError as e:
            print(e)
        reader.close()
    """,
    "pipeline": """
        with zn.NativePipeline(path, parser, zn.NativeFilter("dns")) as p:
            next(p)
            shrink()
            try:
                next(p)
            except RuntimeError as e:
                print(e)
    """,
    # process_file holds the interpreter for the whole file, so another
    # process cuts the file as soon as it sees the capture mapped.
    "process_file": """
        import subprocess
        watch = subprocess.Popen([sys.executable, "-c", WATCHER, str(os.getpid()), path, str(size * 3 // 4)],
                                 stdout=subprocess.PIPE, text=True)
        watch.stdout.readline()
        m = zn.NativeFlowManager()
        try:
            zn.process_file(path, parser, zn.NativeFilter("dns"), zn.ProcessConfig(), m)
        except RuntimeError as e:
            print(e)
        watch.wait()
        print(m.flow_count() > 0)
    """,
}


@pytest.mark.parametrize("scenario", sorted(SHRINK_SCENARIOS))
def test_capture_that_shrinks_while_open_raises(tmp_path, scenario):
    # Long enough that the part cut off lies well past anything read before
    # the cut.
    frames = [dns_query([b"host%d" % i, b"example", b"com"], 1024 + i % 4000) + bytes(100) for i in range(20000)]
    path = write(tmp_path / "shrinks.pcap", frames)
    code = SHRINK_PRELUDE + textwrap.dedent(SHRINK_SCENARIOS[scenario])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    lines = run.stdout.splitlines()
    assert lines[0] == "Capture file shrank while open: " + path
    if scenario == "process_file":
        assert lines[1] == "True"  # the flows made before the cut stay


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
