"""Python-side packet classes (``zelvorin.core.packet``)."""
