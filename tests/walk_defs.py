"""Definitions and packet bytes for the record walk and TLS merging tests.

The definitions use the field names that the record fillers read, and decode
standard header layouts, so a packet comes out the same whether a layer is
taken by a built-in fast parser or by its definition and filler.
"""
import struct

ETHERNET = 1

BASE_DEFS = {
    "link_types.yaml": "link_types: {1: ethernet, 150: hop_1, 151: shim}\n",
    "ethernet.yaml": """
        name: ethernet
        fields:
          - {name: dst, type: fixed, size: 6, format: mac}
          - {name: src, type: fixed, size: 6, format: mac}
          - {name: ether_type, type: fixed, size: 2}
        next_protocol: {field: ether_type, mapping: {0x0800: ipv4}}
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
          - {name: identification, type: fixed, size: 2}
          - name: frag
            type: bitfield
            group_size: 2
            fields: [{name: reserved, bits: 1}, {name: df, bits: 1}, {name: mf, bits: 1},
                     {name: fragment_offset, bits: 13}]
          - {name: ttl, type: fixed, size: 1}
          - {name: protocol, type: fixed, size: 1}
          - {name: checksum, type: fixed, size: 2}
          - {name: src, type: fixed, size: 4, format: ipv4}
          - {name: dst, type: fixed, size: 4, format: ipv4}
        header_size_field: header_length
        total_length_field: total_length
        next_protocol: {field: protocol, mapping: {6: tcp, 17: udp}}
    """,
    "tcp.yaml": """
        name: tcp
        fields:
          - {name: src_port, type: fixed, size: 2}
          - {name: dst_port, type: fixed, size: 2}
          - {name: seq, type: fixed, size: 4}
          - {name: ack_num, type: fixed, size: 4}
          - name: off
            type: bitfield
            group_size: 1
            fields: [{name: data_offset, bits: 4}]
          - {name: flags, type: fixed, size: 1}
          - {name: window, type: fixed, size: 2}
          - {name: checksum, type: fixed, size: 2}
          - {name: urgent_pointer, type: fixed, size: 2}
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
        next_protocol: {field: [dst_port, src_port], mapping: {9999: probe}}
    """,
    # An application layer that no built-in parser knows.
    "probe.yaml": """
        name: probe
        fields:
          - {name: magic, type: fixed, size: 2}
        next_protocol: {default: ethernet}
    """,
    # A 4-byte shim before Ethernet whose "cut" caps everything after it.
    "shim.yaml": """
        name: shim
        fields:
          - {name: cut, type: fixed, size: 4}
        total_length_field: cut
        next_protocol: {default: ethernet}
    """,
}

# Twenty one-byte layers hop_1 -> hop_2 -> ...; hop_k names ethernet when its
# byte is k, so the byte picks where Ethernet starts in the chain.
for k in range(1, 21):
    BASE_DEFS[f"hop_{k}.yaml"] = f"""
        name: hop_{k}
        fields:
          - {{name: b, type: fixed, size: 1}}
        next_protocol: {{field: b, mapping: {{{k}: ethernet}}, default: hop_{k + 1}}}
    """

