"""Flows from Python: the table, flow views and their lifetimes, features."""
import gc
import weakref

import pytest

import _zelvorin_native as zn
from flow_packets import A, B, packet


def feed(manager, *pkts):
    flows = []
    for p in pkts:
        f = manager.get_or_create(p)
        f.add_packet(p)
        flows.append(f)
    return flows


def test_get_or_create_identity_and_orientation():
    m = zn.NativeFlowManager()
    assert m.get_or_create(zn.NativeParsedPacket()) is None
    first = m.get_or_create(packet(A, B))
    assert m.get_or_create(packet(B, A)) is first
    assert m.get_or_create(packet(A, B)) is first
    assert (first.key.src_ip, first.key.src_port, first.key.dst_ip, first.key.dst_port,
            first.key.protocol) == ("10.0.0.2", 80, "10.0.0.10", 5000, 6)
    assert m.get_all_flows() == [first] and m.get_all_flows()[0] is first
    assert m.get_or_create(packet(A, B, l4="udp")) is not first
    assert m.flow_count() == 2
    with pytest.raises(RuntimeError):
        m.get_or_create(None)
    with pytest.raises(RuntimeError):
        first.add_packet(None)


def test_flow_views_keep_the_manager_alive():
    m = zn.NativeFlowManager()
    flow = m.get_or_create(packet())
    listed = m.get_all_flows()[0]
    alive = weakref.ref(m)
    del m
    gc.collect()
    assert alive() is not None
    assert listed is flow
    del flow, listed
    gc.collect()
    assert alive() is None


def test_udp_split_completed_flows_first():
    cfg = zn.NativeFlowManagerConfig()
    cfg.udp_timeout = 30.0
    m = zn.NativeFlowManager(cfg)
    cfg.udp_timeout = 0.0  # the manager holds its own copy
    times = [0.0, 10.0, 41.0]
    flows = feed(m, *[packet(l4="udp", ts=t) for t in times])
    assert flows[0] is flows[1] and flows[2] is not flows[0]
    assert (m.flow_count(), m.total_flow_count()) == (1, 2)
    assert m.get_all_flows() == [flows[0], flows[2]]
    assert [f.seq_timestamps for f in m.get_all_flows()] == [[0.0, 10.0], [41.0]]


def test_add_packet_stores_a_copy():
    flow = zn.NativeFlow()
    pkt = packet()
    pkt.packet_index = -1
    pkt.is_client_to_server = False
    flow.add_packet(pkt)
    assert flow.packets[0].packet_index == 0
    assert flow.packets[0].is_client_to_server is False  # empty key: direction -1
    assert pkt.packet_index == -1
    assert flow.packet_count == 1
    stored = flow.packets[0]
    stored.wirelen = 9999  # a view writes through to the stored packet
    assert flow.packets[0].wirelen == 9999 and pkt.wirelen == 60


def test_directions_counters_and_tcp_state():
    m = zn.NativeFlowManager()
    syn = packet(A, B, flags=0x02, wirelen=74)
    synack = packet(B, A, flags=0x12, wirelen=74)
    data = packet(A, B, flags=0x18, wirelen=160, payload=b"x" * 86)
    flow, *_ = feed(m, syn, synack, data)
    assert flow.seq_packet_lengths == [74, -74, 160]
    assert flow.seq_payload_bytes == [0, 0, 86]
    assert [p.is_client_to_server for p in flow.packets] == [True, False, True]
    assert (flow.metrics.up_packet_count, flow.metrics.down_packet_count) == (2, 1)
    assert (flow.metrics.syn_count, flow.metrics.psh_count) == (2, 1)
    flow.update_tcp_state(syn, 1)
    flow.update_tcp_state(synack, -1)
    assert not flow.is_tcp_closed()
    with pytest.raises(TypeError):
        flow.update_tcp_state(syn, 2**31)


def test_packet_views_survive_later_additions():
    flow = zn.NativeFlow()
    flow.add_packet(packet(ts=1.0))
    views = flow.packets
    ip = views[0].ip
    for i in range(2000):  # enough growth to move any vector-held storage
        flow.add_packet(packet(ts=float(i)))
    assert views[0].timestamp == 1.0 and views[0].packet_index == 0
    assert ip.src == "10.0.0.2"
    assert len(flow.packets) == 2001


