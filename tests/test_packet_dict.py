"""Dict form of a packet: layer keys and order, the engine's own keys, the
total-length cap, the layer limit and strict UTF-8 texts."""
import struct

import pytest

from _zelvorin_native import NativeParser
from yaml_defs import parser_for

ETH_IP_TCP_UDP = {
    "link_types.yaml": "link_types: {1: ethernet, -1: ethernet, 101: nodef}\n",
    "ethernet.yaml": """
        name: ethernet
        fields:
          - {name: dst, type: fixed, size: 6, format: mac}
          - {name: src, type: fixed, size: 6, format: mac}
          - {name: type, type: fixed, size: 2}
        next_protocol: {field: type, mapping: {0x0800: ipv4}}
    """,
    "ipv4.yaml": """
        name: ipv4
        fields:
          - name: vihl
            type: bitfield
            group_size: 1
            fields: [{name: version, bits: 4}, {name: ihl, bits: 4}]
          - {name: header_length, type: computed, expression: ihl * 4}
          - {name: tos, type: fixed, size: 1}
          - {name: total_length, type: fixed, size: 2}
          - {name: id, type: fixed, size: 2}
          - name: frag
            type: bitfield
            group_size: 2
            fields: [{name: flags, bits: 3}, {name: fragment_offset, bits: 13}]
          - {name: ttl, type: fixed, size: 1}
          - {name: protocol, type: fixed, size: 1}
          - {name: checksum, type: fixed, size: 2}
          - {name: src, type: fixed, size: 4, format: ipv4}
          - {name: dst, type: fixed, size: 4, format: ipv4}
        header_size_field: header_length
        total_length_field: total_length
        next_protocol: {field: protocol, mapping: {4: ipv4, 6: tcp, 17: udp}}
    """,
    "tcp.yaml": """
        name: tcp
        fields:
          - {name: src_port, type: fixed, size: 2}
          - {name: dst_port, type: fixed, size: 2}
          - {name: seq, type: fixed, size: 4}
          - {name: ack, type: fixed, size: 4}
          - name: off
            type: bitfield
            group_size: 1
            fields: [{name: data_offset, bits: 4}]
          - {name: flags, type: fixed, size: 1}
          - {name: window, type: fixed, size: 2}
          - {name: checksum, type: fixed, size: 2}
          - {name: urgent, type: fixed, size: 2}
          - {name: header_length, type: computed, expression: data_offset * 4}
        header_size_field: header_length
        next_protocol: {field: [dst_port, src_port], mapping: {443: tls_stream}}
    """,
    "udp.yaml": """
        name: udp
        fields:
          - {name: src_port, type: fixed, size: 2}
          - {name: dst_port, type: fixed, size: 2}
          - {name: length, type: fixed, size: 2}
          - {name: checksum, type: fixed, size: 2}
        total_length_field: length
    """,
    "tls_stream.yaml": """
        name: tls_stream
        fields:
          - {name: content_type, type: fixed, size: 1}
    """,
}

ETH = bytes.fromhex("0200000000010200000000020800")


def ipv4(proto, payload, frag=0, total=None):
    total = 20 + len(payload) if total is None else total
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 1, frag, 64, proto, 0,
                       bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])) + payload


def tcp(payload, dport=443):
    return struct.pack(">HHIIBBHHH", 40000, dport, 1, 0, 0x50, 0x18, 1024, 0, 0) + payload


def udp(payload, length=None):
    return struct.pack(">HHHH", 5353, 53, 8 + len(payload) if length is None else length, 0) + payload


@pytest.fixture
def parser(tmp_path):
    return parser_for(tmp_path / "defs", ETH_IP_TCP_UDP)


def test_unknown_link_type(parser):
    assert parser.parse_packet(ETH + ipv4(17, udp(b"x")), 2, True) == {}


@pytest.mark.parametrize("save", [False, True])
def test_empty_buffer(parser, save):
    expected = {"_link_type": 1, **({"_raw_data": b""} if save else {})}
    assert parser.parse_packet(b"", 1, save) == expected


def test_link_protocol_without_definition(parser):
    assert parser.parse_packet(b"\x01\x02", 101) == {"nodef": {}, "_link_type": 101}


def test_link_type_is_reported_unsigned(parser):
    d = parser.parse_packet(ETH, 0xFFFFFFFF)
    assert d["_link_type"] == 0xFFFFFFFF


def test_layers_and_engine_keys_in_walk_order(parser):
    frame = ETH + ipv4(17, udp(b"dns!")) + b"\x00" * 6  # Ethernet padding after the datagram
    d = parser.parse_packet(frame, 1, save_raw_bytes=True)
    assert list(d) == ["ethernet", "ipv4", "udp", "app_len", "_link_type", "_raw_data"]
    assert d["ethernet"] == {"dst": "02:00:00:00:00:01", "src": "02:00:00:00:00:02", "type": 0x0800}
    assert d["ipv4"]["src"] == "10.0.0.1" and d["ipv4"]["header_length"] == 20
    assert d["udp"] == {"src_port": 5353, "dst_port": 53, "length": 12, "checksum": 0}
    assert d["app_len"] == 4  # within the IPv4 total length and the UDP length
    assert d["_raw_data"] == frame


