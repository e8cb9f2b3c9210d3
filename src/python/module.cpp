// Module entry: multi-phase initialisation (pybind11's create and exec steps,
// per-interpreter module cache, sub-interpreters refused, no free-threading
// slot), the interpreter version check, and registration in a fixed order.
#include <pybind11/pybind11.h>

#include "python/bindings.hpp"
#include "python/packet_class_cache.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_zelvorin_native, m) {
    m.doc() = "Native packet-analysis engine: capture reading, protocol decoding, filtering and flows.";

    // Registration order matters: classes that other registrations refer to
    // (return types, default arguments) come first.
    zelvorin::python::bind_records(m);    // layer records, NativeParsedPacket
    zelvorin::python::bind_capture(m);    // NativePcapReader
    zelvorin::python::bind_parser(m);     // NativeParser
    zelvorin::python::bind_filter(m);     // NativeFilter
    zelvorin::python::bind_pipeline(m);   // FlowBuffer, NativePipeline
    zelvorin::python::bind_stats(m);      // compute_array_stats, compute_batch_stats
    zelvorin::python::bind_profiling(m);  // profiling_enable .. profiling_get_stats
    zelvorin::python::bind_quic(m);       // quic_sha256 ... quic_decrypt_initial
    zelvorin::python::bind_flow(m);       // ProcessConfig .. NativeFlowManager
    zelvorin::python::bind_converter(m);  // convert_to_parsed_packet

    // The converter's cache holds references to Python objects; drop them
    // while the interpreter is still alive.
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { zelvorin::python::release_packet_class_cache(); }));
}
