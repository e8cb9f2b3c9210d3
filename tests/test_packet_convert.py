"""Conversion of native packets into the classes of zelvorin.core.packet."""
import dataclasses
import subprocess
import sys
import textwrap

import pytest

import _zelvorin_native as zn
from zelvorin.core import packet as P

LAYER_FIELDS = ["eth", "ip", "ip6", "tcp", "udp", "icmp", "tls", "dns", "arp", "icmp6", "vlan", "sll",
                "sll2", "gre", "vxlan", "mpls", "dhcp", "dhcpv6", "quic"]


def values(obj):
    """The object's constructor arguments, in positional order."""
    return tuple(getattr(obj, f.name) for f in dataclasses.fields(obj))


def record(cls, **members):
    rec = cls()
    for name, value in members.items():
        setattr(rec, name, value)
    return rec


def packet_with(**layers):
    pkt = zn.NativeParsedPacket()
    for name, rec in layers.items():
        setattr(pkt, name, rec)
    return pkt


def ip_packet(src, dst, proto=6, sport=None, dport=None, l4=None, ipv6=False):
    pkt = zn.NativeParsedPacket()
    if ipv6:
        pkt.ip6 = record(zn.NativeIP6Info, src=src, dst=dst, next_header=proto)
    else:
        pkt.ip = record(zn.NativeIPInfo, src=src, dst=dst, proto=proto)
    if l4 == "tcp":
        pkt.tcp = record(zn.NativeTCPInfo, sport=sport, dport=dport)
    elif l4 == "udp":
        pkt.udp = record(zn.NativeUDPInfo, sport=sport, dport=dport)
    return pkt


# (packet attribute, native record, package class, positional values)
LAYERS = [
    ("eth", record(zn.NativeEthernetInfo, src="02:00:00:00:00:01", dst="02:00:00:00:00:02", type=0x86DD),
     P.EthernetInfo, ("02:00:00:00:00:01", "02:00:00:00:00:02", 0x86DD, b"")),
    ("ip", record(zn.NativeIPInfo, version=4, src="192.0.2.1", dst="192.0.2.2", proto=17, ttl=64, len=84,
                  id=4660, flags=2, offset=5),
     P.IPInfo, (4, "192.0.2.1", "192.0.2.2", 17, 64, 84, 4660, 2, 5, b"")),
    ("ip6", record(zn.NativeIP6Info, version=6, src="2001:db8::1", dst="2001:db8::2", next_header=58,
                   hop_limit=255, flow_label=0xABCDE, len=40),
     P.IP6Info, (6, "2001:db8::1", "2001:db8::2", 58, 255, 0xABCDE, 40, b"")),
    ("tcp", record(zn.NativeTCPInfo, sport=1234, dport=443, seq=1001, ack_num=2002, flags=0x18, win=512,
                   urgent=7, options=b"\x01\x01\x08\x0a"),
     P.TCPInfo, (1234, 443, 1001, 2002, 0x18, 512, 7, b"\x01\x01\x08\x0a", b"")),
    ("udp", record(zn.NativeUDPInfo, sport=5353, dport=53, len=41), P.UDPInfo, (5353, 53, 41, b"")),
    ("dns", record(zn.NativeDNSInfo, queries=["a.example", "b.example"], response_code=3, question_count=2,
                   answer_count=1, authority_count=4, additional_count=5, flags=0x8180),
     P.DNSInfo, (["a.example", "b.example"], [], 3, 2, 1, 4, 5, 0x8180, b"")),
    ("arp", record(zn.NativeARPInfo, hw_type=1, proto_type=0x800, opcode=2, sender_mac="02:00:00:00:00:0a",
                   sender_ip="10.1.1.1", target_mac="02:00:00:00:00:0b", target_ip="10.1.1.2"),
     P.ARPInfo, (1, 0x800, 2, "02:00:00:00:00:0a", "10.1.1.1", "02:00:00:00:00:0b", "10.1.1.2", b"")),
    ("icmp", record(zn.NativeICMPInfo, type=8, code=1, checksum=0xBEEF, rest_data=b"\x00\x01\x00\x02"),
     P.ICMPInfo, (8, 1, b"\x00\x01\x00\x02")),
    ("icmp6", record(zn.NativeICMP6Info, type=135, code=0, checksum=0xBEEF, rest_data=b"\x00\x00"),
     P.ICMP6Info, (135, 0, 0xBEEF, b"\x00\x00")),
    ("tls", record(zn.NativeTLSInfo, version="3.3", content_type=22, handshake_type=1, sni="example.com",
                   cipher_suites=[0x1301, 0xC02F], cipher_suite=0x1301, record_length=512, alpn=["h2", "http/1.1"],
                   signature_algorithms=[0x0403], supported_groups=[29, 23], certificates=[b"\x30\x82", b"\x30"]),
     P.TLSInfo, ("3.3", 22, 1, ["example.com"], [0x1301, 0xC02F], 0x1301, ["h2", "http/1.1"], [0x0403], [29, 23],
                 None, [b"\x30\x82", b"\x30"], {}, [], 512, b"")),
    ("quic", record(zn.NativeQUICInfo, is_long_header=True, packet_type=0, version=1, dcid=b"\x83\x94",
                    scid=b"", dcid_len=2, scid_len=0, token=b"\x01", token_len=1, spin_bit=True, sni="quic.example",
                    alpn=["h3"], cipher_suites=[0x1301], version_str="v1", packet_type_str="Initial"),
     P.QUICInfo, (True, 0, 1, b"\x83\x94", b"", 2, 0, b"\x01", 1, True, "quic.example", ["h3"], [0x1301], "v1",
                  "Initial", b"")),
]


