"""Computed fields: grammar, load errors and 64-bit wrapping evaluation."""
import pytest

from _zelvorin_native import NativeParser
from yaml_defs import parse_probe, probe_defs, probe_parser, write_defs

INT64_MIN = -(2**63)

# a = 7, b = 0, u = 0xFFFFFFFFFFFFFFF0 (stored as -16), s = "hi", by = b"\x01", l = [1]
OPERANDS = """
- {name: a, type: fixed, size: 1}
- {name: b, type: fixed, size: 1}
- {name: u, type: fixed, size: 8}
- {name: s, type: length_prefixed, length_size: 1, format: string}
- {name: by, type: length_prefixed, length_size: 1}
- {name: n, type: fixed, size: 1}
- {name: l, type: counted_list, count_field: n, size: 1}
- {name: hdr_len2, type: fixed, size: 1}
"""
OPERAND_BYTES = b"\x07\x00" + b"\xff" * 7 + b"\xf0" + b"\x02hi" + b"\x01\x01" + b"\x01\x01" + b"\x03"


@pytest.mark.parametrize(
    "expression, value",
    [
        ("2 + 3 * 4", 14),
        ("(2 + 3) * 4", 20),
        ("10 - 2 - 3", 5),
        ("7 / 2", 3),
        ("-7 / 2", -3),
        ("7 / -2", -3),
        ("2 * -3", -6),
        ("- - 5", 5),
        ("--5", 5),
        ("010", 10),
        ("  (\t1 +2 )\n ", 3),
        ("a * (a - 1)", 42),
        ("missing + 1", 1),
        ("s + by + l + 1", 1),  # text, bytes and lists count as 0
        ("u", -16),
        ("a / b", 0),
        ("a + a / 0", 7),
        ("(a + a) / 0", 0),
        ("hdr_len2 * _x + hdr_len2", 3),
        ("9223372036854775807 + 1", INT64_MIN),
        ("(-9223372036854775807 - 1) / -1", INT64_MIN),
        ("-(-9223372036854775807 - 1)", INT64_MIN),
        ("4294967296 * 4294967296 + 5", 5),
        ("0 - 9223372036854775807 - 2", 2**63 - 1),
        ("-9223372036854775807 - 1 - 1", 2**63 - 1),
    ],
)
def test_evaluation(tmp_path, expression, value):
    fields = OPERANDS + f"- {{name: r, type: computed, expression: '{expression}'}}\n"
    got, _, _ = parse_probe(probe_parser(tmp_path, fields), OPERAND_BYTES)
    assert got["r"] == value


def test_computed_fields_see_earlier_computed_and_nested_fields(tmp_path):
    fields = """
    - {name: v, type: length_prefixed, length_size: 1, sub_protocol: pair}
    - {name: sum, type: computed, expression: x + y}
    - {name: twice, type: computed, expression: sum * 2}
    - {name: later, type: computed, expression: z}
    - {name: z, type: fixed, size: 1}
    """
    pair = "name: pair\nfields:\n  - {name: x, type: fixed, size: 1}\n  - {name: y, type: fixed, size: 1}\n"
    parser = NativeParser(write_defs(tmp_path / "d", probe_defs(fields, extra={"pair.yaml": pair})))
    got, _, _ = parse_probe(parser, b"\x02\x03\x04\x09")
    assert got == {"x": 3, "y": 4, "sum": 7, "twice": 14, "later": 0, "z": 9}


DEEP = "(" * 300 + "1" + ")" * 300


@pytest.mark.parametrize(
    "expression, error, message",
    [
        ("", RuntimeError, "Unexpected end of expression"),
        ("   ", RuntimeError, "Unexpected end of expression"),
        ("1 +", RuntimeError, "Unexpected end of expression"),
        ("2 * (", RuntimeError, "Unexpected end of expression"),
        ("-", RuntimeError, "Unexpected end of expression"),
        ("(1 + 2", RuntimeError, "Missing closing parenthesis"),
        ("(1 + 2 3)", RuntimeError, "Missing closing parenthesis"),
        ("1 + * 2", RuntimeError, "Unexpected character in expression: *"),
        ("+1", RuntimeError, "Unexpected character in expression: +"),
        ("1 % 2", RuntimeError, "Unexpected character in expression: 1 % 2"),
        ("a b", RuntimeError, "Unexpected character in expression: a b"),
        ("1.5", RuntimeError, "Unexpected character in expression: 1.5"),
        ("2abc", RuntimeError, "Unexpected character in expression: 2abc"),
        ("ip.len", RuntimeError, "Unexpected character in expression: ip.len"),
        ("1 )", RuntimeError, "Unexpected character in expression: 1 )"),
        ("9223372036854775808", IndexError, "stoll"),
        # hostile nesting is refused instead of exhausting the stack
        (DEEP, RuntimeError, "Expression nested deeper than 256 levels: " + DEEP),
        ("-" * 300 + "1", RuntimeError, "Expression nested deeper than 256 levels: " + "-" * 300 + "1"),
        ("1" + "+1" * 300, RuntimeError, "Expression nested deeper than 256 levels: " + "1" + "+1" * 300),
    ],
)
def test_load_errors(tmp_path, expression, error, message):
    fields = f"- {{name: r, type: computed, expression: '{expression}'}}"
    with pytest.raises(error) as e:
        probe_parser(tmp_path, fields)
    assert e.value.args[0] == message


def test_nesting_up_to_the_limit_loads(tmp_path):
    fields = "- {name: r, type: computed, expression: '%s'}" % ("(" * 255 + "-1" + ")" * 255 + " + 1")
    got, _, _ = parse_probe(probe_parser(tmp_path, fields), b"x")
    assert got == {"r": 0}


def test_missing_expression_key(tmp_path):
    with pytest.raises(RuntimeError, match='^invalid node; first invalid key: "expression"$'):
        probe_parser(tmp_path, "- {name: r, type: computed}")
