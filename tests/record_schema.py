"""The Python attributes of the record classes and of NativeParsedPacket.

Each class maps to its attributes in registration order as (name, kind,
default). Kinds:
  int, float, bool   plain scalars
  str, strs          text, list of texts (strict UTF-8 on read)
  ints, u8s          list of int, list of int 0..255
  bytes              byte string accepting only bytes
  text_bytes         byte string read as bytes, written as text (rest_data)
  flag               read-only bool computed from the record
  readonly           other read-only attribute
  certs, frags       certificates, crypto_fragments
  record             optional embedded record of the packet (None by default)
"""

ETH = [("src", "str", ""), ("dst", "str", ""), ("type", "int", 0)]
ICMP = [("type", "int", 0), ("code", "int", 0), ("checksum", "int", 0),
        ("rest_data", "text_bytes", b"")]

SCHEMA = {
    "NativeEthernetInfo": ETH,
    "NativeIPInfo": [
        ("version", "int", 4), ("src", "str", ""), ("dst", "str", ""), ("proto", "int", 0),
        ("ttl", "int", 0), ("len", "int", 0), ("id", "int", 0), ("flags", "int", 0),
        ("offset", "int", 0), ("is_fragment", "flag", False), ("is_fragmented", "flag", False),
        ("more_fragments", "flag", False),
    ],
    "NativeIP6Info": [
        ("version", "int", 6), ("src", "str", ""), ("dst", "str", ""), ("next_header", "int", 0),
        ("hop_limit", "int", 0), ("flow_label", "int", 0), ("len", "int", 0),
    ],
    "NativeTCPInfo": [
        ("sport", "int", 0), ("dport", "int", 0), ("seq", "int", 0), ("ack_num", "int", 0),
        ("flags", "int", 0), ("win", "int", 0), ("urgent", "int", 0), ("options", "bytes", b""),
    ] + [(f, "flag", False) for f in ("syn", "fin", "rst", "psh", "ack", "urg", "ece", "cwr",
                                      "is_handshake", "is_handshake_ack")],
    "NativeUDPInfo": [("sport", "int", 0), ("dport", "int", 0), ("len", "int", 0)],
    "NativeTLSInfo": [
        ("version", "str", ""), ("content_type", "int", -1), ("handshake_type", "int", -1),
        ("sni", "str", ""), ("cipher_suites", "ints", []), ("cipher_suite", "int", -1),
        ("record_length", "int", 0), ("alpn", "strs", []), ("signature_algorithms", "ints", []),
        ("supported_groups", "ints", []), ("handshake_types", "ints", []),
        ("certificates", "certs", []),
    ],
    "NativeDNSInfo": [
        ("queries", "strs", []), ("response_code", "int", 0), ("question_count", "int", 0),
        ("answer_count", "int", 0), ("authority_count", "int", 0), ("additional_count", "int", 0),
        ("flags", "int", 0), ("is_query", "flag", True), ("is_response", "flag", False),
    ],
    "NativeARPInfo": [
        ("hw_type", "int", 0), ("proto_type", "int", 0), ("opcode", "int", 0),
        ("sender_mac", "str", ""), ("sender_ip", "str", ""), ("target_mac", "str", ""),
        ("target_ip", "str", ""),
    ],
    "NativeICMPInfo": ICMP,
    "NativeICMP6Info": ICMP,
    "NativeGREInfo": [
        ("flags", "int", 0), ("protocol_type", "int", 0), ("checksum", "int", 0), ("key", "int", 0),
        ("sequence", "int", 0), ("has_checksum", "bool", False), ("has_key", "bool", False),
        ("has_sequence", "bool", False),
    ],
    "NativeVXLANInfo": [("flags", "int", 0), ("vni", "int", 0)],
    "NativeMPLSInfo": [
        ("label", "int", 0), ("tc", "int", 0), ("ttl", "int", 0), ("stack_depth", "int", 0),
        ("bottom_of_stack", "bool", False),
    ],
    "NativeDHCPInfo": [
        ("op", "int", 0), ("htype", "int", 0), ("xid", "int", 0), ("ciaddr", "str", ""),
        ("yiaddr", "str", ""), ("siaddr", "str", ""), ("giaddr", "str", ""),
        ("chaddr", "str", ""), ("options_raw", "u8s", []),
    ],
    "NativeDHCPv6Info": [
        ("msg_type", "int", 0), ("transaction_id", "int", 0), ("options_raw", "u8s", []),
    ],
    "NativeQUICInfo": [
        ("is_long_header", "bool", True), ("packet_type", "int", 0), ("version", "int", 0),
        ("dcid", "bytes", b""), ("scid", "bytes", b""), ("dcid_len", "int", 0),
        ("scid_len", "int", 0), ("token", "bytes", b""), ("token_len", "int", 0),
        ("spin_bit", "bool", False), ("sni", "str", ""), ("alpn", "strs", []),
        ("cipher_suites", "ints", []), ("version_str", "str", ""),
        ("packet_type_str", "str", ""), ("crypto_fragments", "frags", []),
    ],
    "NativeParsedPacket": [
        ("timestamp", "float", 0.0), ("raw_data", "bytes", b""), ("link_layer_type", "int", 0),
        ("caplen", "int", 0), ("wirelen", "int", 0), ("ip_len", "int", 0),
        ("trans_len", "int", 0), ("app_len", "int", 0),
    ] + [(r, "record", None) for r in ("eth", "ip", "ip6", "tcp", "udp", "tls", "dns", "arp",
                                       "icmp", "icmp6", "quic")] + [
        ("is_client_to_server", "bool", True), ("packet_index", "int", -1),
        ("flow_index", "int", -1), ("_raw_tcp_payload", "bytes", b""),
        ("payload", "readonly", b""), ("has_payload", "readonly", False),
        ("tls_bytes_consumed", "int", 0),
    ],
}

# The record class behind each optional attribute of the packet.
PACKET_RECORDS = {
    "eth": "NativeEthernetInfo", "ip": "NativeIPInfo", "ip6": "NativeIP6Info",
    "tcp": "NativeTCPInfo", "udp": "NativeUDPInfo", "tls": "NativeTLSInfo",
    "dns": "NativeDNSInfo", "arp": "NativeARPInfo", "icmp": "NativeICMPInfo",
    "icmp6": "NativeICMP6Info", "quic": "NativeQUICInfo",
}


def attributes(kinds=None):
    """(class name, attribute, kind, default) for every attribute, optionally of some kinds."""
    return [(cls, name, kind, default)
            for cls, attrs in SCHEMA.items()
            for name, kind, default in attrs
            if kinds is None or kind in kinds]


def ids(rows):
    return [f"{r[0]}.{r[1]}" for r in rows]