def test_udp_length_caps_the_application_bytes(parser):
    d = parser.parse_packet(ETH + ipv4(17, udp(b"abcdefgh", length=10)), 1)
    assert d["app_len"] == 2


def test_a_repeated_layer_keeps_its_first_position(parser):
    inner = ipv4(17, udp(b"xy"))
    d = parser.parse_packet(ETH + ipv4(4, inner), 1)
    assert list(d) == ["ethernet", "ipv4", "udp", "app_len", "_link_type"]
    assert d["ipv4"]["protocol"] == 17  # the inner header's fields


def test_tcp_without_payload(parser):
    d = parser.parse_packet(ETH + ipv4(6, tcp(b"")), 1)
    assert list(d) == ["ethernet", "ipv4", "tcp", "_link_type"]


@pytest.mark.parametrize(
    "payload, tls_decoded",
    [
        (b"\x16\x03\x01\x01\x27" + b"\x00" * 95, False),  # announces 300 bytes, 100 present
        (b"\x16\x03\x01\x00\x5a" + b"\x00" * 95, True),  # a 95-byte record fits
        (b"\x16\x03", True),  # too short to tell
    ],
)
def test_tcp_payload_and_first_tls_record(parser, payload, tls_decoded):
    d = parser.parse_packet(ETH + ipv4(6, tcp(payload)), 1)
    assert d["_raw_tcp_payload"] == payload
    assert d["app_len"] == len(payload)
    assert list(d)[:5] == ["ethernet", "ipv4", "tcp", "_raw_tcp_payload", "app_len"]
    assert ("tls_stream" in d) == tls_decoded


def test_non_first_fragment_stops_before_transport(parser):
    d = parser.parse_packet(ETH + ipv4(17, udp(b"abc"), frag=185), 1)
    assert d["ipv4"]["fragment_offset"] == 185
    assert "udp" not in d


def test_total_length_below_the_header_leaves_nothing(parser):
    d = parser.parse_packet(ETH + ipv4(17, udp(b"abc"), total=10), 1)
    assert "udp" not in d and "app_len" not in d


def test_walk_stops_after_16_layers(tmp_path):
    files = {"link_types.yaml": "link_types: {1: p0}\n"}
    for i in range(20):
        files[f"p{i}.yaml"] = f"name: p{i}\nfields: [{{name: b, type: fixed, size: 1}}]\nnext_protocol: {{default: p{i + 1}}}\n"
    d = parser_for(tmp_path / "d", files).parse_packet(bytes(range(30)), 1)
    assert [k for k in d if k != "_link_type"] == [f"p{i}" for i in range(16)]


TEXTS = {
    "link_types.yaml": "link_types: {1: t}\n",
    "t.yaml": """
        name: t
        fields:
          - {name: s, type: length_prefixed, length_size: 1, format: FORMAT}
          - {name: n, type: fixed, size: 1}
          - {name: ints, type: counted_list, count_field: n, size: 1}
          - {name: items, type: prefixed_list, list_length_size: 1, item_length_size: 1}
    """,
}


@pytest.mark.parametrize(
    "fmt, data, expected",
    [
        ("string", b"\x02ok\x00\x00", {"s": "ok", "n": 0, "items": []}),
        ("bytes", b"\x02\xff\xfe\x00\x00", {"s": b"\xff\xfe", "n": 0, "items": []}),
        ("string", b"\x00\x01\x05\x03\x02h2", {"s": "", "n": 1, "ints": [5], "items": ["h2"]}),
    ],
)
def test_field_values(tmp_path, fmt, data, expected):
    files = dict(TEXTS, **{"t.yaml": TEXTS["t.yaml"].replace("FORMAT", fmt)})
    assert parser_for(tmp_path / "d", files).parse_packet(data, 1)["t"] == expected


@pytest.mark.parametrize("data", [b"\x02\xff\xfe", b"\x00\x00\x03\x01\xff"])
def test_text_that_is_not_utf8_raises(tmp_path, data):
    files = dict(TEXTS, **{"t.yaml": TEXTS["t.yaml"].replace("FORMAT", "string")})
    with pytest.raises(UnicodeDecodeError):
        parser_for(tmp_path / "d", files).parse_packet(data, 1)


def test_empty_counted_list_is_an_empty_list(tmp_path):
    files = {
        "link_types.yaml": "link_types: {1: t}\n",
        "t.yaml": "name: t\nfields:\n  - {name: n, type: fixed, size: 1}\n"
                  "  - {name: l, type: counted_list, count_field: n, size: 4}\n",
    }
    assert parser_for(tmp_path / "d", files).parse_packet(b"\x03\x01", 1)["t"] == {"n": 3, "l": []}


@pytest.mark.parametrize(
    "args",
    [(bytearray(b"\x00"), 1), (memoryview(b"\x00"), 1), ("ab", 1), (b"\x00", -1), (b"\x00", 2**32), (b"\x00", 1.0)],
)
def test_argument_types(parser, args):
    with pytest.raises(TypeError):
        parser.parse_packet(*args)


def test_keyword_arguments(parser):
    d = parser.parse_packet(buf=ETH, link_type=1, save_raw_bytes=True)
    assert d["_raw_data"] == ETH


def test_parser_constructor_argument(tmp_path):
    (tmp_path / "d").mkdir()
    assert NativeParser(protocols_dir=str(tmp_path / "d")).parse_packet(b"x", 1) == {}
