"""Module entry: one module per interpreter, registration order, refusals."""
import importlib
import subprocess
import sys

import _zelvorin_native

# The module's full registration order.
REGISTRATION_ORDER = [
    "NativeEthernetInfo", "NativeIPInfo", "NativeIP6Info", "NativeTCPInfo", "NativeUDPInfo",
    "NativeTLSInfo", "NativeDNSInfo", "NativeARPInfo", "NativeICMPInfo", "NativeICMP6Info",
    "NativeGREInfo", "NativeVXLANInfo", "NativeMPLSInfo", "NativeDHCPInfo", "NativeDHCPv6Info",
    "NativeQUICInfo", "NativeParsedPacket", "NativePcapReader", "NativeParser", "NativeFilter",
    "FlowBuffer", "NativePipeline", "compute_array_stats", "compute_batch_stats",
    "profiling_enable", "profiling_disable", "profiling_reset", "profiling_get_stats",
    "quic_sha256", "quic_hmac_sha256", "quic_hkdf_extract", "quic_decrypt_initial",
    "ProcessConfig", "ProcessStats", "process_file", "NativeFlowManagerConfig", "NativeFlowKey",
    "NativeFlowMetrics", "NativeArrayStats", "NativeFlowFeatures", "NativeFlow",
    "AggregatedFlowInfo", "NativeFlowManager", "convert_to_parsed_packet",
]


def public_names(mod):
    return [k for k in vars(mod) if not k.startswith("_")]


def test_registered_names_follow_the_table():
    assert public_names(_zelvorin_native) == REGISTRATION_ORDER


def test_doc_is_one_line():
    doc = _zelvorin_native.__doc__
    assert doc and "\n" not in doc.strip()


def test_reimport_gives_the_same_module():
    first = _zelvorin_native
    cls = first.NativePcapReader
    del sys.modules["_zelvorin_native"]
    try:
        again = importlib.import_module("_zelvorin_native")
        assert again is first
        assert again.NativePcapReader is cls
    finally:
        sys.modules["_zelvorin_native"] = first


def test_subinterpreters_are_refused():
    import _interpreters

    interp = _interpreters.create()
    try:
        err = _interpreters.run_string(interp, "import _zelvorin_native")
    finally:
        _interpreters.destroy(interp)
    assert err is not None
    assert err.type.__name__ == "ImportError"
    assert "does not support loading in subinterpreters" in err.msg


def test_clean_shutdown_after_import():
    # The exit handler that releases the converter's cache runs at shutdown.
    out = subprocess.run([sys.executable, "-c", "import _zelvorin_native; print('ok')"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
