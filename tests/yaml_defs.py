"""Protocol-definition directories written by the tests.

`write_defs` writes YAML texts into a directory; `probe_parser` builds a parser
whose link type 1 starts at a protocol "probe" made of the given fields. The
layer after "probe" is "tail", which keeps every byte it is handed, so the
dict shows how many bytes "probe" took as its header.
"""
import textwrap

from _zelvorin_native import NativeParser

PROBE_LINK = 1


def write_defs(directory, files):
    """files: {file name: YAML text}. Returns the directory as a str."""
    directory.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (directory / name).write_text(textwrap.dedent(text))
    return str(directory)


def parser_for(directory, files):
    return NativeParser(write_defs(directory, files))


TAIL = """
name: tail
fields:
  - {name: data, type: rest}
"""


def probe_defs(fields, next_protocol="default: tail", extra=None, header=""):
    """Definition texts of "probe" (with `fields`, a YAML list body) and "tail"."""
    probe = "name: probe\nfields:\n" + textwrap.indent(textwrap.dedent(fields).strip(), "  ") + "\n"
    probe += textwrap.dedent(header)
    if next_protocol is not None:
        probe += "next_protocol:\n" + textwrap.indent(textwrap.dedent(next_protocol).strip(), "  ") + "\n"
    files = {
        "link_types.yaml": f"link_types:\n  {PROBE_LINK}: probe\n",
        "probe.yaml": probe,
        "tail.yaml": TAIL,
    }
    files.update(extra or {})
    return files


def probe_parser(tmp_path, fields, **kw):
    return parser_for(tmp_path / "defs", probe_defs(fields, **kw))


def parse_probe(parser, data):
    """(probe's fields, bytes probe took, tail's bytes or None)."""
    d = parser.parse_packet(bytes(data), PROBE_LINK)
    tail = d.get("tail", {}).get("data")
    taken = len(data) - len(tail) if tail is not None else len(data)
    return d["probe"], taken, tail
