"""Definition directory loading: file selection and order, keys, conversions
and every error text; tables unchanged on a failed load."""
import os

import pytest

from _zelvorin_native import NativeParser
from yaml_defs import parser_for, write_defs

LINK = "link_types: {1: p}\n"


def proto(name, fields="[{name: x, type: fixed, size: 1}]", extra=""):
    return f"name: {name}\nfields: {fields}\n{extra}"


def walk(parser, data=b"\x01\x02\x03", link=1):
    return {k: v for k, v in parser.parse_packet(data, link).items() if k != "_link_type"}


# --- the directory ------------------------------------------------------------

@pytest.mark.parametrize("kind", ["missing", "file"])
def test_directory_that_cannot_be_opened(tmp_path, kind):
    path = tmp_path / "defs"
    if kind == "file":
        path.write_text("name: p\n")
    arg = str(path) + "/"  # reported exactly as passed
    with pytest.raises(RuntimeError) as e:
        NativeParser(arg)
    assert e.value.args[0] == "Protocol directory not found: " + arg


def test_empty_directory_decodes_nothing(tmp_path):
    (tmp_path / "d").mkdir()
    parser = NativeParser(str(tmp_path / "d"))
    assert parser.parse_packet(b"\x01\x02", 1) == {}


def test_which_entries_are_definition_files(tmp_path):
    # Only names ending exactly in .yaml or .yml are read; a broken file under
    # any other name would fail the construction if it were read.
    broken = "name: [unclosed\n"
    files = {
        "link_types.yaml": LINK,
        "p.yml": proto("p", extra="next_protocol: {default: dot}\n"),
        ".yaml": proto("dot"),
        "x.YAML": broken,
        "x.yaml.bak": broken,
        "noext": broken,
        "yaml": broken,
    }
    parser = parser_for(tmp_path / "d", files)
    assert walk(parser) == {"p": {"x": 1}, "dot": {"x": 2}}


def test_a_subdirectory_named_like_a_definition_is_read_as_a_file(tmp_path):
    d = write_defs(tmp_path / "d", {"p.yaml": proto("p")})
    os.mkdir(os.path.join(d, "sub.yaml"))
    with pytest.raises(RuntimeError):
        NativeParser(d)


def test_only_the_first_link_types_file_is_read(tmp_path):
    files = {
        "link_types.yaml": LINK,
        "link_types.yml": "name: [broken\n",  # never read, neither as table nor protocol
        "p.yaml": proto("p"),
    }
    assert walk(parser_for(tmp_path / "d", files)) == {"p": {"x": 1}}


def test_link_types_file_is_read_before_others_and_later_names_win(tmp_path):
    # Byte order of the paths: "B" sorts before "a"; the same protocol name in
    # two files keeps the later file's definition.
    files = {
        "B.yaml": proto("p", "[{name: from_B, type: fixed, size: 1}]"),
        "a.yaml": proto("p", "[{name: from_a, type: fixed, size: 1}]"),
        "zz.yaml": proto("q"),
        "link_types.yaml": "link_types: {1: p, 2: q}\n",
    }
    parser = parser_for(tmp_path / "d", files)
    assert walk(parser) == {"p": {"from_a": 1}}
    assert walk(parser, link=2) == {"q": {"x": 1}}


def test_first_failing_file_in_byte_order_ends_the_construction(tmp_path):
    files = {
        "a.yaml": proto("a"),
        "b.yaml": "fields: []\n",  # no name
        "C.yaml": "name: c\nfields: [{name: f, type: Fixed}]\n",
        "d.yaml": proto("d"),
        "link_types.yaml": LINK,
    }
    with pytest.raises(RuntimeError) as e:
        parser_for(tmp_path / "d", files)
    assert e.value.args[0] == "Unknown primitive type: Fixed"


def test_link_types_file_without_the_key_empties_the_table(tmp_path):
    parser = parser_for(tmp_path / "d", {"link_types.yaml": "other: 1\n", "p.yaml": proto("p")})
    assert parser.parse_packet(b"\x01", 1) == {}


# --- error texts ----------------------------------------------------------------

INVALID_NODE = ("invalid node; this may result from using a map iterator as a sequence iterator, "
                "or vice-versa")


def at(token, msg):
    """A yaml-cpp error marked at the token (the value it reports on)."""
    return (token, msg)


