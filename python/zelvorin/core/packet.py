"""Python packet classes: one decoded packet and its layers.

The native engine builds these through ``NativeParser.parse_to_dataclass``,
``convert_to_parsed_packet`` and ``NativePipeline`` iteration. It calls every
class with positional arguments only, in the order of the fields below, and
sets two attributes by name afterwards: ``_handshake_types`` on a ``TLSInfo``
and ``crypto_fragments`` on a ``QUICInfo``, only when the packet has any.
Those two classes therefore keep an instance dict; the others use slots.

Texts (addresses, names) are ``str``; raw bytes (options, payloads,
connection identifiers) are ``bytes``. A layer's trailing ``raw`` field is
for the layer's own bytes; the engine passes it empty.
"""
from dataclasses import dataclass, field
from collections.abc import Sequence
from typing import Any, ClassVar, Optional

__all__ = [
    "ParsedPacket", "EthernetInfo", "IPInfo", "IP6Info", "TCPInfo", "UDPInfo", "TLSInfo",
    "DNSInfo", "ARPInfo", "ICMPInfo", "ICMP6Info", "VLANInfo", "SLLInfo", "SLL2Info", "GREInfo",
    "VXLANInfo", "MPLSInfo", "DHCPInfo", "DHCPv6Info", "QUICInfo",
]


@dataclass(slots=True)
class EthernetInfo:
    src: str = ""
    dst: str = ""
    type: int = 0  # EtherType
    raw: bytes = b""


@dataclass(slots=True)
class IPInfo:
    version: int = 4
    src: str = ""
    dst: str = ""
    proto: int = 0
    ttl: int = 0
    len: int = 0  # total length field
    id: int = 0
    flags: int = 0  # bit 1 don't fragment, bit 0 more fragments
    offset: int = 0  # fragment offset in 8-byte units
    options: bytes = b""


@dataclass(slots=True)
class IP6Info:
    version: int = 6
    src: str = ""
    dst: str = ""
    next_header: int = 0
    hop_limit: int = 0
    flow_label: int = 0
    len: int = 0  # payload length field
    ext_headers: bytes = b""


@dataclass(slots=True)
class TCPInfo:
    sport: int = 0
    dport: int = 0
    seq: int = 0
    ack_num: int = 0
    flags: int = 0
    win: int = 0
    urgent: int = 0
    options: bytes = b""
    raw: bytes = b""


@dataclass(slots=True)
class UDPInfo:
    sport: int = 0
    dport: int = 0
    len: int = 0
    raw: bytes = b""


@dataclass
class TLSInfo:
    version: Optional[str] = None  # "3.3"; None when no record was seen
    content_type: Optional[int] = None
    handshake_type: Optional[int] = None
    sni: list[str] = field(default_factory=list)
    cipher_suites: list[int] = field(default_factory=list)
    cipher_suite: Optional[int] = None  # chosen by the server
    alpn: list[str] = field(default_factory=list)
    signature_algorithms: list[int] = field(default_factory=list)
    supported_groups: list[int] = field(default_factory=list)
    session_id: Optional[bytes] = None
    certificates: list[bytes] = field(default_factory=list)
    extensions: dict[int, bytes] = field(default_factory=dict)
    ec_point_formats: list[int] = field(default_factory=list)
    record_length: int = 0
    raw: bytes = b""

    # Every handshake message type met, in order; set on the instance only
    # when there was one.
    _handshake_types: ClassVar[Sequence[int]] = ()


@dataclass(slots=True)
class DNSInfo:
    queries: list[str] = field(default_factory=list)
    answers: list[str] = field(default_factory=list)
    response_code: int = 0
    question_count: int = 0
    answer_count: int = 0
    authority_count: int = 0
    additional_count: int = 0
    flags: int = 0
    raw: bytes = b""


@dataclass(slots=True)
class ARPInfo:
    hw_type: int = 0
    proto_type: int = 0
    opcode: int = 0
    sender_mac: str = ""
    sender_ip: str = ""
    target_mac: str = ""
    target_ip: str = ""
    raw: bytes = b""


@dataclass(slots=True)
class ICMPInfo:
    type: int = 0
    code: int = 0
    rest_data: bytes = b""  # message bytes after the first four


@dataclass(slots=True)
class ICMP6Info:
    type: int = 0
    code: int = 0
    checksum: int = 0
    rest_data: bytes = b""


