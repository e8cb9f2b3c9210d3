"""Whole-file processing: calling conventions, counters, filters, retransmission
state across runs, QUIC short headers, and flows of real captures against an
independent grouping."""
import gc
import struct
import weakref

import pytest

import _zelvorin_native as zn
import zelvorin
from capture_bytes import eth, ipv4, pcap, tcp, udp
from conftest import REPO, shared_captures
from oracles import canonical_flow_key, capture_frames, flow_counts, quic_short_headers

SAMPLE = str(REPO / "examples" / "sample.pcap")
C_MAC, S_MAC = bytes.fromhex("020000000001"), bytes.fromhex("020000000002")
C, S = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
CP, SP = 40000, 80


@pytest.fixture(scope="module")
def parser():
    return zn.NativeParser(zelvorin.PROTOCOLS_DIR)


def write(tmp_path, frames, name="c.pcap"):
    path = tmp_path / name
    path.write_bytes(pcap([(1_700_000_000, i * 1000, f) for i, f in enumerate(frames)]))
    return str(path)


def c2s(seq, flags, payload=b"", options=b""):
    return eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 6, tcp(C, S, CP, SP, seq, 5001, flags, payload, options), 1))


def s2c(seq, flags, payload=b""):
    return eth(C_MAC, S_MAC, 0x0800, ipv4(S, C, 6, tcp(S, C, SP, CP, seq, 1101, flags, payload), 2))


DNS_QUERY = struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x07example\x03com\x00" + struct.pack("!HH", 1, 1)
TIMESTAMPS = b"\x01\x01\x08\x0a" + bytes(8)

# One TCP connection with a pure ACK, an ACK carrying options, a
# retransmission, a PSH+ACK without data and a reset; an ARP frame; a DNS query.
FRAMES = [
    eth(b"\xff" * 6, C_MAC, 0x0806, struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, C_MAC, C, bytes(6), S)),
    c2s(1000, 0x02),
    s2c(5000, 0x12),
    c2s(1001, 0x10),
    c2s(1001, 0x10, options=TIMESTAMPS),
    c2s(1001, 0x18, b"x" * 100),
    c2s(1001, 0x18, b"x" * 100),  # retransmission
    s2c(5001, 0x18),
    eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(C, S, 53000, 53, DNS_QUERY), 3)),
    s2c(5001, 0x14),
]


@pytest.fixture
def capture(tmp_path):
    return write(tmp_path, FRAMES)


@pytest.fixture
def profiling():
    zn.profiling_enable()
    yield
    zn.profiling_disable()
    zn.profiling_reset()


def stored(manager):
    return sum(f.packet_count for f in manager.get_all_flows())


# --- calling conventions ---------------------------------------------------------

def test_positional_and_keyword_calls_agree(parser, capture):
    m1, m2 = zn.NativeFlowManager(), zn.NativeFlowManager()
    s1 = zn.process_file(capture, parser, None, zn.ProcessConfig(), m1)
    s2 = zn.process_file(capture, parser, flow_manager=m2)
    assert isinstance(s1, zn.ProcessStats)
    as_tuple = lambda s: (s.packets_processed, s.packets_filtered, s.flows_created, s.errors)  # noqa: E731
    assert as_tuple(s1) == as_tuple(s2) == (len(FRAMES), 1, 2, 0)
    assert m1.export_all_flow_data() == m2.export_all_flow_data()
    with pytest.raises(TypeError):
        zn.process_file(capture, parser)


@pytest.mark.parametrize("which, value, message", [
    ("parser", None, "^$"),
    ("config", None, "^$"),
    ("flow_manager", None, "^$"),
    ("filter", "tcp", "^Unable to cast Python instance of type "),
    ("filter", 7, "^Unable to cast Python instance of type "),
])
def test_refused_arguments_before_the_file_is_opened(parser, tmp_path, which, value, message):
    args = {"parser": parser, "filter": None, "config": zn.ProcessConfig(),
            "flow_manager": zn.NativeFlowManager(), which: value}
    with pytest.raises(RuntimeError, match=message) as e:
        zn.process_file(str(tmp_path / "absent.pcap"), **args)
    assert type(e.value) is RuntimeError


@pytest.mark.parametrize("content", [None, b"not a capture file at all"])
def test_reader_errors_propagate(parser, tmp_path, content):
    path = tmp_path / "bad.pcap"
    if content is not None:
        path.write_bytes(content)
    manager = zn.NativeFlowManager()
    with pytest.raises(RuntimeError) as e:
        zn.process_file(str(path), parser, flow_manager=manager)
    if content is None:
        assert str(e.value) == f"Cannot open file: {path}"
    assert manager.total_flow_count() == 0