def marked(text, token, msg):
    start = text.rindex(token)
    line = text.count("\n", 0, start) + 1
    col = start - (text.rfind("\n", 0, start) + 1) + 1
    return f"yaml-cpp: error at line {line}, column {col}: {msg}"


@pytest.mark.parametrize(
    "text, message",
    [
        ("fields: []\n", 'invalid node; first invalid key: "name"'),
        ("", 'invalid node; first invalid key: "name"'),
        ("- a\n- b\n", 'invalid node; first invalid key: "name"'),
        ("hello\n", at("hello", 'operator[] call on a scalar (key: "name")')),
        ("name: [a\n", ("", "end of sequence flow not found")),
        ("name: p\nfields: [{name: f, type: FIXED, size: 1}]\n", "Unknown primitive type: FIXED"),
        ("name: p\nfields: [{name: f, type: ext_list}]\n", "Unknown primitive type: ext_list"),
        ("name: p\nfields: [{name: f, type: }]\n", "Unknown primitive type: null"),
        ("name: p\nfields: [{name: f}]\n", 'invalid node; first invalid key: "type"'),
        ("name: p\nfields: [{type: fixed, size: 1}]\n", 'invalid node; first invalid key: "name"'),
        ("name: p\nfields: [{name: f, type: fixed}]\n", 'invalid node; first invalid key: "size"'),
        ("name: p\nfields: [{name: f, type: bitfield}]\n", 'invalid node; first invalid key: "group_size"'),
        ("name: p\nfields: [{name: f, type: bitfield, group_size: 1, fields: [{name: a}]}]\n",
         'invalid node; first invalid key: "bits"'),
        ("name: p\nfields: [{name: f, type: length_prefixed}]\n", 'invalid node; first invalid key: "length_size"'),
        ("name: p\nfields: [{name: f, type: tlv, type_size: 1}]\n", 'invalid node; first invalid key: "length_size"'),
        ("name: p\nfields: [{name: f, type: counted_list}]\n", 'invalid node; first invalid key: "count_field"'),
        ("name: p\nfields: [{name: f, type: hardcoded}]\n", 'invalid node; first invalid key: "parser"'),
        ("name: p\nfields: [{name: f, type: prefixed_list}]\n",
         'invalid node; first invalid key: "list_length_size"'),
        ("name: p\nfields: [{name: f, type: repeat}]\n", 'invalid node; first invalid key: "sub_protocol"'),
        ("name: p\nfields: [justtext]\n", at("justtext", 'operator[] call on a scalar (key: "name")')),
        ("name: p\nfields: {a: 1}\n", INVALID_NODE),
        ("name: p\nnext_protocol: {mapping: [a, b]}\n", INVALID_NODE),
        ("name: p\nnext_protocol: {heuristics: {a: 1}}\n", INVALID_NODE),
        ("name: p\nnext_protocol: {heuristics: [{min_length: 1}]}\n", 'invalid node; first invalid key: "protocol"'),
        ("name: p\nnext_protocol:\n  heuristics: [{protocol: q, conditions: [{offset: 1}]}]\n",
         "Heuristic condition without byte_eq, byte_le, byte_in or prefix_in in protocol: p"),
        ("name: p\nnext_protocol:\n  heuristics: [{protocol: q, conditions: [{byte_in: {a: 1}}]}]\n", INVALID_NODE),
        ("name: [p]\n", at("[p]", "bad conversion")),
        ("name: p\nfields: [{name: f, type: fixed, size: 1.5}]\n", at("1.5", "bad conversion")),
        ("name: p\nfields: [{name: f, type: fixed, size: 08}]\n", at("08", "bad conversion")),
        ("name: p\nfields: [{name: f, type: fixed, size: true}]\n", at("true", "bad conversion")),
        ("name: p\nfields: [{name: f, type: fixed, size: ''}]\n", at("''", "bad conversion")),
        ("name: p\nfields: [{name: f, type: fixed, size: ' 1'}]\n", at("' 1'", "bad conversion")),
        ("name: p\nfields: [{name: f, type: fixed, size: 2147483648}]\n", at("2147483648", "bad conversion")),
        ("name: p\nfields: [{name: f, type: fixed, size: 1, format: [a]}]\n", at("[a]", "bad conversion")),
        ("name: p\nnext_protocol: {mapping: {08: q}}\n", at("08", "bad conversion")),
        ("name: p\nnext_protocol: {field: {a: b}}\n", at("{a: b}", "bad conversion")),
        ("name: p\nnext_protocol: {heuristics: [{protocol: q, min_length: -1}]}\n", at("-1", "bad conversion")),
    ],
)
def test_definition_errors(tmp_path, text, message):
    d = write_defs(tmp_path / "d", {"p.yaml": text})
    with pytest.raises(RuntimeError) as e:
        NativeParser(d)
    if isinstance(message, tuple):
        token, msg = message
        if token:
            message = marked(text, token, msg)
        else:  # a parser error past the last line
            message = f"yaml-cpp: error at line {text.count(chr(10)) + 1}, column 1: {msg}"
    assert e.value.args[0] == message