@pytest.mark.parametrize("attr,rec,cls,expected", LAYERS, ids=[row[0] for row in LAYERS])
def test_each_layer_gets_its_positional_arguments(attr, rec, cls, expected):
    pp = zn.convert_to_parsed_packet(packet_with(**{attr: rec}))
    obj = getattr(pp, attr)
    assert type(obj) is cls
    assert values(obj) == expected
    assert [type(v) for v in values(obj)] == [type(v) for v in expected]  # bools stay bools
    assert [f for f in LAYER_FIELDS if getattr(pp, f) is not None] == [attr]


def test_packet_level_positions():
    pkt = zn.NativeParsedPacket()
    pkt.timestamp = 1700000000.25
    pkt.raw_data = b"\x01\x02\x03"
    pkt.link_layer_type = 113
    pkt.caplen, pkt.wirelen = 3, 1500
    pkt.ip_len, pkt.trans_len, pkt.app_len = 40, 20, 9
    pkt.is_client_to_server = False
    pkt.packet_index = 12
    pkt.flow_index = 3  # not carried over
    pkt._raw_tcp_payload = b"GET / HTTP"
    pp = zn.convert_to_parsed_packet(pkt)
    assert type(pp) is P.ParsedPacket
    assert values(pp)[:8] == (1700000000.25, b"\x01\x02\x03", 113, 3, 1500, 40, 20, 9)
    assert pp.is_client_to_server is False
    assert (pp.packet_index, pp.flow_index) == (12, -1)
    assert pp.payload == b"GET / HTTP"
    assert (pp.http, pp.relative_time, pp.inter_arrival_time, pp.app_protocol, pp.label) == (None,) * 5
    assert (pp.flow_key, pp.extra_layers) == (None, None)
    assert all(getattr(pp, f) is None for f in LAYER_FIELDS)
    # A new object each call.
    assert zn.convert_to_parsed_packet(pkt) is not pp


