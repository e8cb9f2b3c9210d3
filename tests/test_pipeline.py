"""Pipeline iteration over a capture file, and the stream buffer."""
import gc
import weakref

import pytest

import _zelvorin_native as zn
import zelvorin
from capture_bytes import pcap
from walk_defs import client_hello, eth, handshake, ipv4, server_hello, tcp, tls_record, udp
from yaml_defs import parser_for
from zelvorin.core.packet import ParsedPacket

DNS_QUERY = bytes.fromhex("123401000001000000000000") + b"\x07example\x03com\x00\x00\x01\x00\x01"

# (seconds, microseconds, frame, wire length)
RECORDS = [
    (100, 1, eth(ipv4(tcp(b"", dport=443))), 60),
    (100, 2, eth(ipv4(udp(DNS_QUERY, dport=53), proto=17)), 1500),
    (100, 3, eth(ipv4(tcp(b"GET / HTTP/1.0\r\n\r\n", dport=80))), None),
    (101, 0, eth(ipv4(udp(DNS_QUERY, sport=53, dport=40000), proto=17, src=b"\x0a\0\0\x02",
                      dst=b"\x0a\0\0\x01")), None),
]


@pytest.fixture(scope="module")
def parser():
    return zn.NativeParser(zelvorin.PROTOCOLS_DIR)


@pytest.fixture
def capture(tmp_path):
    path = tmp_path / "mixed.pcap"
    path.write_bytes(pcap([r if r[3] is not None else r[:3] for r in RECORDS]))
    return str(path)


def read_all(pipeline):
    with pipeline as p:
        return list(p)


def test_iteration_yields_every_record_in_file_order(parser, capture):
    pkts = read_all(zn.NativePipeline(capture, parser))
    assert [type(p) for p in pkts] == [ParsedPacket] * len(RECORDS)
    for pkt, (sec, usec, frame, wirelen) in zip(pkts, RECORDS):
        assert pkt.timestamp == pytest.approx(sec + usec / 1e6)
        assert pkt.raw == frame
        assert (pkt.link_type, pkt.caplen, pkt.wirelen) == (1, len(frame), wirelen or len(frame))
    assert [p.tcp is not None for p in pkts] == [True, False, True, False]
    assert pkts[1].dns.queries == ["example.com"]
    assert pkts[2].payload == b"GET / HTTP/1.0\r\n\r\n"
    # Both directions of the DNS exchange share one canonical key.
    assert pkts[1].flow_key[0] == pkts[3].flow_key[0]


@pytest.mark.parametrize("text,raw_capable,expected", [
    ("", True, [0, 1, 2, 3]),
    ("udp", True, [1, 3]),
    ("tcp and port 80", True, [2]),
    ("not port 443", True, [1, 2, 3]),
    ("dns", False, [1, 3]),
    ("http or tcp and port 443", False, [0, 2]),
])
def test_filter_decides_which_records_are_yielded(parser, capture, text, raw_capable, expected):
    flt = zn.NativeFilter(text)
    assert flt.can_match_raw() is raw_capable
    zn.profiling_reset()
    zn.profiling_enable()
    try:
        pkts = read_all(zn.NativePipeline(capture, parser, flt))
        walks = zn.profiling_get_stats()["total_packets"]
    finally:
        zn.profiling_disable()
    assert [p.raw for p in pkts] == [RECORDS[i][2] for i in expected]
    # A raw filter rejects before decoding; a dict filter decodes every record
    # (the dict form it also needs is not a record walk).
    assert walks == (len(expected) if raw_capable else len(RECORDS))


def test_life_cycle(parser, capture):
    pipeline = zn.NativePipeline(capture, parser)
    assert iter(pipeline) is pipeline
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        next(pipeline)  # iterating does not open
    with pipeline as entered:
        assert entered is pipeline
        first = next(pipeline)
        assert pipeline.__enter__() is pipeline  # already open: keeps its place
        assert next(pipeline).raw == RECORDS[1][2]
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        next(pipeline)
    # Entering again starts over.
    with pipeline:
        assert next(pipeline).raw == first.raw
        assert len(list(pipeline)) == len(RECORDS) - 1
        with pytest.raises(StopIteration):
            next(pipeline)


def test_exception_inside_with_propagates_and_closes(parser, capture):
    pipeline = zn.NativePipeline(capture, parser)
    with pytest.raises(KeyError):
        with pipeline:
            next(pipeline)
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match="^Reader not opened$"):
        next(pipeline)


def test_pipeline_keeps_parser_and_filter_alive(capture):
    parser = zn.NativeParser(zelvorin.PROTOCOLS_DIR)
    flt = zn.NativeFilter("udp")
    refs = [weakref.ref(parser), weakref.ref(flt)]
    pipeline = zn.NativePipeline(capture, parser, flt)
    del parser, flt
    gc.collect()
    assert all(r() is not None for r in refs)
    assert [p.raw for p in read_all(pipeline)] == [RECORDS[1][2], RECORDS[3][2]]
    del pipeline
    gc.collect()
    assert all(r() is None for r in refs)