def test_stats_keep_parser_and_filter_alive(capture):
    parser, filt = zn.NativeParser(zelvorin.PROTOCOLS_DIR), zn.NativeFilter("tcp")
    refs = weakref.ref(parser), weakref.ref(filt)
    stats = zn.process_file(capture, parser, filt, flow_manager=zn.NativeFlowManager())
    del parser, filt
    gc.collect()
    assert all(r() is not None for r in refs)
    del stats
    gc.collect()
    assert all(r() is None for r in refs)


# --- counters, TCP drops and filters ------------------------------------------------

# (config changes, filter text or None, filtered, records decoded, flows, packets stored)
@pytest.mark.parametrize("changes, text, filtered, decoded, flows, kept", [
    ({}, None, 1, 10, 2, 8),  # the ARP frame only counts as processed
    ({"filter_retrans": False}, None, 0, 10, 2, 9),
    ({"filter_ack": True}, None, 2, 10, 2, 7),  # the ACK with options and PSH+ACK stay
    ({"filter_rst": True}, None, 2, 10, 2, 7),
    ({"filter_ack": True, "filter_rst": True, "filter_retrans": False}, None, 2, 10, 2, 7),
    ({}, "", 1, 10, 2, 8),  # an empty filter decides on raw bytes and keeps everything
    ({}, "tcp", 3, 8, 1, 7),  # raw: rejected records are not decoded
    ({}, "udp and port 53", 9, 1, 1, 1),
    ({}, "dns", 9, 1, 1, 1),  # dict form: a filter is never ignored
    ({}, "not dns", 2, 9, 1, 7),
])
def test_counters(parser, capture, profiling, changes, text, filtered, decoded, flows, kept):
    config = zn.ProcessConfig()
    for name, value in changes.items():
        setattr(config, name, value)
    filt = None if text is None else zn.NativeFilter(text)
    manager = zn.NativeFlowManager()
    stats = zn.process_file(capture, parser, filt, config, manager)
    assert (stats.packets_processed, stats.packets_filtered, stats.flows_created, stats.errors) == \
        (len(FRAMES), filtered, flows, 0)
    assert zn.profiling_get_stats()["total_packets"] == decoded
    assert stored(manager) == kept


def test_runs_over_one_manager_continue_its_flows(parser, tmp_path):
    manager = zn.NativeFlowManager()
    first = zn.process_file(SAMPLE, parser, flow_manager=manager)
    empty = zn.process_file(write(tmp_path, [], "empty.pcap"), parser, flow_manager=manager)
    assert (empty.packets_processed, empty.packets_filtered, empty.errors) == (0, 0, 0)
    assert empty.flows_created == first.flows_created == manager.total_flow_count() > 0

    # The second pass over the same file meets every data segment again.
    second = zn.process_file(SAMPLE, parser, flow_manager=manager)
    frames = capture_frames(SAMPLE)
    expected = flow_counts(frames + frames)
    retrans = sum(f["retrans"] for f in expected.values())
    assert retrans > 0
    assert first.packets_filtered + second.packets_filtered == retrans
    assert second.flows_created == first.flows_created
    for flow in manager.get_all_flows():
        k = flow.key
        want = expected[canonical_flow_key(k.src_ip, k.src_port, k.dst_ip, k.dst_port, k.protocol, k.vlan_id)]
        assert flow.metrics.retrans_count == want["retrans"]
        assert flow.packet_count == want["up"][0] + want["down"][0] - want["retrans"]


# --- real captures -------------------------------------------------------------------

# Where the independent grouping cannot follow the packet record.
NOT_COMPARABLE = {
    # The record keeps the inner IP header of the VXLAN frames under the
    # outer UDP ports.
    "vxlan.pcap",
    # dpkt does not look through MPLS label stacks.
    "MplsPackets.pcap",
    # IPv6 bytes under the IPv4 link type decode as a malformed IPv4 header.
    "LINKTYPE_IPV4_invalid.pcap",
}


def flows_of(manager):
    out = {}
    for f in manager.get_all_flows():
        k, m = f.key, f.metrics
        key = canonical_flow_key(k.src_ip, k.src_port, k.dst_ip, k.dst_port, k.protocol, k.vlan_id)
        assert key not in out
        out[key] = {"first": (k.src_ip, k.src_port), "up": [m.up_packet_count, m.up_byte_count],
                    "down": [m.down_packet_count, m.down_byte_count], "retrans": m.retrans_count}
    return out