@pytest.mark.parametrize("member,value,expected", [
    ("caplen", 2**32 + 5, 5),
    ("wirelen", 2**31, -2**31),
    ("link_layer_type", 2**32 + 1, 1),
    ("caplen", -1, -1),
])
def test_lengths_and_link_type_are_narrowed_to_32_bits(member, value, expected):
    pkt = zn.NativeParsedPacket()
    setattr(pkt, member, value)
    pp = zn.convert_to_parsed_packet(pkt)
    got = {"caplen": pp.caplen, "wirelen": pp.wirelen, "link_layer_type": pp.link_type}[member]
    assert got == expected


@pytest.mark.parametrize("index,expected", [(-5, -1), (-1, -1), (0, 0), (2**40, 2**40)])
def test_packet_index(index, expected):
    pkt = zn.NativeParsedPacket()
    pkt.packet_index = index
    assert zn.convert_to_parsed_packet(pkt).packet_index == expected


@pytest.mark.parametrize("pkt,canonical,directed", [
    (ip_packet("10.0.0.2", "10.0.0.1", 6, 443, 50000, "tcp"),
     ("10.0.0.1", 50000, "10.0.0.2", 443, 6, 0), ("10.0.0.2", "10.0.0.1", 443, 50000, 6, 0)),
    (ip_packet("10.0.0.1", "10.0.0.2", 6, 50000, 443, "tcp"),
     ("10.0.0.1", 50000, "10.0.0.2", 443, 6, 0), ("10.0.0.1", "10.0.0.2", 50000, 443, 6, 0)),
    # Equal addresses order by port.
    (ip_packet("10.0.0.1", "10.0.0.1", 17, 80, 22, "udp"),
     ("10.0.0.1", 22, "10.0.0.1", 80, 17, 0), ("10.0.0.1", "10.0.0.1", 80, 22, 17, 0)),
    # Texts compare byte-wise: "10.0.0.10" < "10.0.0.9"; a prefix sorts first.
    (ip_packet("10.0.0.9", "10.0.0.10", 17, 1, 2, "udp"),
     ("10.0.0.10", 2, "10.0.0.9", 1, 17, 0), ("10.0.0.9", "10.0.0.10", 1, 2, 17, 0)),
    (ip_packet("10.0.0.10", "10.0.0.1", 6, 1, 2, "tcp"),
     ("10.0.0.1", 2, "10.0.0.10", 1, 6, 0), ("10.0.0.10", "10.0.0.1", 1, 2, 6, 0)),
    # No transport layer: ports 0.
    (ip_packet("192.0.2.7", "192.0.2.3", 1),
     ("192.0.2.3", 0, "192.0.2.7", 0, 1, 0), ("192.0.2.7", "192.0.2.3", 0, 0, 1, 0)),
    (ip_packet("2001:db8::2", "2001:db8::1", 17, 53, 5353, "udp", ipv6=True),
     ("2001:db8::1", 5353, "2001:db8::2", 53, 17, 0), ("2001:db8::2", "2001:db8::1", 53, 5353, 17, 0)),
], ids=["reply", "request", "same-address", "byte-order", "prefix", "no-ports", "ipv6"])
def test_flow_key_canonical_order(pkt, canonical, directed):
    key = zn.convert_to_parsed_packet(pkt).flow_key
    assert key == (canonical, *directed)
    assert [type(v) for v in key[1:]] == [str, str, int, int, int, int]


def test_flow_key_sources():
    # IPv6 tunnelled in IPv4: the IPv4 record names the flow.
    pkt = ip_packet("10.0.0.1", "10.0.0.2", 41)
    pkt.ip6 = record(zn.NativeIP6Info, src="2001:db8::1", dst="2001:db8::2", next_header=6)
    assert zn.convert_to_parsed_packet(pkt).flow_key[1:4] == ("10.0.0.1", "10.0.0.2", 0)
    # TCP ports win over UDP ports.
    pkt = ip_packet("10.0.0.1", "10.0.0.2", 6, 1, 2, "tcp")
    pkt.udp = record(zn.NativeUDPInfo, sport=7, dport=8)
    assert zn.convert_to_parsed_packet(pkt).flow_key[3:5] == (1, 2)
    # Ethernet and ARP only: no flow key, two layer objects.
    pp = zn.convert_to_parsed_packet(packet_with(eth=zn.NativeEthernetInfo(), arp=zn.NativeARPInfo()))
    assert pp.flow_key is None
    assert [f for f in LAYER_FIELDS if getattr(pp, f) is not None] == ["eth", "arp"]
    assert values(pp).index(pp.eth) == 8 and values(pp).index(pp.arp) == 27