def test_construction_refusals(parser, capture, tmp_path):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        zn.NativePipeline(capture, parser, "udp")
    with pytest.raises(RuntimeError, match="^$"):
        zn.NativePipeline(capture, None)
    with pytest.raises(TypeError):
        zn.NativePipeline(capture, parser, None, False, 1.5)
    missing = zn.NativePipeline(str(tmp_path / "missing.pcap"), parser)  # opens nothing yet
    with pytest.raises(RuntimeError, match="^Cannot open file: "):
        missing.__enter__()


def test_converter_failure_drops_only_that_packet(parser, capture, monkeypatch):
    from zelvorin.core import packet

    def refuse(self, *args):
        raise ValueError("no TCP here")

    monkeypatch.setattr(packet.TCPInfo, "__init__", refuse)
    with zn.NativePipeline(capture, parser) as pipeline:
        with pytest.raises(ValueError, match="no TCP here"):
            next(pipeline)
        assert next(pipeline).raw == RECORDS[1][2]  # the reader moved on
        with pytest.raises(ValueError):
            next(pipeline)
        assert next(pipeline).raw == RECORDS[3][2]


# Stream buffer

HELLO = tls_record(22, handshake(1, client_hello(sni="a.example")))
SERVER = tls_record(22, handshake(2, server_hello(0x1301)))


def test_new_buffer_is_empty(parser):
    buf = zn.FlowBuffer()
    assert buf.available() == 0
    assert buf.try_parse_app(parser, "tls_record") == {}
    with pytest.raises(TypeError):
        buf.append("text")
    with pytest.raises(TypeError):
        buf.append(bytearray(b"x"))
    with pytest.raises(RuntimeError, match="^$"):
        buf.try_parse_app(None, "tls_record")


@pytest.mark.parametrize("cut", [1, 3, 4, 5, len(HELLO) - 1])
def test_tls_record_waits_for_the_whole_record(parser, cut):
    buf = zn.FlowBuffer()
    buf.append(HELLO[:cut])
    assert buf.try_parse_app(parser, "tls_record") == {}
    assert buf.available() == cut
    buf.append(HELLO[cut:])
    parsed = buf.try_parse_app(parser, "tls_record")
    assert parsed["tls_record"]["record_length"] == len(HELLO) - 5
    assert buf.available() == 0


def test_tls_records_are_consumed_one_at_a_time(parser):
    buf = zn.FlowBuffer()
    buf.append(HELLO + SERVER)
    first = buf.try_parse_app(parser, "tls_record")
    assert "tls_client_hello" in first
    assert buf.available() == len(SERVER)
    second = buf.try_parse_app(parser, "tls_record")
    assert "tls_server_hello" in second and "tls_client_hello" not in second
    assert buf.available() == 0
    assert buf.try_parse_app(parser, "tls_record") == {}


def test_other_protocol_consumes_everything(parser):
    buf = zn.FlowBuffer()
    buf.append(b"\x17\x03")  # too short to be a record: still decoded as one
    parsed = buf.try_parse_app(parser, "http")
    assert parsed["_link_type"] == 65535
    assert buf.available() == 0
    buf.append(b"abc")
    assert buf.available() == 3
    buf.clear()
    assert buf.available() == 0
    assert buf.try_parse_app(parser, "http") == {}


STRING_APP = {
    "link_types.yaml": "link_types: {65535: app}\n",
    "app.yaml": "name: app\nfields:\n  - {name: label, type: length_prefixed, length_size: 1, format: string}\n",
}


@pytest.mark.parametrize("files,data", [
    ({"link_types.yaml": "link_types: {1: app}\n", "app.yaml": STRING_APP["app.yaml"]}, b"\x02hi"),
    (STRING_APP, b"\x02\xff\xfe"),  # the label is not UTF-8
], ids=["no-entry-for-65535", "decode-error"])
def test_nothing_decoded_consumes_nothing(tmp_path, files, data):
    app_parser = parser_for(tmp_path / "defs", files)
    buf = zn.FlowBuffer()
    buf.append(data)
    for protocol in ("tls_record", "app"):
        assert buf.try_parse_app(app_parser, protocol) == {}
        assert buf.available() == len(data)


def test_string_app_decodes(tmp_path):
    buf = zn.FlowBuffer()
    buf.append(b"\x02hi")
    parsed = buf.try_parse_app(parser_for(tmp_path / "defs", STRING_APP), "app")
    assert parsed == {"app": {"label": "hi"}, "_link_type": 65535}
