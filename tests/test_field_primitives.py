"""Field primitives and hard-coded decoders, run through a one-layer probe."""
import pytest

from yaml_defs import parse_probe, probe_defs, probe_parser, parser_for

INT64_MIN = -(2**63)

# (fields, packet bytes, expected probe fields, bytes taken by the header)
CASES = [
    # fixed: formats only apply at their own size; anything else is an integer
    ("- {name: v, type: fixed, size: 8, format: ipv4}", bytes(range(1, 9)), {"v": 0x0102030405060708}, 8),
    ("- {name: v, type: fixed, size: 4, format: ipv4}", b"\x0a\x00\x00\xfe", {"v": "10.0.0.254"}, 4),
    ("- {name: v, type: fixed, size: 6, format: mac}", bytes.fromhex("00a0c9ffee01"), {"v": "00:a0:c9:ff:ee:01"}, 6),
    ("- {name: v, type: fixed, size: 16, format: ipv6}",
     bytes.fromhex("20010db8000000000000000000000001"), {"v": "2001:db8::1"}, 16),
    ("- {name: v, type: fixed, size: 2, format: int}", b"\xff\xfe", {"v": -2}, 2),
    ("- {name: v, type: fixed, size: 2}", b"\xff\xfe", {"v": 65534}, 2),
    ("- {name: v, type: fixed, size: 8, format: int}", b"\xff" * 8, {"v": -1}, 8),
    ("- {name: v, type: fixed, size: 3, format: int}", b"\x7f\xff\xff", {"v": 0x7FFFFF}, 3),
    ("- {name: v, type: fixed, size: 10}", b"\x99\x99" + bytes(range(1, 9)), {"v": 0x0102030405060708}, 10),
    ("- {name: v, type: fixed, size: 2, endian: little}", b"\x01\x02", {"v": 513}, 2),
    ("- {name: v, type: fixed, size: 2, endian: Big}", b"\x01\x02", {"v": 513}, 2),
    ("- {name: v, type: fixed, size: 3, format: hex}", b"\xde\xad\xbe", {"v": b"\xde\xad\xbe"}, 3),
    ("- {name: v, type: fixed, size: 0, format: bytes}", b"ab", {"v": b""}, 0),
    ("- {name: v, type: fixed, size: 0}", b"ab", {"v": 0}, 0),
    # too short: nothing stored, the next field starts at the same offset
    ("- {name: v, type: fixed, size: 4}\n- {name: w, type: fixed, size: 2}", b"\x01\x02", {"w": 0x0102}, 2),
    # a negative size counts as 0
    ("- {name: v, type: fixed, size: -3}", b"ab", {"v": 0}, 0),
    # bitfield: entries from the most significant end, under their own names
    ("- {name: g, type: bitfield, group_size: 1, fields: [{name: a, bits: 4}, {name: b, bits: 1},"
     " {name: c, bits: 3}]}", b"\x4a", {"a": 4, "b": 1, "c": 2}, 1),
    ("- {name: g, type: bitfield, group_size: 2, fields: [{name: a, bits: 3}, {name: b, bits: 13}]}",
     b"\x40\x05", {"a": 2, "b": 5}, 2),
    ("- {name: g, type: bitfield, group_size: 2}", b"\x40\x05", {}, 2),
    # bits beyond the group wrap their shift modulo 64; 64 bits or more take the whole value
    ("- {name: g, type: bitfield, group_size: 2, fields: [{name: a, bits: 12}, {name: b, bits: 12}]}",
     b"\xab\xcd", {"a": 0xABC, "b": 0}, 2),
    ("- {name: g, type: bitfield, group_size: 8, fields: [{name: a, bits: 64}]}",
     b"\xff" * 8, {"a": -1}, 8),
    ("- {name: g, type: bitfield, group_size: 1, fields: [{name: a, bits: 100}, {name: b, bits: -4}]}",
     b"\x5a", {"a": 0, "b": 0}, 1),
    ("- {name: g, type: bitfield, group_size: 10, fields: [{name: a, bits: 8}]}",
     b"\x00\x01" + bytes(range(2, 10)), {"a": 8}, 10),
    # length_prefixed: a prefix claiming too much takes the rest
    ("- {name: v, type: length_prefixed, length_size: 1}", b"\xc8" + bytes(range(9)), {"v": bytes(range(9))}, 10),
    ("- {name: v, type: length_prefixed, length_size: 2, format: string}", b"\x00\x02hi!", {"v": "hi"}, 4),
    ("- {name: v, type: length_prefixed, length_size: 2, format: count}", b"\x00\x02hi!", {"v": 2}, 4),
    ("- {name: v, type: length_prefixed, length_size: 0}", b"xy", {"v": b""}, 0),
    ("- {name: v, type: length_prefixed, length_size: 4}", b"\x00\x00", {}, 0),
    # rest
    ("- {name: v, type: rest, format: length}", b"abcd", {"v": 4}, 4),
    ("- {name: v, type: rest}", b"abcd", {"v": b"abcd"}, 4),
    # counted_list of fixed-size integers
    ("- {name: n, type: fixed, size: 1}\n- {name: v, type: counted_list, count_field: n, size: 2}",
     b"\x05\x00\x01\x00\x02\x09", {"n": 5, "v": [1, 2]}, 5),
    ("- {name: n, type: fixed, size: 1}\n- {name: v, type: counted_list, count_field: n, size: 2}",
     b"\x02\xff\xff\x00\x07\x09", {"n": 2, "v": [65535, 7]}, 5),
    ("- {name: n, type: fixed, size: 1}\n- {name: v, type: counted_list, count_field: n, size: 0}",
     b"\x02\x01\x02", {"n": 2}, 1),
    ("- {name: n, type: fixed, size: 1}\n- {name: v, type: counted_list, count_field: n, size: 1}",
     b"\x00\x01\x02", {"n": 0}, 1),
    ("- {name: n, type: fixed, size: 1, format: bytes}\n- {name: v, type: counted_list, count_field: n, size: 1}",
     b"\x02\x01\x02", {"n": b"\x02"}, 1),
    ("- {name: v, type: counted_list, count_field: missing, size: 1}\n- {name: w, type: fixed, size: 1}",
     b"\x02\x01", {"w": 2}, 1),
    # prefixed_list of plain items: the list's extent is taken even when an item stops early
    ("- {name: v, type: prefixed_list, list_length_size: 2, item_length_size: 1}",
     b"\x00\x07\x02h2\x08http/1.1", {"v": ["h2"]}, 9),
    ("- {name: v, type: prefixed_list, list_length_size: 2, item_length_size: 1, item_format: bytes}",
     b"\x00\x06\x02h2\x02h3zz", {"v": ["h2", "h3"]}, 8),
    ("- {name: v, type: prefixed_list, list_length_size: 1, item_length_size: 0}", b"\x02ab", {"v": []}, 3),
    ("- {name: v, type: prefixed_list, list_length_size: 1, item_length_size: 1}", b"\xffab", {"v": []}, 3),
    ("- {name: v, type: prefixed_list, list_length_size: 3, item_length_size: 1}", b"\x00\x00", {}, 0),
    # computed after the bytes are used up; the first other field after the end stops the layer
    ("- {name: a, type: fixed, size: 1}\n- {name: c, type: computed, expression: a * 10}",
     b"\x04", {"a": 4, "c": 40}, 1),
    ("- {name: a, type: fixed, size: 1}\n- {name: b, type: fixed, size: 1}\n"
     "- {name: c, type: computed, expression: a * 10}", b"\x04", {"a": 4}, 1),
    # hardcoded: bsd loopback address family in either byte order
    ("- {name: af, type: hardcoded, parser: bsd_loopback_af}", b"\x02\x00\x00\x00", {"af": 0x0800}, 4),
    ("- {name: af, type: hardcoded, parser: bsd_loopback_af}", b"\x00\x00\x00\x02", {"af": 0x0800}, 4),
    ("- {name: af, type: hardcoded, parser: bsd_loopback_af}", b"\x1e\x00\x00\x00", {"af": 0x86DD}, 4),
    ("- {name: af, type: hardcoded, parser: bsd_loopback_af}", b"\x00\x00\x00\x18", {"af": 0x86DD}, 4),
    ("- {name: af, type: hardcoded, parser: bsd_loopback_af}", b"\x07\x00\x00\x00", {"af": 7}, 4),
    ("- {name: af, type: hardcoded, parser: bsd_loopback_af}", b"\x02\x00\x00", {"af": 0}, 0),
    ("- {name: x, type: hardcoded, parser: DNS_NAME}", b"\x01a\x00", {}, 0),
    # nflog: the payload attribute (type 9) after the 4-byte header
    ("- {name: p, type: hardcoded, parser: nflog_payload}", b"\x02\x00\x00\x00abc", {}, 7),
    ("- {name: p, type: hardcoded, parser: nflog_payload}",
     b"\x02\x00\x00\x00" + b"\x05\x00\x01\x00x\x00\x00\x00" + b"\x08\x00\x09\x00PAYL" + b"zz",
     {"p": b"PAYL", "_nflog_payload_offset": 16}, 20),
    ("- {name: p, type: hardcoded, parser: nflog_payload}",
     b"\x02\x00\x00\x00" + b"\x20\x00\x09\x80PAY", {"p": b"PAY", "_nflog_payload_offset": 8}, 11),
    ("- {name: p, type: hardcoded, parser: nflog_payload}",
     b"\x02\x00\x00\x00" + b"\x02\x00\x09\x00PAY", {}, 11),
    ("- {name: p, type: hardcoded, parser: nflog_payload}",
     b"\x02\x00\x00\x00" + b"\x08\x00\x01\x00abcd" + b"\x04\x00\x02\x00", {}, 16),
]


