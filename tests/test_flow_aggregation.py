"""Flow aggregation: per-packet TLS, DNS and QUIC records merged in order,
the TCP payloads of both directions re-read as TLS record streams, and the
QUIC ClientHello rebuilt from CRYPTO fragments; on built packets and on the
shared TLS and QUIC captures against independent decoders."""
import gc
import re
import socket
import struct

import pytest

import _zelvorin_native as zn
import zelvorin
from conftest import shared_captures
from quic_oracle import V1, V2, aioquic_open_initial, crypto_frames, parse_client_hello, reassemble, seal_initial, varint
from walk_defs import ETHERNET, certificate, client_hello, eth, handshake, ipv4, server_hello, tcp, tls_record, udp

CLIENT, SERVER = b"\x0a\0\0\x01", b"\x0a\0\0\x02"
CLIENT6, SERVER6 = bytes(15) + b"\x01", bytes(15) + b"\x02"

CERTS = [b"\x30\x82\x01\x0a" + bytes(range(60)), b"\x30\x03\x02\x01\x05"]
HELLO_ARGS = dict(sni="client.example", alpn=["h2", "http/1.1"], ciphers=[0x1301, 0xC02F], groups=[29],
                  sigalgs=[0x0403])
HELLO = tls_record(22, handshake(1, client_hello(**HELLO_ARGS)), version=(3, 1))
SERVER_FLIGHT = tls_record(22, handshake(2, server_hello(0xC02F, alpn=["h2"])) + handshake(11, certificate(CERTS))
                           + handshake(14, b""))
CCS = tls_record(20, b"\x01")
ALERT = tls_record(21, b"\x01\x00")
APP = tls_record(23, bytes(30))


@pytest.fixture(scope="module")
def parser():
    return zn.NativeParser(zelvorin.PROTOCOLS_DIR)


def ipv6(payload, nh, src=CLIENT6, dst=SERVER6):
    return struct.pack(">IHBB16s16s", 0x60000000, len(payload), nh, 64, src, dst) + payload


def tcp_frame(payload, from_client=True, port=443):
    src, dst, sport, dport = (CLIENT, SERVER, 40000, port) if from_client else (SERVER, CLIENT, port, 40000)
    return eth(ipv4(tcp(payload, sport=sport, dport=dport), src=src, dst=dst))


def udp_frame(payload, from_client=True, port=443):
    src, dst, sport, dport = (CLIENT, SERVER, 50000, port) if from_client else (SERVER, CLIENT, port, 50000)
    return eth(ipv4(udp(payload, sport=sport, dport=dport), proto=17, src=src, dst=dst))


def flow_of(parser, frames):
    """The one flow that a manager builds from the frames."""
    m = zn.NativeFlowManager()
    for frame in frames:
        pkt = parser.parse_packet_struct(frame, ETHERNET)
        m.get_or_create(pkt).add_packet(pkt)
    flows = m.get_all_flows()
    assert len(flows) == 1
    return flows[0]


def tcp_flow(parser, segments, port=443):
    """segments: (payload, from_client) in capture order."""
    return flow_of(parser, [tcp_frame(p, c, port) for p, c in segments])


