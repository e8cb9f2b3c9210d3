"""zelvorin: fast offline analysis of packet captures.

The engine is the native module ``_zelvorin_native``; this package holds the
Python-side classes that the engine converts packets into, and the protocol
definitions shipped with it.
"""
from pathlib import Path as _Path


def _protocols_dir() -> str:
    # Installed, the definitions sit inside the package; run from a source
    # tree, they are the repository's protocols/ directory.
    here = _Path(__file__).resolve().parent
    for candidate in (here / "protocols", here.parent.parent / "protocols"):
        if (candidate / "link_types.yaml").is_file():
            return str(candidate)
    return str(here / "protocols")


PROTOCOLS_DIR: str = _protocols_dir()
"""Directory of the shipped protocol definitions, for ``NativeParser``."""