@dataclass(slots=True)
class VLANInfo:
    vlan_id: int = 0
    priority: int = 0
    dei: int = 0
    ether_type: int = 0
    raw: bytes = b""


@dataclass(slots=True)
class SLLInfo:
    packet_type: int = 0
    arphrd_type: int = 0
    addr: str = ""
    protocol: int = 0
    raw: bytes = b""


@dataclass(slots=True)
class SLL2Info:
    protocol_type: int = 0
    interface_index: int = 0
    arphrd_type: int = 0
    packet_type: int = 0
    addr: str = ""
    raw: bytes = b""


@dataclass(slots=True)
class GREInfo:
    flags: int = 0
    protocol_type: int = 0
    checksum: Optional[int] = None  # each None when the header lacks it
    key: Optional[int] = None
    sequence: Optional[int] = None
    raw: bytes = b""


@dataclass(slots=True)
class VXLANInfo:
    flags: int = 0
    vni: int = 0
    raw: bytes = b""


@dataclass(slots=True)
class MPLSInfo:
    label: int = 0
    tc: int = 0
    ttl: int = 0
    stack_depth: int = 0
    bottom_of_stack: bool = False
    raw: bytes = b""


@dataclass(slots=True)
class DHCPInfo:
    op: int = 0
    htype: int = 0
    xid: int = 0
    ciaddr: str = ""
    yiaddr: str = ""
    siaddr: str = ""
    giaddr: str = ""
    chaddr: str = ""
    options_raw: bytes = b""
    raw: bytes = b""


@dataclass(slots=True)
class DHCPv6Info:
    msg_type: int = 0
    transaction_id: int = 0
    options_raw: bytes = b""
    raw: bytes = b""


@dataclass
class QUICInfo:
    is_long_header: bool = True
    packet_type: int = 0
    version: int = 0
    dcid: bytes = b""
    scid: bytes = b""
    dcid_len: int = 0
    scid_len: int = 0
    token: bytes = b""
    token_len: int = 0
    spin_bit: bool = False
    sni: Optional[str] = None
    alpn: list[str] = field(default_factory=list)
    cipher_suites: list[int] = field(default_factory=list)
    version_str: str = ""
    packet_type_str: str = ""
    raw: bytes = b""

    # (stream offset, bytes) of each CRYPTO frame of a decrypted Initial
    # packet, in the order met; set on the instance only when there was one.
    crypto_fragments: ClassVar[Sequence[tuple[int, bytes]]] = ()


# ((first address, first port, second address, second port, protocol, vlan),
#  source address, destination address, source port, destination port,
#  protocol, vlan); the first six are in the direction-independent order.
FlowKey = tuple[tuple[str, int, str, int, int, int], str, str, int, int, int, int]


@dataclass(slots=True)
class ParsedPacket:
    timestamp: float = 0.0
    raw: bytes = b""  # captured bytes
    link_type: int = 0
    caplen: int = 0
    wirelen: int = 0
    ip_len: int = 0
    trans_len: int = 0
    app_len: int = 0
    eth: Optional[EthernetInfo] = None
    ip: Optional[IPInfo] = None
    ip6: Optional[IP6Info] = None
    tcp: Optional[TCPInfo] = None
    udp: Optional[UDPInfo] = None
    icmp: Optional[ICMPInfo] = None
    tls: Optional[TLSInfo] = None
    http: Optional[Any] = None
    dns: Optional[DNSInfo] = None
    is_client_to_server: bool = True
    packet_index: int = -1  # -1 when unknown
    flow_index: int = -1
    relative_time: Optional[float] = None  # since the flow's first packet
    inter_arrival_time: Optional[float] = None  # since the flow's previous packet
    app_protocol: Optional[str] = None
    label: Optional[Any] = None
    payload: bytes = b""  # TCP payload
    flow_key: Optional[FlowKey] = None  # None without an IP layer
    extra_layers: Optional[dict[str, dict[str, Any]]] = None  # definition-only layers
    arp: Optional[ARPInfo] = None
    icmp6: Optional[ICMP6Info] = None
    vlan: Optional[VLANInfo] = None
    sll: Optional[SLLInfo] = None
    sll2: Optional[SLL2Info] = None
    gre: Optional[GREInfo] = None
    vxlan: Optional[VXLANInfo] = None
    mpls: Optional[MPLSInfo] = None
    dhcp: Optional[DHCPInfo] = None
    dhcpv6: Optional[DHCPv6Info] = None
    quic: Optional[QUICInfo] = None
