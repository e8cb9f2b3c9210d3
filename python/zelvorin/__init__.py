"""zelvorin: fast offline analysis of packet captures.

The engine is the native module ``_zelvorin_native``; this package holds the
Python-side classes that the engine converts packets into.
"""
