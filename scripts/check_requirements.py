"""Exit 0 when every requirement in the given file is installed, else 1.

Kept free of third-party imports so it runs in a fresh virtual environment.
"""
import re
import sys
from importlib import metadata


def _version_tuple(text):
    parts = []
    for piece in text.split("."):
        m = re.match(r"\d+", piece)
        if not m:
            break
        parts.append(int(m.group()))
    return tuple(parts)


_OPS = {
    ">=": lambda a, b: a >= b,
    "<=": lambda a, b: a <= b,
    ">": lambda a, b: a > b,
    "<": lambda a, b: a < b,
    "==": lambda a, b: a == b,
}


def satisfied(line):
    m = re.match(r"^([A-Za-z0-9_.\-]+)(\[[^\]]*\])?\s*(.*)$", line)
    name, spec = m.group(1), m.group(3)
    try:
        have = _version_tuple(metadata.version(name))
    except metadata.PackageNotFoundError:
        return False
    for clause in filter(None, (c.strip() for c in spec.split(","))):
        op = re.match(r"(>=|<=|==|>|<)", clause).group(1)
        want = _version_tuple(clause[len(op):].strip())
        width = max(len(have), len(want))
        a = have + (0,) * (width - len(have))
        b = want + (0,) * (width - len(want))
        if not _OPS[op](a, b):
            return False
    return True


def main(path):
    with open(path) as fh:
        lines = [l.split("#", 1)[0].strip() for l in fh]
    return 0 if all(satisfied(l) for l in lines if l) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