def test_flows_and_packets_survive_clear_and_manager_deletion():
    m = zn.NativeFlowManager()
    tcp, udp = feed(m, packet(ts=5.0, wirelen=100), packet(l4="udp", ts=6.0))
    pkt_view = tcp.packets[0]
    key_view = udp.key
    m.clear()
    assert m.flow_count() == 0 and m.get_all_flows() == []
    # The detached flows are whole and usable.
    assert tcp.packet_count == 1 and tcp.seq_packet_lengths == [100]
    assert tcp.compute_features_dict()["total_bytes"] == 100
    assert pkt_view.timestamp == 5.0 and pkt_view.tcp.win == 1000
    assert key_view.protocol == 17
    tcp.add_packet(packet(B, A, ts=7.0))
    assert tcp.seq_packet_lengths == [100, -60]

    fresh = m.get_or_create(packet(ts=8.0))
    assert fresh is not tcp and fresh.start_time == 8.0
    del m, fresh, tcp, udp
    gc.collect()
    assert pkt_view.timestamp == 5.0 and pkt_view.ip.dst == "10.0.0.10"
    assert key_view.src_ip == "10.0.0.2"


def test_export_all_flow_data():
    m = zn.NativeFlowManager()
    feed(m, packet(A, B, flags=0x02, ts=1.0, win=500), packet(B, A, flags=0x12, ts=1.5, win=0),
         packet(("fe80::1", 53), ("fe80::2", 1053), l4="udp", ts=2.0, ipv6=True))
    rows = m.export_all_flow_data()
    flows = m.get_all_flows()
    assert len(rows) == len(flows) == 2
    for row, f in zip(rows, flows):
        k, mt = f.key, f.metrics
        assert len(row) == 27
        assert row[:8] == (k.src_ip, k.dst_ip, k.src_port, k.dst_port, k.protocol, k.vlan_id,
                           f.start_time, f.end_time)
        assert row[8:25] == (mt.packet_count, mt.byte_count, mt.up_packet_count,
                             mt.up_byte_count, mt.down_packet_count, mt.down_byte_count,
                             mt.syn_count, mt.fin_count, mt.rst_count, mt.ack_count,
                             mt.psh_count, mt.urg_count, mt.retrans_count,
                             mt.out_of_order_count, mt.min_window, mt.max_window, mt.sum_window)
        assert row[25] is False and row[26] == 0
    tcp_row = next(r for r in rows if r[4] == 6)
    assert tcp_row[:2] == ("10.0.0.2", "10.0.0.10")  # first packet's orientation
    assert tcp_row[22:25] == (0, 500, 500)  # a zero window resets min to "not set"
    flows[0].key.src_ip = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        m.export_all_flow_data()


TCP_KEYS = ["packet_lengths", "ip_lengths", "trans_lengths", "app_lengths", "iats",
            "payload_bytes", "tcp_flags", "tcp_window", "packet_count", "total_bytes",
            "up_down_pkt_ratio", "up_down_byte_ratio", "duration"]


@pytest.mark.parametrize("pkts, keys, spot", [
    ([packet(ts=1.0), packet(ts=3.0), packet(ts=2.0)], TCP_KEYS,
     {"duration": 3.0, "packet_count": 3, "total_bytes": 180, "up_down_pkt_ratio": 0.0,
      "up_down_byte_ratio": 0.0}),
    ([packet(l4="udp", ts=1.0), packet(B, A, l4="udp", ts=2.0, wirelen=90),
      packet(B, A, l4="udp", ts=4.0, wirelen=30)],
     [k for k in TCP_KEYS if k not in ("tcp_flags", "tcp_window")],
     {"duration": 3.0, "up_down_pkt_ratio": 0.5, "up_down_byte_ratio": 0.5}),
    ([packet(l4=None, ts=7.0)],
     [k for k in TCP_KEYS if k not in ("tcp_flags", "tcp_window", "iats")],
     {"duration": 0.0, "packet_count": 1, "total_bytes": 60}),
])
def test_features_dict_keys_and_values(pkts, keys, spot):
    m = zn.NativeFlowManager()
    flow = feed(m, *pkts)[0]
    d = flow.compute_features_dict()
    assert list(d) == keys
    for k, v in spot.items():
        assert d[k] == pytest.approx(v) and type(d[k]) is type(v), k
    assert d["packet_lengths"] == zn.compute_array_stats(flow.seq_packet_lengths)
    assert m.compute_all_features_dicts() == [d]
    feats = flow.compute_features()
    assert feats.packet_lengths.n == len(pkts)
    assert feats.iat_values == [b - a for a, b in zip(flow.seq_timestamps, flow.seq_timestamps[1:])]
    flow.add_packet(packet(ts=100.0))
    assert feats.packet_lengths.n == len(pkts)  # a snapshot


def test_features_record_duration_differs_from_dict_when_time_goes_back():
    flow = zn.NativeFlow()
    for t in (1.0, 3.0, 2.0):
        flow.add_packet(packet(ts=t))
    flow.start_time = 1.0
    f = flow.compute_features()
    assert f.iat_values == [2.0, -1.0]
    assert f.duration == 2.0
    assert flow.compute_features_dict()["duration"] == 3.0