@pytest.mark.parametrize("name, path", [(n, p) for n, p, _row in shared_captures() if n not in NOT_COMPARABLE])
def test_flows_agree_with_independent_grouping(parser, name, path):
    frames = capture_frames(path)
    expected = flow_counts(frames)

    keep_all = zn.ProcessConfig()
    keep_all.filter_retrans = False
    manager = zn.NativeFlowManager()
    stats = zn.process_file(str(path), parser, None, keep_all, manager)
    assert stats.packets_processed == len(frames)
    assert flows_of(manager) == expected

    # By default retransmissions are counted and dropped.
    manager = zn.NativeFlowManager()
    stats = zn.process_file(str(path), parser, flow_manager=manager)
    retrans = sum(f["retrans"] for f in expected.values())
    assert stats.packets_filtered == retrans
    assert stored(manager) == sum(f["up"][0] + f["down"][0] for f in expected.values()) - retrans

    # A raw filter keeps the TCP flows whole and nothing else.
    manager = zn.NativeFlowManager()
    zn.process_file(str(path), parser, zn.NativeFilter("tcp"), keep_all, manager)
    assert flows_of(manager) == {k: v for k, v in expected.items() if k[4] == 6}


@pytest.mark.parametrize("name, path", [(n, p) for n, p, row in shared_captures() if "quic" in row["protocols"].split(",")])
def test_quic_short_header_records(parser, name, path):
    expected = quic_short_headers(capture_frames(path))
    manager = zn.NativeFlowManager()
    zn.process_file(str(path), parser, flow_manager=manager)
    tagged = 0
    for flow in manager.get_all_flows():
        k = flow.key
        key = canonical_flow_key(k.src_ip, k.src_port, k.dst_ip, k.dst_port, k.protocol, k.vlan_id)
        got = []
        for p in flow.packets:
            q = p.quic  # None without a QUIC record
            short = q is not None and not q.is_long_header and q.packet_type_str == "1-RTT"
            got.append((int(q.spin_bit), q.dcid_len, q.dcid) if short else None)
        assert got == expected[key]
        assert flow.is_quic
        tagged += sum(t is not None for t in got)
    assert tagged > 0


def test_main_job_prints_one_line_per_flow(capsys):
    import importlib.util
    spec = importlib.util.spec_from_file_location("demo", REPO / "scripts" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    demo.main(SAMPLE)
    rows = capsys.readouterr().out.splitlines()[2:]
    expected = flow_counts(capture_frames(SAMPLE))
    assert len(rows) == len(expected)
    for key, flow in expected.items():
        ends = {f"{key[0]}:{key[1]}" if key[1] else key[0], f"{key[2]}:{key[3]}" if key[3] else key[2]}
        row = next(r for r in rows if set(r.split()[0::2][:2]) == ends)
        assert f"{flow['up'][0]}/{flow['down'][0]}" in row.split()
        assert f"{flow['up'][1]}/{flow['down'][1]}" in row.split()


def test_stored_packets_are_one_record_per_packet_behind_every_view(parser, capture):
    m = zn.NativeFlowManager()
    zn.process_file(capture, parser, flow_manager=m)
    tcp_flow = next(f for f in m.get_all_flows() if f.key.protocol == 6)
    first, again = tcp_flow.packets[2], tcp_flow.packets[2]
    assert first is again and first.tcp is again.tcp
    first.tcp.win = 12345
    assert tcp_flow.packets[2].tcp.win == 12345
    assert tcp_flow.seq_tcp_windows[2] != 12345  # the sequences were taken when the packet was added
    untouched = [(p.timestamp, p.tcp.seq, p.tcp.win, p.payload) for p in tcp_flow.packets]
    ip, hold = tcp_flow.packets[0].ip, weakref.ref(tcp_flow)
    del first, again, tcp_flow
    m.clear()
    del m
    gc.collect()
    assert hold() is not None  # the view keeps its flow, and the flow its storage
    assert ip.src == "10.0.0.1" and ip.dst == "10.0.0.2"
    assert [(p.timestamp, p.tcp.seq, p.tcp.win, p.payload) for p in hold().packets] == untouched


def test_aggregation_reads_what_python_changed_in_a_stored_packet(parser, capture):
    m = zn.NativeFlowManager()
    zn.process_file(capture, parser, flow_manager=m)
    before = [(a.has_dns, a.dns.queries, a.ext_protocol) for a in m.aggregate_all(parser)]
    assert [f.packets[0].packet_index for f in m.get_all_flows()] == [0, 0]  # every packet built, none changed
    assert [(a.has_dns, a.dns.queries, a.ext_protocol) for a in m.aggregate_all(parser)] == before
    dns_flow = next(i for i, f in enumerate(m.get_all_flows()) if f.key.protocol == 17)
    assert before[dns_flow][1] == ["example.com"]
    m.get_all_flows()[dns_flow].packets[0].dns.queries = ["changed.example"]
    after = m.aggregate_all(parser)
    assert after[dns_flow].dns.queries == ["changed.example"]