TLS_DEFS = {
    "tls_stream.yaml": """
        name: tls_stream
        fields:
          - {name: records, type: repeat, sub_protocol: tls_record, merge: tls}
    """,
    "tls_record.yaml": """
        name: tls_record
        fields:
          - {name: content_type, type: fixed, size: 1}
          - {name: version_major, type: fixed, size: 1}
          - {name: version_minor, type: fixed, size: 1}
          - {name: record_length, type: fixed, size: 2}
          - {name: record_end, type: computed, expression: "record_length + 5"}
        total_length_field: record_end
        next_protocol: {field: content_type, mapping: {22: tls_handshake}}
    """,
    "tls_handshake.yaml": """
        name: tls_handshake
        fields:
          - {name: handshake_type, type: fixed, size: 1}
          - {name: length, type: fixed, size: 3}
          - {name: message_end, type: computed, expression: "length + 4"}
        total_length_field: message_end
        next_protocol:
          field: handshake_type
          mapping: {1: tls_client_hello, 2: tls_server_hello, 11: tls_certificate}
    """,
    "tls_client_hello.yaml": """
        name: tls_client_hello
        fields:
          - {name: client_version, type: fixed, size: 2}
          - {name: random, type: fixed, size: 32, format: bytes}
          - {name: session_id, type: length_prefixed, length_size: 1}
          - {name: cipher_suites_length, type: fixed, size: 2}
          - {name: cipher_suite_count, type: computed, expression: "cipher_suites_length / 2"}
          - {name: cipher_suites, type: counted_list, count_field: cipher_suite_count, size: 2}
          - {name: compression_methods, type: length_prefixed, length_size: 1}
          - name: extensions
            type: prefixed_list
            list_length_size: 2
            type_size: 2
            item_length_size: 2
            type_mapping: {0: tls_ext_sni, 10: tls_ext_supported_groups, 13: tls_ext_signature_algorithms,
                           16: tls_ext_alpn}
    """,
    "tls_server_hello.yaml": """
        name: tls_server_hello
        fields:
          - {name: server_version, type: fixed, size: 2}
          - {name: random, type: fixed, size: 32, format: bytes}
          - {name: session_id, type: length_prefixed, length_size: 1}
          - {name: cipher_suite, type: fixed, size: 2}
          - {name: compression_method, type: fixed, size: 1}
          - name: extensions
            type: prefixed_list
            list_length_size: 2
            type_size: 2
            item_length_size: 2
            type_mapping: {0: tls_ext_sni, 16: tls_ext_alpn}
    """,
    "tls_certificate.yaml": """
        name: tls_certificate
        fields:
          - {name: certificates, type: prefixed_list, list_length_size: 3, item_length_size: 3}
    """,
    "tls_ext_sni.yaml": """
        name: tls_ext_sni
        fields:
          - {name: list_length, type: fixed, size: 2}
          - {name: name_type, type: fixed, size: 1}
          - {name: server_name, type: length_prefixed, length_size: 2, format: string}
    """,
    "tls_ext_alpn.yaml": """
        name: tls_ext_alpn
        fields:
          - {name: protocols, type: prefixed_list, list_length_size: 2, item_length_size: 1}
    """,
    "tls_ext_supported_groups.yaml": """
        name: tls_ext_supported_groups
        fields:
          - {name: list_length, type: fixed, size: 2}
          - {name: count, type: computed, expression: "list_length / 2"}
          - {name: groups, type: counted_list, count_field: count, size: 2}
    """,
    "tls_ext_signature_algorithms.yaml": """
        name: tls_ext_signature_algorithms
        fields:
          - {name: list_length, type: fixed, size: 2}
          - {name: count, type: computed, expression: "list_length / 2"}
          - {name: algorithms, type: counted_list, count_field: count, size: 2}
    """,
}

ALL_DEFS = {**BASE_DEFS, **TLS_DEFS}

MAC_DST = bytes.fromhex("020000000001")
MAC_SRC = bytes.fromhex("020000000002")


def eth(payload, ether_type=0x0800):
    return MAC_DST + MAC_SRC + struct.pack(">H", ether_type) + payload


def ipv4(payload, proto=6, total_length=None, ident=0x1234, ttl=64, df=True, src=b"\x0a\0\0\x01",
         dst=b"\x0a\0\0\x02"):
    if total_length is None:
        total_length = 20 + len(payload)
    frag = 0x4000 if df else 0
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, total_length, ident, frag, ttl, proto, 0, src, dst) + payload


def tcp(payload, sport=40000, dport=443, seq=1000, ack=2000, flags=0x18, window=512):
    return struct.pack(">HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, window, 0, 0) + payload


def udp(payload, sport=40000, dport=9999):
    return struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload


def tls_record(content_type, body, version=(3, 3)):
    return struct.pack(">BBBH", content_type, version[0], version[1], len(body)) + body


def handshake(msg_type, body):
    return struct.pack(">B", msg_type) + len(body).to_bytes(3, "big") + body


def _ext(ext_type, data):
    return struct.pack(">HH", ext_type, len(data)) + data


def _u16_list(values):
    return struct.pack(">H", 2 * len(values)) + b"".join(struct.pack(">H", v) for v in values)


def _sni(name):
    entry = b"\0" + struct.pack(">H", len(name)) + name.encode()
    return _ext(0, struct.pack(">H", len(entry)) + entry)


def _alpn(protocols):
    items = b"".join(bytes([len(p)]) + p.encode() for p in protocols)
    return _ext(16, struct.pack(">H", len(items)) + items)


def client_hello(sni=None, alpn=(), ciphers=(0x1301,), groups=(), sigalgs=()):
    exts = b""
    if sni is not None:
        exts += _sni(sni)
    if groups:
        exts += _ext(10, _u16_list(groups))
    if sigalgs:
        exts += _ext(13, _u16_list(sigalgs))
    if alpn:
        exts += _alpn(alpn)
    body = struct.pack(">H", 0x0303) + bytes(32) + b"\0" + _u16_list(ciphers) + b"\x01\x00"
    return body + struct.pack(">H", len(exts)) + exts


def server_hello(cipher, alpn=()):
    exts = _alpn(alpn) if alpn else b""
    body = struct.pack(">H", 0x0303) + bytes(32) + b"\0" + struct.pack(">HB", cipher, 0)
    return body + struct.pack(">H", len(exts)) + exts


def certificate(certs):
    items = b"".join(len(c).to_bytes(3, "big") + c for c in certs)
    return len(items).to_bytes(3, "big") + items