@pytest.mark.parametrize("fields, data, expected, taken", CASES)
def test_primitive(tmp_path, fields, data, expected, taken):
    got, took, _ = parse_probe(probe_parser(tmp_path, fields), data)
    assert got == expected
    assert took == taken


DNS_FIELD = "- {name: qname, type: hardcoded, parser: dns_name}"


@pytest.mark.parametrize(
    "data, name, taken",
    [
        (b"\x01a\x02bc\x00", "a.bc", 6),
        (b"\x00", "", 1),
        (b"\x01a\x02bc\x00tail", "a.bc", 6),
        # a label running past the message stops just past its length byte
        (b"\x01a\x09bc", "a", 3),
        # 0x45 is taken as a label length
        (b"\x45" + b"x" * 69 + b"\x00", "x" * 69, 71),
        # a pointer past the message ends the name just past the pointer
        (b"\x01a\xc0\x50", "a", 4),
        # a pointer whose second byte is missing is not taken
        (b"\x01a\xc0", "a", 2),
        # a pointer loop stops after 64 pointers
        (b"\x01a\xc0\x00", ".".join(["a"] * 64), 4),
    ],
)
def test_dns_name(tmp_path, data, name, taken):
    got, took, _ = parse_probe(probe_parser(tmp_path, DNS_FIELD), data)
    assert got == {"qname": name}
    assert took == taken


