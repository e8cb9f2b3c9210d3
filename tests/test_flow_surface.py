"""Python surface of the flow classes: defaults, attribute kinds, views."""
import pytest

import _zelvorin_native as zn
from flow_packets import packet

DEFAULTS = {
    "ProcessConfig": {"filter_ack": False, "filter_rst": False, "filter_retrans": True,
                      "app_layer_mode": 0, "save_raw_bytes": False},
    "ProcessStats": {"packets_processed": 0, "packets_filtered": 0, "flows_created": 0,
                     "errors": 0},
    "NativeFlowManagerConfig": {"udp_timeout": 0.0, "tcp_cleanup_timeout": 300.0,
                                "max_flows": 100000},
    "NativeFlowKey": {"src_ip": "", "dst_ip": "", "src_port": 0, "dst_port": 0, "protocol": 0,
                      "vlan_id": 0},
    "NativeFlowMetrics": {name: 0 for name in [
        "packet_count", "byte_count", "up_packet_count", "up_byte_count", "down_packet_count",
        "down_byte_count", "syn_count", "fin_count", "rst_count", "ack_count", "psh_count",
        "urg_count", "retrans_count", "out_of_order_count", "min_window", "max_window",
        "sum_window"]},
    "NativeArrayStats": {**{name: 0.0 for name in [
        "mean", "std_val", "var", "lo", "hi", "median", "total", "up_mean", "up_std", "up_lo",
        "up_hi", "up_total", "dn_mean", "dn_std", "dn_lo", "dn_hi", "dn_total"]},
        "n": 0, "n_up": 0, "n_dn": 0},
    "NativeFlowFeatures": {"has_packet_lengths": False, "has_ip_lengths": False,
                           "has_trans_lengths": False, "has_app_lengths": False,
                           "has_iats": False, "has_payload_bytes": False,
                           "has_tcp_flags": False, "has_tcp_window": False, "iat_values": [],
                           "duration": 0.0, "packet_count": 0, "total_bytes": 0},
    "NativeFlow": {"start_time": 0.0, "end_time": 0.0, "is_quic": False, "quic_dcid_len": 0,
                   "packets": [], "packet_count": 0, "duration": 0.0,
                   **{f"seq_{s}": [] for s in [
                       "packet_lengths", "ip_lengths", "trans_lengths", "app_lengths",
                       "timestamps", "payload_bytes", "tcp_flags", "tcp_windows"]}},
}

READ_ONLY = {
    "ProcessStats": list(DEFAULTS["ProcessStats"]),
    "NativeArrayStats": list(DEFAULTS["NativeArrayStats"]),
    "NativeFlowFeatures": list(DEFAULTS["NativeFlowFeatures"]) + ["packet_lengths", "iats"],
    "NativeFlow": ["is_quic", "quic_dcid_len", "packets", "packet_count", "duration",
                   "seq_packet_lengths", "seq_tcp_windows"],
}


@pytest.mark.parametrize("cls", sorted(DEFAULTS))
def test_defaults_and_types(cls):
    obj = getattr(zn, cls)()
    for name, value in DEFAULTS[cls].items():
        got = getattr(obj, name)
        assert got == value and type(got) is type(value), name
    with pytest.raises(AttributeError):
        obj.no_such_attribute = 1


@pytest.mark.parametrize("cls, name", [(c, n) for c, names in READ_ONLY.items() for n in names])
def test_read_only(cls, name):
    obj = getattr(zn, cls)()
    with pytest.raises(AttributeError):
        setattr(obj, name, getattr(obj, name))


@pytest.mark.parametrize("name, good, bad", [
    ("src_port", [0, 65535], [65536, -1, 80.0]),
    ("dst_port", [1, 65535], [70000, "80"]),
    ("protocol", [0, 255], [256, -1]),
    ("vlan_id", [4095, 65535], [65536]),
])
def test_key_number_ranges(name, good, bad):
    key = zn.NativeFlowKey()
    for v in good:
        setattr(key, name, v)
        assert getattr(key, name) == v
    for v in bad:
        with pytest.raises(TypeError):
            setattr(key, name, v)
        assert getattr(key, name) == good[-1]


@pytest.mark.parametrize("cls, name, value, bad", [
    ("NativeFlowMetrics", "byte_count", 2**63 - 1, [2**63, 1.5]),
    ("NativeFlowManagerConfig", "max_flows", -(2**63), [2**63, 3.0]),
    ("NativeFlowManagerConfig", "udp_timeout", 7, ["7"]),
    ("ProcessConfig", "app_layer_mode", -(2**31), [2**31, 1.0]),
])
def test_number_attribute_conversions(cls, name, value, bad):
    obj = getattr(zn, cls)()
    setattr(obj, name, value)
    assert getattr(obj, name) == value
    for v in bad:
        with pytest.raises(TypeError):
            setattr(obj, name, v)
        assert getattr(obj, name) == value