def test_tls_absent_values_and_handshake_types():
    pp = zn.convert_to_parsed_packet(packet_with(tls=zn.NativeTLSInfo()))
    tls = pp.tls
    assert (tls.version, tls.content_type, tls.handshake_type, tls.sni, tls.cipher_suite) == (
        None, None, None, [], None)
    assert "_handshake_types" not in vars(tls)
    tls_rec = record(zn.NativeTLSInfo, handshake_types=[1, 2], content_type=0, handshake_type=0, cipher_suite=0)
    tls = zn.convert_to_parsed_packet(packet_with(tls=tls_rec)).tls
    assert vars(tls)["_handshake_types"] == [1, 2]
    assert (tls.content_type, tls.handshake_type, tls.cipher_suite) == (0, 0, 0)


def test_quic_fragments_and_absent_sni():
    quic = zn.convert_to_parsed_packet(packet_with(quic=zn.NativeQUICInfo())).quic
    assert "crypto_fragments" not in vars(quic)
    assert quic.sni is None
    rec = record(zn.NativeQUICInfo, crypto_fragments=[(100, b"late"), (0, b"first")])
    quic = zn.convert_to_parsed_packet(packet_with(quic=rec)).quic
    assert vars(quic)["crypto_fragments"] == [(100, b"late"), (0, b"first")]


@pytest.mark.parametrize("attr,rec", [
    ("dns", record(zn.NativeDNSInfo, queries=[b"ok", b"\xff"])),
    ("tls", record(zn.NativeTLSInfo, sni=b"\xc3")),
    ("quic", record(zn.NativeQUICInfo, alpn=[b"h3", b"\x80"])),
    ("ip", record(zn.NativeIPInfo, src=b"10.0.0.\xfe")),
], ids=["dns-query", "tls-sni", "quic-alpn", "ip-address"])
def test_invalid_utf8_text_fails_the_conversion(attr, rec):
    with pytest.raises(UnicodeDecodeError):
        zn.convert_to_parsed_packet(packet_with(**{attr: rec}))


def test_argument_refusals():
    with pytest.raises(RuntimeError) as err:
        zn.convert_to_parsed_packet(None)
    assert str(err.value) == ""
    with pytest.raises(TypeError):
        zn.convert_to_parsed_packet(zn.NativeTCPInfo())
    assert zn.convert_to_parsed_packet.__doc__.splitlines()[-1] == (
        "Convert a NativeParsedPacket to a Python ParsedPacket.")