def test_missing_extra_file(tmp_path):
    parser = parser_for(tmp_path / "d", {"p.yaml": proto("p")})
    path = str(tmp_path / "nope.yaml")
    with pytest.raises(RuntimeError) as e:
        parser.load_extra_file(path)
    assert e.value.args[0] == "bad file: " + path


# --- keys and conversions ------------------------------------------------------------

@pytest.mark.parametrize(
    "next_protocol, data, reached",
    [
        # 0x11, 17 and 021 are one key; the last pair read wins
        ("{field: x, mapping: {0x11: a, 17: b, 021: c}}", b"\x11z", "c"),
        ("{field: x, mapping: {'+5': a}}", b"\x05z", "a"),
        ("{field: x, mapping: {-1: a}}", b"\xffz", None),  # 255 is not -1
        ("{field: [y, x], mapping: {1: a}}", b"\x01z", "a"),
        ("{field: x, mapping: 7}", b"\x07z", None),  # a scalar gives no pairs
        ("{field: x, default: a, heuristics: 3}", b"\x07z", "a"),  # a scalar gives no list
        ("{heuristics: [{protocol: a, conditions: [{offset: +1, byte_eq: 0x7a}]}]}", b"\x00yz", "a"),
        ("{heuristics: [{protocol: a, conditions: [{byte_eq: 300}]}]}", b"\x00\x2c", "a"),
        ("{heuristics: [{protocol: a, conditions: [{byte_eq: -1}]}]}", b"\x00\xff", "a"),
        ("{heuristics: [{protocol: a, conditions: [{byte_eq: 256}]}]}", b"\x00\x00", "a"),
        ("{heuristics: [{protocol: a, conditions: [{byte_in: [1, 258]}]}]}", b"\x00\x02", "a"),
        # byte_eq comes first; a byte_le in the same entry is ignored
        ("{heuristics: [{protocol: a, conditions: [{byte_eq: 5, byte_le: 200}]}]}", b"\x00\x06", None),
        ("{heuristics: [{protocol: a, conditions: [{prefix_in: [~]}]}]}", b"\x00null", "a"),
        ("{heuristics: [{protocol: a, min_length: 0x3}]}", b"\x00ab", None),
        ("", b"\x01z", None),
    ],
)
def test_next_protocol_keys(tmp_path, next_protocol, data, reached):
    files = {
        "link_types.yaml": LINK,
        "p.yaml": proto("p", extra=f"next_protocol: {next_protocol}\n"),
        "a.yaml": proto("a"), "b.yaml": proto("b"), "c.yaml": proto("c"),
    }
    got = walk(parser_for(tmp_path / "d", files), data)
    assert [k for k in got if k != "p"] == ([reached] if reached else [])


@pytest.mark.parametrize(
    "field, data, expected",
    [
        # defaults: fixed reads big-endian unsigned; rest keeps bytes; length_prefixed keeps bytes
        ("{name: v, type: fixed, size: 2}", b"\xff\xfe", {"v": 0xFFFE}),
        ("{name: v, type: fixed, size: 0x2, sub_protocol: q, merge: tls}", b"\x01\x02", {"v": 0x102}),
        ("{name: v, type: rest}", b"ab", {"v": b"ab"}),
        ("{name: v, type: length_prefixed, length_size: 1}", b"\x01ab", {"v": b"a"}),
        ("{name: v, type: prefixed_list, list_length_size: 1, item_length_size: 1}", b"\x02\x01a", {"v": ["a"]}),
        # a tlv's length_size is the item length width
        ("{name: v, type: tlv, type_size: 1, length_size: 2, type_mapping: {1: q}}", b"\x01\x00\x01\x09", {"y": 9}),
        # type_mapping: 1 and 0x1 are one key; the later pair wins
        ("{name: v, type: tlv, type_size: 1, length_size: 1, type_mapping: {1: nothing, 0x1: q}}",
         b"\x01\x01\x09", {"y": 9}),
        ("{name: g, type: bitfield, group_size: 1, fields: ~}", b"\x01", {}),
        ("{name: v, type: fixed, size: 1, endian: ~, format: ~}", b"\x01", {"v": 1}),
    ],
)
def test_field_keys(tmp_path, field, data, expected):
    files = {
        "link_types.yaml": LINK,
        "p.yaml": proto("p", f"[{field}]"),
        "q.yaml": proto("q", "[{name: y, type: fixed, size: 1}]"),
    }
    assert walk(parser_for(tmp_path / "d", files), data)["p"] == expected