def test_key_texts_and_direction():
    key = zn.NativeFlowKey()
    key.src_ip, key.dst_ip = "10.0.0.1", b"10.0.0.2"
    key.src_port, key.dst_port = 1234, 80
    assert key.dst_ip == "10.0.0.2"
    assert key.direction("10.0.0.1", 1234) == 1
    assert key.direction("10.0.0.2", 80) == -1
    assert key.direction("10.0.0.1", 80) == -1
    assert key.direction(pkt_src_ip="10.0.0.1", pkt_src_port=1234) == 1
    with pytest.raises(TypeError):
        key.direction("10.0.0.1", 65536)
    key.src_ip = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        key.src_ip


def test_record_attributes_are_views_and_assignment_copies():
    cfg = zn.ProcessConfig()
    view = cfg.flow_config
    assert cfg.flow_config is view
    view.udp_timeout = 5.0
    assert cfg.flow_config.udp_timeout == 5.0
    del cfg
    assert view.udp_timeout == 5.0  # the view keeps its owner alive

    flow = zn.NativeFlow()
    key = zn.NativeFlowKey()
    key.src_ip = "192.0.2.1"
    flow.key = key
    key.src_ip = "192.0.2.99"
    assert flow.key.src_ip == "192.0.2.1"
    flow.metrics.syn_count = 3
    assert flow.metrics.syn_count == 3
    with pytest.raises(RuntimeError):
        flow.key = None
    with pytest.raises(TypeError):
        flow.metrics = key

    features = zn.NativeFlowFeatures()
    assert features.tcp_window is features.tcp_window
    assert isinstance(features.iats, zn.NativeArrayStats)


def test_flow_duration_property_is_not_clamped():
    flow = zn.NativeFlow()
    flow.start_time, flow.end_time = 10.0, 4.0
    assert flow.duration == -6.0
    assert flow.compute_features().duration == 0.0
    assert flow.compute_features_dict()["duration"] == 0.0


def test_empty_flow_features_dict():
    assert zn.NativeFlow().compute_features_dict() == {
        "packet_count": 0, "total_bytes": 0, "up_down_pkt_ratio": 0.0,
        "up_down_byte_ratio": 0.0, "duration": 0.0}
    assert zn.NativeFlow().is_tcp_closed()


def test_manager_constructors_and_empty_results():
    cfg = zn.NativeFlowManagerConfig()
    for m in [zn.NativeFlowManager(), zn.NativeFlowManager(cfg), zn.NativeFlowManager(config=cfg)]:
        assert m.flow_count() == 0 and m.total_flow_count() == 0
        assert m.get_all_flows() == []
        assert m.export_all_flow_data() == []
        assert m.compute_all_features_dicts() == []
        m.clear()
    with pytest.raises(RuntimeError):
        zn.NativeFlowManager(None)


def test_aggregated_flow_info_has_no_constructor():
    with pytest.raises(TypeError, match=r"^_zelvorin_native\.AggregatedFlowInfo: No constructor defined!$"):
        zn.AggregatedFlowInfo()


SEQUENCES = {"packet_lengths": "int", "ip_lengths": "int", "trans_lengths": "int",
             "app_lengths": "int", "timestamps": "float", "payload_bytes": "int",
             "tcp_flags": "int", "tcp_windows": "int"}


def test_sequence_getters_name_self_and_give_new_lists():
    client, server = ("10.0.0.1", 1234), ("10.0.0.2", 80)
    flow = zn.NativeFlow()
    key = zn.NativeFlowKey()
    (key.src_ip, key.src_port), (key.dst_ip, key.dst_port) = client, server
    flow.key = key
    flow.add_packet(packet(client, server, ts=1.0, wirelen=60, flags=0x02, win=100))
    flow.add_packet(packet(server, client, ts=2.5, wirelen=70, flags=0x12, win=200, payload=b"abcdefgh"))
    flow.add_packet(packet(client, server, "udp", ts=4.0, wirelen=50))  # not in the TCP sequences
    want = {"packet_lengths": [60, -70, 50], "ip_lengths": [46, -56, 36],
            "trans_lengths": [20, -28, 8], "app_lengths": [0, -8, 0],
            "timestamps": [1.0, 2.5, 4.0], "payload_bytes": [0, -8, 0],
            "tcp_flags": [0x02, 0x12], "tcp_windows": [100, 200]}
    for name, kind in SEQUENCES.items():
        attr = f"seq_{name}"
        doc = getattr(zn.NativeFlow, attr).fget.__doc__
        assert doc.startswith(f"(self: _zelvorin_native.NativeFlow) -> list[{kind}]"), (attr, doc)
        assert "arg0" not in doc, attr
        got = getattr(flow, attr)
        assert type(got) is list and got == want[name], attr
        assert all(type(v) is type(want[name][0]) for v in got), attr
        got.append(got[0])  # a copy: the flow's sequence is not changed through it
        assert getattr(flow, attr) == want[name] and getattr(flow, attr) is not got, attr