def test_dns_name_pointer_to_an_earlier_name(tmp_path):
    # Two names; the second is one pointer to the first (offset 2 of the
    # layer, which is its own message). It takes 2 bytes whatever it points at.
    fields = """
    - {name: id, type: fixed, size: 2}
    - {name: first, type: hardcoded, parser: dns_name}
    - {name: second, type: hardcoded, parser: dns_name}
    - {name: after, type: fixed, size: 1}
    """
    data = b"\x12\x34" + b"\x03www\x07example\x03com\x00" + b"\xc0\x02" + b"\x7f"
    got, took, _ = parse_probe(probe_parser(tmp_path, fields), data)
    assert got == {"id": 0x1234, "first": "www.example.com", "second": "www.example.com", "after": 0x7F}
    assert took == len(data)


def test_dns_name_in_a_nested_layer_resolves_against_the_outer_layer(tmp_path):
    # The pointer inside the length-prefixed sub-protocol targets a name
    # before the sub-protocol's bytes: the message is the whole outer layer.
    files = probe_defs(
        """
        - {name: first, type: hardcoded, parser: dns_name}
        - {name: rr, type: length_prefixed, length_size: 1, sub_protocol: record}
        """,
        extra={"record.yaml": "name: record\nfields:\n  - {name: owner, type: hardcoded, parser: dns_name}\n"},
    )
    parser = parser_for(tmp_path / "d", files)
    got, _, _ = parse_probe(parser, b"\x02ab\x00" + b"\x02\xc0\x00")
    assert got == {"first": "ab", "owner": "ab"}


SUB = {
    "item.yaml": """
    name: item
    fields:
      - {name: kind, type: fixed, size: 1}
      - {name: value, type: rest}
    """,
    "pair.yaml": """
    name: pair
    fields:
      - {name: x, type: fixed, size: 1}
      - {name: y, type: fixed, size: 1}
    """,
}