def pieces(data, cuts):
    bounds = [0, *cuts, len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


TLS_FIELDS = ("version", "content_type", "handshake_type", "sni", "cipher_suites", "cipher_suite", "record_length",
              "alpn", "signature_algorithms", "supported_groups", "handshake_types", "certificates")


def tls_of(t):
    return {k: getattr(t, k) for k in TLS_FIELDS}


def summary(a):
    q, d = a.quic, a.dns
    return (a.has_tls, tls_of(a.tls), a.has_dns, d.queries, d.response_code, d.question_count, d.answer_count,
            a.has_quic, q.sni, q.alpn, q.cipher_suites, q.scid, q.crypto_fragments, a.ext_protocol, a.ip_version,
            a.tls_reassembled)


# -- flows without payload records ---------------------------------------------------------------------------

def test_flow_without_packets(parser):
    m = zn.NativeFlowManager()
    flow = m.get_or_create(parser.parse_packet_struct(tcp_frame(b""), ETHERNET))  # not added
    agg = flow.aggregate_full(parser)
    assert agg.ext_protocol == ["TCP"] and agg.ip_version == 0
    assert (agg.has_tls, agg.has_dns, agg.has_quic, agg.tls_reassembled) == (False,) * 4
    assert tls_of(agg.tls) == tls_of(zn.NativeTLSInfo())
    assert agg.quic.is_long_header and agg.dns.queries == []
    assert zn.NativeFlow().aggregate_full(parser).ext_protocol == []


@pytest.mark.parametrize("frame, labels", [
    (eth(ipv4(b"\x08\x00" + bytes(6), proto=1)), ["IPv4", "ICMP"]),
    (eth(ipv6(b"\x80\x00" + bytes(6), 58), 0x86DD), ["IPv6", "ICMPv6"]),
    (eth(ipv6(udp(b"hello"), 17), 0x86DD), ["IPv6", "UDP"]),
    (eth(ipv4(bytes(16), proto=132)), ["IPv4", "SCTP"]),
    (eth(ipv4(bytes(16), proto=200)), ["IPv4"]),
], ids=["icmp", "icmpv6", "udp6", "sctp", "other"])
def test_network_and_transport_labels(parser, frame, labels):
    agg = flow_of(parser, [frame]).aggregate_full(parser)
    assert agg.ext_protocol == labels
    assert agg.ip_version == int(labels[0][-1])


def dns_message(flags, names, answers=0):
    question = b"".join(b"".join(bytes([len(x)]) + x.encode() for x in n.split(".")) + b"\0\0\x01\0\x01"
                        for n in names)
    return struct.pack(">HHHHHH", 7, flags, len(names), answers, 0, 0) + question


def test_dns_queries_and_response(parser):
    messages = [(dns_message(0x0100, ["a.example", "b.example"]), True),
                (dns_message(0x8183, ["a.example"], answers=1), False),  # NXDOMAIN
                (dns_message(0x0100, ["c.example", "b.example"]), True)]
    flow = flow_of(parser, [udp_frame(m, c, port=53) for m, c in messages])
    first, response, _ = [p.dns for p in flow.packets]
    agg = flow.aggregate_full(parser)
    assert agg.has_dns and agg.ext_protocol == ["IPv4", "UDP", "DNS"]
    assert agg.dns.queries == ["a.example", "b.example", "c.example"]
    assert first.response_code == 0 and agg.dns.response_code == response.response_code == 3
    assert agg.dns.answer_count == response.answer_count == 1
    assert (agg.dns.question_count, agg.dns.flags) == (first.question_count, first.flags)


# -- TLS from the packets' own records -----------------------------------------------------------------------

# The shipped tls_certificate definition decodes no certificate bytes; a user
# definition that does makes the packets' own records carry them.
CERTIFICATE_LIST = """
name: tls_certificate
fields:
  - {name: certificates, type: prefixed_list, list_length_size: 3, item_length_size: 3}
"""


@pytest.fixture(scope="module")
def certificate_parser(tmp_path_factory):
    p = zn.NativeParser(zelvorin.PROTOCOLS_DIR)
    path = tmp_path_factory.mktemp("defs") / "tls_certificate.yaml"
    path.write_text(CERTIFICATE_LIST)
    p.load_extra_file(str(path))
    return p


def test_packet_tls_records_merge_in_order(certificate_parser):
    parser = certificate_parser
    second = tls_record(22, handshake(1, client_hello(sni="second.example", alpn=["h3"], ciphers=[0x0005])))
    flow = zn.NativeFlow()  # an empty key: no transport label and no stream walk
    for payload in (HELLO, SERVER_FLIGHT, second):
        flow.add_packet(parser.parse_packet_struct(tcp_frame(payload), ETHERNET))
    hello, flight, later = [p.tls for p in flow.packets]
    agg = flow.aggregate_full(parser)
    assert agg.has_tls and not agg.tls_reassembled
    t = agg.tls
    assert (t.sni, t.alpn, t.cipher_suites, t.version) == (hello.sni, hello.alpn, hello.cipher_suites, hello.version)
    assert t.cipher_suite == flight.cipher_suite == 0xC02F
    assert t.record_length == hello.record_length
    assert t.handshake_types == hello.handshake_types + flight.handshake_types + later.handshake_types
    assert t.certificates == CERTS
    assert agg.ext_protocol == ["IPv4", "TLS", "HTTPS"]


@pytest.mark.parametrize("alpns, https", [
    ((["h2"], ["http/1.1"]), True),
    (([], ["HTTP/1.1"]), True),
    ((["Http"],), True),
    ((["spdy/3", "H2"],), True),
    ((["h3"], ["http/1.1"]), False),
    ((["httpx", "h2c"],), False),
])
def test_alpn_first_list_wins_and_https_label(parser, alpns, https):
    segments = [(tls_record(22, handshake(1, client_hello(sni="x.example", alpn=a))), True) for a in alpns]
    agg = tcp_flow(parser, segments, port=8443).aggregate_full(parser)
    assert agg.tls.alpn == next(a for a in alpns if a)
    assert agg.ext_protocol == ["IPv4", "TCP", "TLS"] + (["HTTPS"] if https else [])


# -- the TCP stream walk -------------------------------------------------------------------------------------

@pytest.mark.parametrize("cuts", [(3,), (5,), (40,), (2, 9, 100)], ids=["in-header", "after-header", "in-body",
                                                                          "three-cuts"])
def test_handshake_split_over_segments(parser, cuts):
    segments = [(p, True) for p in pieces(HELLO, cuts)] + [(p, False) for p in pieces(SERVER_FLIGHT, cuts)]
    flow = tcp_flow(parser, segments)
    assert all(p.tls is None for p in flow.packets)  # no packet holds a whole record
    whole = parser.parse_tls_record(HELLO).tls
    agg = flow.aggregate_full(parser)
    assert agg.has_tls and agg.tls_reassembled
    t = agg.tls
    assert (t.sni, t.alpn, t.cipher_suites, t.supported_groups) == (
        HELLO_ARGS["sni"], HELLO_ARGS["alpn"], HELLO_ARGS["ciphers"], HELLO_ARGS["groups"])
    assert t.handshake_types == whole.handshake_types  # those of the first record only
    assert t.cipher_suite == 0xC02F
    assert t.certificates == CERTS  # once
    assert agg.ext_protocol == ["IPv4", "TCP", "TLS", "HTTPS"]


def test_certificates_of_a_server_only_flow_appear_once(parser):
    agg = tcp_flow(parser, [(p, False) for p in pieces(SERVER_FLIGHT, (50,))]).aggregate_full(parser)
    assert agg.tls_reassembled and agg.tls.cipher_suite == 0xC02F
    assert agg.tls.certificates == CERTS


@pytest.mark.parametrize("port, payloads", [
    (8080, [b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"]),
    (443, [HELLO[7:], APP[2:]]),  # both streams begin inside a record
], ids=["no-walk", "mid-record"])
def test_no_tls_found(parser, port, payloads):
    agg = tcp_flow(parser, [(p, i % 2 == 0) for i, p in enumerate(payloads)], port).aggregate_full(parser)
    assert not agg.has_tls and not agg.tls_reassembled
    assert tls_of(agg.tls) == tls_of(zn.NativeTLSInfo())
    assert agg.ext_protocol == ["IPv4", "TCP"]


def test_walk_that_finds_nothing_keeps_the_packet_records(parser):
    # The client stream starts inside a record and never realigns, yet a
    # later segment holds a whole ClientHello of its own.
    flow = tcp_flow(parser, [(HELLO[7:], True), (HELLO, True)])
    assert flow.packets[1].tls.sni == HELLO_ARGS["sni"]
    agg = flow.aggregate_full(parser)
    assert agg.has_tls and not agg.tls_reassembled
    assert tls_of(agg.tls) == tls_of(flow.packets[1].tls)
    assert agg.ext_protocol == ["IPv4", "TCP", "TLS", "HTTPS"]


@pytest.mark.parametrize("prefix, reassembled, content_type", [
    (ALERT + APP + CCS, True, 23),  # all consumed; application data came first
    (tls_record(23, bytes(16640)), True, 23),  # the largest record
    (tls_record(24, bytes(4)), False, 22),  # not a TLS record: the direction stops
    (bytes([22, 3, 3]) + (16641).to_bytes(2, "big") + bytes(8), False, 22),  # too long
], ids=["20-21-23", "longest", "type-24", "length-16641"])
def test_record_headers_decide_how_far_a_direction_goes(parser, prefix, reassembled, content_type):
    agg = tcp_flow(parser, [(prefix, True), (HELLO, True)]).aggregate_full(parser)
    assert agg.tls_reassembled is reassembled
    assert agg.has_tls and agg.tls.sni == HELLO_ARGS["sni"]  # from the walk, or else from the packet itself
    assert agg.tls.content_type == content_type


# A handshake record whose first message length does not match the record:
# read as a handshake it yields a ServerHello with a cipher suite.
OPAQUE = tls_record(22, b"\x02\xff\xff\xff" + server_hello(0xC02F)[:40] + struct.pack(">H", 0xC02F) + bytes(3))


@pytest.mark.parametrize("after_ccs", [True, False])
def test_encrypted_handshake_after_change_cipher_spec_is_skipped(parser, after_ccs):
    raw = parser.parse_tls_record(OPAQUE).tls
    assert raw.cipher_suite == 0xC02F  # what reading it would give
    first = (CCS if after_ccs else b"") + OPAQUE
    agg = tcp_flow(parser, [(first, True), (HELLO, True)]).aggregate_full(parser)
    assert agg.tls_reassembled and agg.tls.sni == HELLO_ARGS["sni"]
    assert agg.tls.cipher_suite == (-1 if after_ccs else 0xC02F)
    assert agg.tls.handshake_type == (1 if after_ccs else raw.handshake_type)


def entries(certs, lengths=None):
    lengths = lengths or [len(c) for c in certs]
    return b"".join(n.to_bytes(3, "big") + c for n, c in zip(lengths, certs))


@pytest.mark.parametrize("messages, expected", [
    ([certificate(CERTS)], CERTS),
    ([certificate(CERTS), certificate(CERTS[::-1])], CERTS + CERTS[::-1]),
    ([len(entries(CERTS)).to_bytes(3, "big") + entries(CERTS, [len(CERTS[0]), len(CERTS[1]) + 9])], CERTS[:1]),
    ([(3 + len(CERTS[0])).to_bytes(3, "big") + entries(CERTS)], CERTS[:1]),  # list length covers one entry
    ([(2).to_bytes(3, "big") + entries(CERTS)], []),
    ([bytes(5)], []),
], ids=["whole", "two-messages", "entry-past-message", "short-list", "list-below-3", "message-below-6"])
def test_certificates_read_from_handshake_records(parser, messages, expected):
    record = tls_record(22, b"".join(handshake(11, m) for m in messages))
    agg = tcp_flow(parser, [(HELLO, True), (record, False)]).aggregate_full(parser)
    assert agg.tls_reassembled and agg.tls.sni == HELLO_ARGS["sni"]
    assert agg.tls.certificates == expected


# -- QUIC ----------------------------------------------------------------------------------------------------

QUIC_HELLO_ARGS = dict(sni="quic.example", alpn=["h3"], ciphers=list(range(0x0A00, 0x0A00 + 700)))
QUIC_HELLO = handshake(1, client_hello(**QUIC_HELLO_ARGS))
DCID, CLIENT_SCID = b"\x11" * 8, b"\x22" * 4


def crypto(offset, data):
    return b"\x06" + varint(offset) + varint(len(data)) + data


def initial(fragments, version=V1, scid=CLIENT_SCID):
    payload = b"".join(crypto(o, d) for o, d in fragments) + b"\x01"
    return seal_initial(version, DCID, payload, scid=scid)[0]


def server_long_header(scid):
    return bytes([0xE0]) + V1.to_bytes(4, "big") + bytes([len(CLIENT_SCID)]) + CLIENT_SCID + bytes([len(scid)]) \
        + scid + bytes(30)  # a Handshake packet: its header is read, its payload is not


def quic_flow(parser, datagrams):
    return flow_of(parser, [udp_frame(d, c) for d, c in datagrams])


H = QUIC_HELLO


@pytest.mark.parametrize("packets, rebuilt", [
    ([[(0, H[:1200])], [(1200, H[1200:])]], True),
    ([[(1200, H[1200:])], [(0, H[:1200])]], True),
    ([[(1200, H[1200:]), (0, H[:1200])]], True),
    ([[(0, H[:1200])], [(70000, b"late")], [(1200, H[1200:])]], True),  # beyond the buffer: ignored
    ([[(0, H)], [(65530, bytes(20))]], True),  # cut at the buffer's end
    ([[(1200, H[1200:])]], False),  # the stream's start is missing
], ids=["in-order", "reversed", "one-packet", "beyond-65536", "at-65536", "no-start"])
def test_client_hello_rebuilt_from_crypto_fragments(parser, packets, rebuilt):
    flow = quic_flow(parser, [(initial(frags), True) for frags in packets])
    assert [p.quic.crypto_fragments for p in flow.packets] == packets
    agg = flow.aggregate_full(parser)
    assert agg.has_quic and agg.ext_protocol == ["IPv4", "UDP", "QUIC"]
    q = agg.quic
    assert q.crypto_fragments == sorted((f for frags in packets for f in frags), key=lambda f: f[0])
    if rebuilt:
        assert (q.sni, q.alpn, q.cipher_suites) == (
            QUIC_HELLO_ARGS["sni"], QUIC_HELLO_ARGS["alpn"], QUIC_HELLO_ARGS["ciphers"])
    else:
        assert (q.sni, q.alpn, q.cipher_suites) == ("", [], [])


def test_fragments_keep_packet_order_without_reassembly(parser):
    frames = [udp_frame(initial([(1200, H[1200:])])), udp_frame(initial([(0, H[:1200])]))]
    flow = zn.NativeFlow()
    for i, frame in enumerate(frames):
        pkt = parser.parse_packet_struct(frame, ETHERNET)
        if i == 0:
            pkt.quic.sni = "known.example"  # nothing left to rebuild
        pkt.quic.crypto_fragments = pkt.quic.crypto_fragments + [(2**64 - 1, b"xy")]
        flow.add_packet(pkt)
    q = flow.aggregate_full(parser).quic
    assert q.sni == "known.example" and q.alpn == []
    assert q.crypto_fragments == [(1200, H[1200:]), (2**64 - 1, b"xy"), (0, H[:1200]), (2**64 - 1, b"xy")]
    # the same fragments without a name: rebuilt, the huge offsets ignored
    flow.packets[0].quic.sni = ""
    q = flow.aggregate_full(parser).quic
    assert q.sni == QUIC_HELLO_ARGS["sni"]
    assert [o for o, _ in q.crypto_fragments] == [0, 1200, 2**64 - 1, 2**64 - 1]


@pytest.mark.parametrize("server_scid", [None, b"", b"\xaa\xbb\xcc"])
def test_scid_comes_from_the_server(parser, server_scid):
    datagrams = [(initial([(0, H)]), True)]
    if server_scid is not None:
        datagrams.append((server_long_header(server_scid), False))
    q = quic_flow(parser, datagrams).aggregate_full(parser).quic
    assert q.dcid == DCID
    assert (q.scid, q.scid_len) == (server_scid or b"", len(server_scid or b""))


# -- the Python surface --------------------------------------------------------------------------------------

def test_aggregate_all_and_lifetimes(parser):
    m = zn.NativeFlowManager()
    assert m.aggregate_all(parser) == []
    frames = [tcp_frame(HELLO), udp_frame(dns_message(0x0100, ["a.example"]), port=53), tcp_frame(APP, False)]
    for frame in frames:
        pkt = parser.parse_packet_struct(frame, ETHERNET)
        m.get_or_create(pkt).add_packet(pkt)
    flows = m.get_all_flows()
    aggs = m.aggregate_all(parser)
    assert [type(a) for a in aggs] == [zn.AggregatedFlowInfo] * 2
    assert [summary(a) for a in aggs] == [summary(f.aggregate_full(parser)) for f in flows]
    tls_flow = next(f for f in flows if f.key.protocol == 6)
    agg = tls_flow.aggregate_full(parser)
    view = agg.tls
    with pytest.raises(AttributeError):
        agg.has_tls = False
    before = summary(agg)
    tls_flow.add_packet(parser.parse_packet_struct(tcp_frame(tls_record(21, b"\x02\x28")), ETHERNET))
    assert summary(agg) == before  # a snapshot
    del agg, aggs
    gc.collect()
    assert view.sni == HELLO_ARGS["sni"]  # the view keeps its aggregate
    m.clear()
    assert tls_flow.aggregate_full(parser).tls.sni == HELLO_ARGS["sni"]  # a dropped flow stays usable
    with pytest.raises(RuntimeError):
        m.aggregate_all(None)
    with pytest.raises(RuntimeError):
        tls_flow.aggregate_full(None)


def test_aggregate_outlives_its_parser():
    p = zn.NativeParser(zelvorin.PROTOCOLS_DIR)
    flow = zn.NativeFlow()
    flow.add_packet(p.parse_packet_struct(tcp_frame(HELLO), ETHERNET))
    agg = flow.aggregate_full(p)
    del p
    gc.collect()
    assert agg.tls.sni == HELLO_ARGS["sni"] and agg.tls.cipher_suites == HELLO_ARGS["ciphers"]


# -- shared captures -----------------------------------------------------------------------------------------

def capture_aggregates(parser, path):
    """{(src, sport, dst, dport): AggregatedFlowInfo} of a manager fed with every packet."""
    m = zn.NativeFlowManager()
    with zn.NativePcapReader(str(path)) as reader:
        for ts, data, _caplen, _wirelen, link in reader:
            pkt = parser.parse_packet_struct(data, link)
            pkt.timestamp = ts
            flow = m.get_or_create(pkt)
            if flow is not None:
                flow.add_packet(pkt)
    flows = m.get_all_flows()
    return {(f.key.src_ip, f.key.src_port, f.key.dst_ip, f.key.dst_port): a
            for f, a in zip(flows, m.aggregate_all(parser))}


def dpkt_tcp_streams(path):
    """{(src, sport, dst, dport): bytes}: each direction's payloads in sequence order, read by dpkt."""
    import dpkt

    segments = {}
    with open(path, "rb") as fh:
        for _, buf in dpkt.pcap.Reader(fh):
            ip = dpkt.ethernet.Ethernet(buf).data
            if isinstance(ip, dpkt.ip.IP) and isinstance(ip.data, dpkt.tcp.TCP) and ip.data.data:
                t = ip.data
                key = (socket.inet_ntoa(ip.src), t.sport, socket.inet_ntoa(ip.dst), t.dport)
                segments.setdefault(key, {}).setdefault(t.seq, bytes(t.data))
    return {k: b"".join(v[s] for s in sorted(v)) for k, v in segments.items()}


def plain_handshake_messages(stream):
    """(type, body) of the handshake messages before the first change cipher spec."""
    data, pos = b"", 0
    while pos + 5 <= len(stream) and stream[pos] != 20:
        n = struct.unpack(">H", stream[pos + 3:pos + 5])[0]
        if stream[pos] == 22:
            data += stream[pos + 5:pos + 5 + n]
        pos += 5 + n
    out = []
    while len(data) >= 4:
        n = int.from_bytes(data[1:4], "big")
        out.append((data[0], data[4:4 + n]))
        data = data[4 + n:]
    return out


def by_name(names):
    return [c for c in shared_captures() if c[0] in names]


TLS_CAPTURES = by_name({"chrome-34-google.pcap", "tls13-ech.pcap"})
QUIC_CAPTURES = by_name({"chromium-115.0.5790.110-api-cirrus-com.pcap", "quicv2-echo-443.pcap"})


@pytest.mark.parametrize("name, path, row", TLS_CAPTURES, ids=[c[0] for c in TLS_CAPTURES])
def test_tls_captures(parser, name, path, row):
    import dpkt
    from aioquic.buffer import Buffer
    from aioquic.tls import pull_client_hello

    aggs = capture_aggregates(parser, path)
    streams = dpkt_tcp_streams(path)
    hellos = 0
    for key, agg in aggs.items():
        client = plain_handshake_messages(streams.get(key, b""))
        server = plain_handshake_messages(streams.get((key[2], key[3], key[0], key[1]), b""))
        certs = [bytes(c) for t, body in server if t == 11 for c in dpkt.ssl.TLSCertificate(body).certificates]
        assert agg.tls.certificates == certs, key
        if not client or client[0][0] != 1:
            assert agg.tls.sni == "", key
            continue
        hello = pull_client_hello(Buffer(data=handshake(1, client[0][1])))
        hellos += 1
        assert agg.has_tls and agg.tls_reassembled, key
        assert agg.tls.sni == hello.server_name
        assert agg.tls.alpn == hello.alpn_protocols
        assert agg.tls.cipher_suites == [int(c) for c in hello.cipher_suites]
        assert agg.ext_protocol == ["IPv4", "TCP", "TLS", "HTTPS"]
    assert hellos >= 1
    named = re.search(r"SNI \(([\w.-]+)\)", row["covers"])
    if named:
        assert named.group(1) in {a.tls.sni for a in aggs.values()}


@pytest.mark.parametrize("name, path, row", QUIC_CAPTURES, ids=[c[0] for c in QUIC_CAPTURES])
def test_quic_captures(parser, name, path, row):
    from quic_oracle import udp_payloads

    fragments = []
    for datagram in udp_payloads(path):
        opened = aioquic_open_initial(datagram)
        if opened:
            fragments += crypto_frames(opened[0])
    hello = parse_client_hello(reassemble(fragments))
    quic = [a for a in capture_aggregates(parser, path).values() if a.has_quic]
    assert len(quic) == 1
    q = quic[0].quic
    assert sorted(q.crypto_fragments) == sorted(fragments)  # each exactly once
    assert q.sni == hello.server_name == re.search(r"SNI ([\w.-]+)", row["covers"]).group(1)
    assert q.alpn == hello.alpn_protocols
    assert q.cipher_suites == [int(c) for c in hello.cipher_suites]
    assert quic[0].ext_protocol == ["IPv4", "UDP", "QUIC"]
    assert q.version == (V2 if "v2" in name else V1)
