"""Profiling counters: switches, reset, the stats dict and what moves."""
import pytest

import _zelvorin_native as z
from yaml_defs import PROBE_LINK, probe_parser

PRIMITIVES = ["fixed", "bitfield", "computed", "length_prefixed", "hardcoded", "tlv", "counted_list", "rest",
              "prefixed_list", "repeat", "ext_list"]
TOP = ["total_ns", "parse_layer_ns", "fill_struct_ns", "next_proto_ns", "total_packets", "total_layers"]


@pytest.fixture(autouse=True)
def profiling_off():
    z.profiling_disable()
    z.profiling_reset()
    yield
    z.profiling_disable()
    z.profiling_reset()


@pytest.fixture
def parser(tmp_path):
    # probe: 2 fixed, 1 bitfield, 1 computed, 1 length_prefixed of "pair"
    # (2 fixed each), then "tail" with 1 rest
    fields = """
    - {name: a, type: fixed, size: 1}
    - {name: g, type: bitfield, group_size: 1, fields: [{name: hi, bits: 4}]}
    - {name: c, type: computed, expression: a + 1}
    - {name: lp, type: length_prefixed, length_size: 1, sub_protocol: pair}
    - {name: b, type: fixed, size: 1}
    """
    pair = "name: pair\nfields: [{name: x, type: fixed, size: 1}, {name: y, type: fixed, size: 1}]\n"
    return probe_parser(tmp_path, fields, extra={"pair.yaml": pair})


PACKET = b"\x01\xf0\x02\x07\x08\x09tail"


def stats():
    s = z.profiling_get_stats()
    assert list(s) == TOP + ["primitives"]
    assert list(s["primitives"]) == PRIMITIVES
    assert all(list(v) == ["ns", "count"] for v in s["primitives"].values())
    return s


def all_zero(s):
    return all(s[k] == 0 for k in TOP) and all(v == {"ns": 0, "count": 0} for v in s["primitives"].values())


def test_enable_starts_from_zero(parser):
    z.profiling_enable()
    parser.parse_packet(PACKET, PROBE_LINK)
    z.profiling_enable()
    assert all_zero(stats())


def test_dict_walk_counts_primitives_and_next_protocol_time(parser):
    z.profiling_enable()
    parser.parse_packet(PACKET, PROBE_LINK)
    parser.parse_packet(PACKET, PROBE_LINK)
    s = stats()
    counts = {k: v["count"] for k, v in s["primitives"].items()}
    assert counts == dict.fromkeys(PRIMITIVES, 0) | {
        "fixed": 2 * 4, "bitfield": 2, "computed": 2, "length_prefixed": 2, "rest": 2}
    assert s["primitives"]["fixed"]["ns"] > 0
    assert s["next_proto_ns"] > 0
    # the record walk's counters do not move in a dict walk
    assert [s[k] for k in TOP if k != "next_proto_ns"] == [0] * 5
    assert s["primitives"]["ext_list"] == {"ns": 0, "count": 0}


def test_disable_keeps_the_values_and_stops_counting(parser):
    z.profiling_enable()
    parser.parse_packet(PACKET, PROBE_LINK)
    z.profiling_disable()
    before = stats()
    parser.parse_packet(PACKET, PROBE_LINK)
    assert stats() == before
    assert before["primitives"]["fixed"]["count"] == 4


def test_reset_while_disabled_stays_disabled(parser):
    z.profiling_enable()
    parser.parse_packet(PACKET, PROBE_LINK)
    z.profiling_disable()
    z.profiling_reset()
    assert all_zero(stats())
    parser.parse_packet(PACKET, PROBE_LINK)
    assert all_zero(stats())


def test_reset_while_enabled_keeps_counting(parser):
    z.profiling_enable()
    parser.parse_packet(PACKET, PROBE_LINK)
    z.profiling_reset()
    parser.parse_packet(PACKET, PROBE_LINK)
    assert stats()["primitives"]["rest"]["count"] == 1


def test_functions_take_no_arguments():
    for f in (z.profiling_enable, z.profiling_disable, z.profiling_reset, z.profiling_get_stats):
        with pytest.raises(TypeError):
            f(1)
    assert z.profiling_enable() is None
    assert z.profiling_get_stats() is not z.profiling_get_stats()