@pytest.mark.parametrize(
    "fields, data, expected, taken",
    [
        # nested fields merge without a prefix; the sub-protocol's next layer is ignored
        ("- {name: v, type: length_prefixed, length_size: 1, sub_protocol: pair}\n"
         "- {name: z, type: fixed, size: 1}", b"\x02\x05\x06\x07", {"x": 5, "y": 6, "z": 7}, 4),
        ("- {name: v, type: length_prefixed, length_size: 1, sub_protocol: nothing}", b"\x01\x05", {}, 2),
        # tlv: unmapped types skipped, a later item overwrites the same names
        ("- {name: t, type: tlv, type_size: 1, length_size: 1, type_mapping: {1: item}}",
         b"\x01\x02\x0aA" + b"\x07\x01Z" + b"\x01\x02\x0bB", {"kind": 0x0B, "value": b"B"}, 11),
        # an item whose value overruns ends the walk just past its header
        ("- {name: t, type: tlv, type_size: 1, length_size: 1, type_mapping: {1: item}}",
         b"\x01\x02\x0aA" + b"\x01\x09\x0b", {"kind": 0x0A, "value": b"A"}, 6),
        ("- {name: t, type: tlv, type_size: 2, length_size: 2, type_mapping: {0x10001: item, 1: pair}}",
         b"\x00\x01\x00\x02\x03\x04", {"x": 3, "y": 4}, 6),
        ("- {name: t, type: tlv, type_size: 0, length_size: 0, type_mapping: {0: item}}", b"\x01\x02", {}, 0),
        # counted_list of items: consumed, nothing stored
        ("- {name: n, type: fixed, size: 1}\n- {name: v, type: counted_list, count_field: n, item_protocol: pair}",
         b"\x02\x01\x02\x03\x04\x05", {"n": 2}, 5),
        ("- {name: n, type: fixed, size: 1}\n- {name: v, type: counted_list, count_field: n, item_protocol: pair}",
         b"\x09\x01\x02\x03", {"n": 9}, 4),
        # typed prefixed_list: items stored as "<protocol>.<field>"
        ("- {name: ext, type: prefixed_list, list_length_size: 1, type_size: 1, item_length_size: 1,"
         " type_mapping: {1: pair, 2: item}}",
         b"\x0a" + b"\x01\x02\x05\x06" + b"\x09\x00" + b"\x02\x02\x08Q" + b"rest",
         {"pair.x": 5, "pair.y": 6, "item.kind": 8, "item.value": b"Q"}, 11),
        # a typed item overrunning the list stops the walk; the list extent is still taken
        ("- {name: ext, type: prefixed_list, list_length_size: 1, type_size: 1, item_length_size: 1,"
         " type_mapping: {1: pair}}", b"\x06\x01\x02\x05\x06\x01\x07ab", {"pair.x": 5, "pair.y": 6}, 7),
        # plain repeat: items merged, a later item wins
        ("- {name: r, type: repeat, sub_protocol: pair}", b"\x01\x02\x03\x04\x05", {"x": 5, "y": 4}, 5),
        ("- {name: r, type: repeat, sub_protocol: nothing}\n- {name: z, type: fixed, size: 1}", b"\x01", {"z": 1}, 1),
    ],
)
def test_nested_primitives(tmp_path, fields, data, expected, taken):
    parser = parser_for(tmp_path / "d", probe_defs(fields, extra=SUB))
    got, took, _ = parse_probe(parser, data)
    assert got == expected
    assert took == taken


def test_plain_repeat_stops_after_256_items(tmp_path):
    files = probe_defs(
        "- {name: r, type: repeat, sub_protocol: one}",
        extra={"one.yaml": "name: one\nfields:\n  - {name: b, type: fixed, size: 1}\n"},
    )
    parser = parser_for(tmp_path / "d", files)
    got, took, tail = parse_probe(parser, bytes(range(256)) + b"\xaa\xbb")
    assert got == {"b": 255}
    assert (took, tail) == (256, b"\xaa\xbb")


@pytest.mark.parametrize(
    "fields",
    [
        "- {name: n, type: computed, expression: '1'}\n- {name: v, type: counted_list, count_field: n, item_protocol: probe}",
        "- {name: r, type: repeat, sub_protocol: probe}",
        "- {name: v, type: length_prefixed, length_size: 0, sub_protocol: probe}\n"
        "- {name: r, type: repeat, sub_protocol: probe}",
    ],
)
def test_self_referring_definitions_end(tmp_path, fields):
    # A protocol whose items are itself would recurse without end; nesting is
    # bounded and the walk completes.
    got, took, _ = parse_probe(probe_parser(tmp_path, fields), b"\x01\x02\x03")
    assert isinstance(got, dict)
    assert 0 <= took <= 3
