"""Generic layer parse: header size, next-protocol choice and fragments."""
import pytest

from yaml_defs import PROBE_LINK, parse_probe, parser_for, probe_defs, probe_parser

TWO_BYTES = "- {name: h, type: fixed, size: 1}\n- {name: t, type: fixed, size: 1}"


def layers(parser, data):
    return [k for k in parser.parse_packet(bytes(data), PROBE_LINK) if not k.startswith("_")]


def test_no_fields_takes_no_header(tmp_path):
    parser = parser_for(tmp_path / "d", probe_defs("[]", header="header_size_field: hdr\n"))
    got, took, tail = parse_probe(parser, b"abc")
    assert (got, took, tail) == ({}, 0, b"abc")


@pytest.mark.parametrize(
    "data, taken",
    [
        (b"\x04\x00abc", 4),  # lengthens the header
        (b"\x05\x00abc", 5),  # up to the whole layer
        (b"\x06\x00abc", 2),  # past the layer: ignored
        (b"\x01\x00abc", 2),  # below what the fields took: ignored
        (b"\xff\x00abc", 2),  # -1 read as unsigned: ignored
    ],
)
def test_header_size_field(tmp_path, data, taken):
    fields = "- {name: h, type: fixed, size: 1, format: int}\n- {name: t, type: fixed, size: 1}"
    parser = parser_for(tmp_path / "d", probe_defs(fields, header="header_size_field: h\n"))
    _, took, _ = parse_probe(parser, data)
    assert took == taken


NEXT = {
    "a.yaml": "name: a\nfields: [{name: x, type: rest}]\n",
    "b.yaml": "name: b\nfields: [{name: x, type: rest}]\n",
}


@pytest.mark.parametrize(
    "fields, next_protocol, data, expected",
    [
        # the low 32 bits of the value are the key
        ("- {name: t, type: fixed, size: 8}", "field: t\nmapping: {0x800: a}", (2**32 + 0x800).to_bytes(8, "big") + b"z", "a"),
        # a text value is key 0
        ("- {name: t, type: length_prefixed, length_size: 1, format: string}", "field: t\nmapping: {0: a, 1: b}",
         b"\x01\x01z", "a"),
        # the first candidate that maps wins; an absent or unmapped one passes on
        (TWO_BYTES, "field: [missing, h, t]\nmapping: {1: a, 2: b}", b"\x01\x02z", "a"),
        (TWO_BYTES, "field: [t, h]\nmapping: {1: a, 2: b}", b"\x01\x02z", "b"),
        (TWO_BYTES, "field: [h, t]\nmapping: {2: b}\ndefault: a", b"\x01\x02z", "b"),
        # an empty mapped name ends the walk, heuristics and default skipped
        (TWO_BYTES, "field: h\nmapping: {1: ''}\ndefault: a", b"\x01\x02z", None),
        (TWO_BYTES, "field: h\nmapping: {9: b}\ndefault: a", b"\x01\x02z", "a"),
        (TWO_BYTES, "field: h\nmapping: {9: b}", b"\x01\x02z", None),
        # heuristics look at the bytes after the header
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{byte_le: 0x7f}]}]\ndefault: a", b"\x00\x00\x80", "a"),
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{byte_le: 0x7f}]}]\ndefault: a", b"\x00\x00\x7f", "b"),
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{offset: 1, byte_eq: 0x10}]}]", b"\x00\x00\x99\x10", "b"),
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{offset: 2, byte_eq: 0x10}]}]", b"\x00\x00\x99\x10", None),
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{byte_in: [1, 2, 3]}]}]", b"\x00\x00\x03", "b"),
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{byte_in: []}]}]", b"\x00\x00\x03", None),
        # a prefix is compared at the first byte after the header whatever its offset
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{offset: 5, prefix_in: [GET, POST]}]}]",
         b"\x00\x00POST /", "b"),
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{prefix_in: [GETX]}]}]", b"\x00\x00GET", None),
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{prefix_in: ['']}]}]", b"\x00\x00GET", "b"),
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{prefix_in: []}]}]", b"\x00\x00GET", None),
        # min_length skips; no conditions matches; all conditions must hold
        (TWO_BYTES, "heuristics: [{protocol: b, min_length: 4}, {protocol: a, min_length: 3}]", b"\x00\x00abc", "a"),
        (TWO_BYTES, "heuristics: [{protocol: b, conditions: [{byte_eq: 0x61}, {offset: 1, byte_eq: 0x61}]},"
         " {protocol: a, conditions: [{byte_eq: 0x61}]}]", b"\x00\x00ab", "a"),
        # a match without protocol ends the search; the default decides
        (TWO_BYTES, "heuristics: [{protocol: '', conditions: [{byte_eq: 0x61}]}, {protocol: b}]\ndefault: a",
         b"\x00\x00ab", "a"),
        # the mapping comes before the heuristics
        (TWO_BYTES, "field: h\nmapping: {0: a}\nheuristics: [{protocol: b}]", b"\x00\x00ab", "a"),
    ],
)
def test_next_protocol(tmp_path, fields, next_protocol, data, expected):
    parser = parser_for(tmp_path / "d", probe_defs(fields, next_protocol=next_protocol, extra=NEXT))
    walked = layers(parser, data)
    assert walked == ["probe"] + ([expected] if expected else [])


def test_heuristics_need_bytes_after_the_header(tmp_path):
    # With nothing after the header the heuristics are skipped: the default applies.
    nxt = "heuristics: [{protocol: b}]\ndefault: a"
    fields = "- {name: h, type: fixed, size: 1}\n- {name: n, type: computed, expression: '2'}"
    parser = parser_for(tmp_path / "d", probe_defs(fields, next_protocol=nxt, extra=NEXT,
                                                   header="header_size_field: n\n"))
    d = parser.parse_packet(b"\x01\x02", PROBE_LINK)
    # The header takes both bytes, so the walk stops before the next layer.
    assert list(d) == ["probe", "_link_type"]
    assert parser.parse_packet(b"\x01\x02\x03", PROBE_LINK)["b"] == {"x": b"\x03"}




@pytest.mark.parametrize(
    "name, offset, walks_on",
    [("ipv4", 185, False), ("ipv4", 0, True), ("ipv6", 1, False), ("tcp", 185, True), ("ipv4", -1, True)],
)
def test_non_first_fragments_end_the_walk(tmp_path, name, offset, walks_on):
    files = {
        "link_types.yaml": "link_types: {1: %s}\n" % name,
        "l.yaml": "name: %s\nfields:\n  - {name: fragment_offset, type: fixed, size: 2, format: int}\n"
                  "  - {name: proto, type: fixed, size: 1}\nnext_protocol: {field: proto, mapping: {17: a}}\n" % name,
        **NEXT,
    }
    parser = parser_for(tmp_path / "d", files)
    d = parser.parse_packet(offset.to_bytes(2, "big", signed=True) + b"\x11payload", 1)
    assert ("a" in d) == walks_on
    assert d[name]["fragment_offset"] == offset