def run_python(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_cache_fills_once_and_retries_after_failures():
    # A stand-in package module that records how its classes are called.
    out = run_python("""
        import sys, types
        import _zelvorin_native as zn
        names = ["ParsedPacket", "EthernetInfo", "IPInfo", "IP6Info", "TCPInfo", "UDPInfo", "TLSInfo",
                 "DNSInfo", "ARPInfo", "ICMPInfo", "ICMP6Info", "VLANInfo", "SLLInfo", "SLL2Info",
                 "GREInfo", "VXLANInfo", "MPLSInfo", "DHCPInfo", "DHCPv6Info", "QUICInfo"]
        calls = []

        def stand_in(skip=None):
            mod = types.ModuleType("zelvorin.core.packet")
            for name in names:
                if name == skip:
                    continue
                def init(self, *args, _name=name, **kw):
                    assert not kw
                    calls.append((_name, len(args)))
                    self.args = args
                setattr(mod, name, type(name, (), {"__init__": init}))
            return mod

        pkt = zn.NativeParsedPacket()
        pkt.tcp = zn.NativeTCPInfo()
        sys.modules["zelvorin.core.packet"] = None  # not importable
        for _ in range(2):
            try:
                zn.convert_to_parsed_packet(pkt)
            except ImportError:
                print("ImportError")
        sys.modules["zelvorin.core.packet"] = stand_in(skip="DNSInfo")
        try:
            zn.convert_to_parsed_packet(pkt)
        except AttributeError:
            print("AttributeError")
        first = stand_in()
        sys.modules["zelvorin.core.packet"] = first
        pp = zn.convert_to_parsed_packet(pkt)
        print(type(pp) is first.ParsedPacket, calls)
        # Filled once: a later module in its place is not looked at.
        sys.modules["zelvorin.core.packet"] = stand_in()
        print(type(zn.convert_to_parsed_packet(pkt)) is first.ParsedPacket)
    """)
    assert out.splitlines() == ["ImportError", "ImportError", "AttributeError",
                                "True [('TCPInfo', 9), ('ParsedPacket', 38)]", "True"]


def test_conversion_from_a_later_exit_handler_refills_the_cache():
    # Exit handlers run last-registered first, so one registered before the
    # module's import runs after the cache was released.
    out = run_python("""
        import atexit

        def late():
            import _zelvorin_native as zn
            pkt = zn.NativeParsedPacket()
            pkt.udp = zn.NativeUDPInfo()
            pp = zn.convert_to_parsed_packet(pkt)
            print("late", type(pp).__name__, type(pp.udp).__name__)

        atexit.register(late)
        import _zelvorin_native as zn
        print("early", type(zn.convert_to_parsed_packet(zn.NativeParsedPacket())).__name__)
    """)
    assert out.splitlines() == ["early ParsedPacket", "late ParsedPacket UDPInfo"]


# Packets decoded by a parser: the layers that only decoding can fill.

import shutil  # noqa: E402
import struct  # noqa: E402

import zelvorin  # noqa: E402
from walk_defs import eth, ipv4, udp  # noqa: E402

INNER = ipv4(udp(b"abc", dport=5000), proto=17)


@pytest.fixture(scope="module")
def parser():
    return zn.NativeParser(zelvorin.PROTOCOLS_DIR)


def test_parse_to_dataclass_passes_the_callers_values(parser):
    buf = eth(INNER)
    pp = parser.parse_to_dataclass(buf, 1)
    assert pp.raw is buf
    assert (pp.timestamp, pp.link_type, pp.caplen, pp.wirelen) == (0.0, 1, 0, 0)
    pp = parser.parse_to_dataclass(buf, 1, False, 12.5, 60, 1514, 0)
    assert pp.raw is buf  # even without save_raw_bytes
    assert (pp.timestamp, pp.link_type, pp.caplen, pp.wirelen) == (12.5, 1, 60, 1514)
    # The rest is the record walk's packet, converted.
    via_record = zn.convert_to_parsed_packet(parser.parse_packet_struct(buf, 1))
    assert values(pp)[5:] == values(via_record)[5:]
    assert pp.udp.dport == 5000
    with pytest.raises(TypeError):
        parser.parse_to_dataclass(bytearray(buf), 1)
    with pytest.raises(TypeError):
        parser.parse_to_dataclass(buf, -1)


def vlan_tag(vid, prio=0, dei=0, ether_type=0x0800):
    return struct.pack(">HH", (prio << 13) | (dei << 12) | vid, ether_type)


def sll_header(packet_type, addr, protocol=0x0800):
    return struct.pack(">HHH8sH", packet_type, 1, len(addr), addr.ljust(8, b"\0"), protocol)


# (frame, link type, layer, expected positional values)
DECODED = [
    (eth(vlan_tag(100, prio=5, dei=1) + INNER, ether_type=0x8100), 1, "vlan", (100, 5, 1, 0x0800, b"")),
    (eth(ipv4(struct.pack(">HHI", 0x2000, 0x0800, 0xA1B2C3D4) + INNER, proto=47)), 1, "gre",
     (0x2000, 0x0800, None, 0xA1B2C3D4, None, b"")),
    (eth(ipv4(struct.pack(">HHHHI", 0x9000, 0x0800, 0xBEEF, 0, 77) + INNER, proto=47)), 1, "gre",
     (0x9000, 0x0800, 0xBEEF, None, 77, b"")),
    (sll_header(4, bytes.fromhex("020000000002")) + INNER, 113, "sll", (4, 1, "02:00:00:00:00:02", 0x0800, b"")),
]


@pytest.mark.parametrize("frame,link_type,layer,expected", DECODED,
                         ids=["vlan", "gre-key-only", "gre-checksum-sequence", "sll"])
def test_decoded_layers(parser, frame, link_type, layer, expected):
    pp = parser.parse_to_dataclass(frame, link_type)
    obj = getattr(pp, layer)
    assert values(obj)[:2] == expected[:2]
    assert values(obj) == expected
    assert pp.udp.dport == 5000
    vlan = pp.vlan.vlan_id if pp.vlan else 0
    assert pp.flow_key == (("10.0.0.1", 40000, "10.0.0.2", 5000, 17, vlan),
                           "10.0.0.1", "10.0.0.2", 40000, 5000, 17, vlan)


CAPTURE_LAYERS = [
    ("VlanPackets.pcap", "vlan", P.VLANInfo),
    ("various_gre.pcap", "gre", P.GREInfo),
    ("sll.pcap", "sll", P.SLLInfo),
    ("linux_dlt_sll2.pcap", "sll2", P.SLL2Info),
    ("MplsPackets.pcap", "mpls", P.MPLSInfo),
    ("vxlan.pcap", "vxlan", P.VXLANInfo),
    ("dhcp.pcap", "dhcp", P.DHCPInfo),
    ("dhcpv6-ia-na.pcap", "dhcpv6", P.DHCPv6Info),
    ("quic_handshake.pcap", "quic", P.QUICInfo),
]


@pytest.mark.parametrize("name,layer,cls", CAPTURE_LAYERS, ids=[row[1] for row in CAPTURE_LAYERS])
def test_real_captures_reach_every_layer_class(shared, parser, name, layer, cls):
    with zn.NativePipeline(str(shared / "captures" / name), parser) as pipeline:
        found = [getattr(p, layer) for p in pipeline if getattr(p, layer) is not None]
    assert found and all(type(obj) is cls for obj in found)


@pytest.fixture
def extra_parser(tmp_path):
    # The shipped definitions plus two that no record filler knows.
    defs = tmp_path / "defs"
    shutil.copytree(zelvorin.PROTOCOLS_DIR, defs)
    (defs / "zeta.yaml").write_text(
        "name: zeta\nfields:\n  - {name: label, type: length_prefixed, length_size: 1, format: string}\n"
        "next_protocol: {default: alpha}\n")
    (defs / "alpha.yaml").write_text("name: alpha\nfields:\n  - {name: code, type: fixed, size: 2}\n")
    parser = zn.NativeParser(str(defs))
    parser.add_protocol_routing("udp", 7777, "zeta")
    return parser


def test_extra_layers_in_name_order(extra_parser):
    pp = extra_parser.parse_to_dataclass(eth(ipv4(udp(b"\x02hi\x00\x05", dport=7777), proto=17)), 1)
    assert list(pp.extra_layers) == ["alpha", "zeta"]  # walked zeta first
    assert pp.extra_layers == {"alpha": {"code": 5}, "zeta": {"label": "hi"}}
    with pytest.raises(UnicodeDecodeError):
        extra_parser.parse_to_dataclass(eth(ipv4(udp(b"\x02\xff\xfe\x00\x05", dport=7777), proto=17)), 1)