# --- loading more at run time ---------------------------------------------------

def test_failed_extra_file_leaves_the_tables_unchanged(tmp_path):
    parser = parser_for(tmp_path / "d", {"link_types.yaml": LINK, "p.yaml": proto("p")})
    before = walk(parser)
    bad = write_defs(tmp_path / "x", {
        "p.yaml": "name: p\nfields: [{name: a, type: fixed, size: 1}, {name: b, type: nope}]\n",
        "link_types.yaml": "link_types: {1: q, 2: [x]}\n",
    })
    for name in ("p.yaml", "link_types.yaml"):
        with pytest.raises(RuntimeError):
            parser.load_extra_file(os.path.join(bad, name))
    assert walk(parser) == before


def test_extra_link_types_file_replaces_the_whole_table(tmp_path):
    parser = parser_for(tmp_path / "d", {"link_types.yaml": "link_types: {1: p, 2: q}\n",
                                         "p.yaml": proto("p"), "q.yaml": proto("q")})
    extra = tmp_path / "extra"
    extra.mkdir()
    (extra / "link_types").write_text("link_types: {3: q}\n")  # no extension: still the link table
    parser.load_extra_file(str(extra / "link_types"))
    assert parser.parse_packet(b"\x01", 1) == {}
    assert parser.parse_packet(b"\x01", 2) == {}
    assert walk(parser, link=3) == {"q": {"x": 1}}
    (extra / "link_types.txt").write_text("")
    parser.load_extra_file(str(extra / "link_types.txt"))
    assert parser.parse_packet(b"\x01", 3) == {}


def test_extra_file_adds_or_replaces_a_protocol(tmp_path):
    parser = parser_for(tmp_path / "d", {"link_types.yaml": LINK,
                                         "p.yaml": proto("p", extra="next_protocol: {field: x}\n")})
    assert walk(parser) == {"p": {"x": 1}}
    extra = write_defs(tmp_path / "e", {"q.txt": proto("q", "[{name: q, type: rest}]")})
    parser.load_extra_file(os.path.join(extra, "q.txt"))
    parser.add_protocol_routing("p", 1, "q")
    assert walk(parser) == {"p": {"x": 1}, "q": {"q": b"\x02\x03"}}
    # reloading p drops the routing entry added to it
    again = write_defs(tmp_path / "f", {"p.yaml": proto("p", extra="next_protocol: {field: x}\n")})
    parser.load_extra_file(os.path.join(again, "p.yaml"))
    assert walk(parser) == {"p": {"x": 1}}


def test_add_protocol_routing(tmp_path):
    parser = parser_for(tmp_path / "d", {
        "link_types.yaml": "link_types: {1: p, 2: bare}\n",
        "p.yaml": proto("p", extra="next_protocol: {field: x, mapping: {1: nothing}}\n"),
        "bare.yaml": proto("bare"),
        "q.yaml": proto("q"), "r.yaml": proto("r"),
    })
    with pytest.raises(RuntimeError) as e:
        parser.add_protocol_routing("P", 1, "q")
    assert e.value.args[0] == "Protocol not found: P"
    parser.add_protocol_routing("p", 1, "q")
    parser.add_protocol_routing("p", 1, "r")  # the second target replaces the first
    assert walk(parser) == {"p": {"x": 1}, "r": {"x": 2}}
    # a protocol without a next-protocol part gets one without candidates,
    # so the generic walk does not consult the new entry
    parser.add_protocol_routing("bare", 1, "q")
    assert walk(parser, link=2) == {"bare": {"x": 1}}
    with pytest.raises(TypeError):
        parser.add_protocol_routing("p", 2**31, "q")
