// Python surface of the parser front end and the profiling switches.
#include <pybind11/pybind11.h>

#include "engine/native_parser.hpp"
#include "engine/profiling.hpp"
#include "engine/profiling_stats.hpp"
#include "python/bindings.hpp"
#include "python/packet_converter.hpp"

namespace py = pybind11;

namespace zelvorin::python {

namespace {

// The walk reads the caller's immutable bytes in place under the interpreter
// lock; nothing it returns refers to them.
const std::uint8_t* bytes_data(const py::bytes& b) {
    // PyBytes_AS_STRING does no type check; this relies on pybind11 having accepted the argument
    // as bytes.
    return reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b.ptr()));
}
// Taking the length from the object, not from a terminator, keeps embedded zero bytes in the
// buffer.
std::size_t bytes_size(const py::bytes& b) { return static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())); }

}  // namespace

// Every parsing method takes bytes and hands the engine a pointer and a length, read in place
// without a copy.
void bind_parser(py::module_& m) {
    py::class_<NativeParser>(m, "NativeParser")
        .def(py::init<std::string>(), py::arg("protocols_dir"))
        .def(
            "parse_packet",
            [](const NativeParser& p, const py::bytes& buf, std::uint32_t link_type, bool save_raw_bytes) {
                // parse_packet hands back a new reference; reinterpret_steal adopts it without
                // incrementing, so the dict is released exactly once.
                return py::reinterpret_steal<py::dict>(
                    p.parse_packet(bytes_data(buf), bytes_size(buf), link_type, save_raw_bytes));
            },
            py::arg("buf"), py::arg("link_type"), py::arg("save_raw_bytes") = false)
        .def(
            "parse_packet_struct",
            [](const NativeParser& p, const py::bytes& buf, std::uint32_t link_type, bool save_raw_bytes,
               std::int32_t app_layer_mode) {
                // The struct form returns a native packet that pybind11 converts as a registered
                // type; app_layer_mode defaults to 0, as ProcessConfig's does.
                return p.parse_packet_struct(bytes_data(buf), bytes_size(buf), link_type, save_raw_bytes,
                                             app_layer_mode);
            },
            py::arg("buf"), py::arg("link_type"), py::arg("save_raw_bytes") = false, py::arg("app_layer_mode") = 0)
        .def(
            "parse_tls_record",
            [](const NativeParser& p, const py::bytes& buf) {
                // A TLS record is parsed from the buffer alone, with no link type.
                return p.parse_tls_record(bytes_data(buf), bytes_size(buf));
            },
            py::arg("buf"))
        .def(
            "parse_from_protocol",
            [](const NativeParser& p, const py::bytes& buf, const std::string& protocol) {
                // Parsing begins at the named protocol rather than at the link layer.
                return p.parse_from_protocol(bytes_data(buf), bytes_size(buf), protocol);
            },
            py::arg("buf"), py::arg("protocol"))
        .def("load_extra_file", &NativeParser::load_extra_file, py::arg("file_path"))
        .def("add_protocol_routing", &NativeParser::add_protocol_routing, py::arg("parent_proto"),
             py::arg("value"), py::arg("target_proto"))
        .def("parse_to_dataclass", &parse_to_dataclass, py::arg("buf"), py::arg("link_type"),
             py::arg("save_raw_bytes") = false, py::arg("timestamp") = 0.0, py::arg("caplen") = 0,
             py::arg("wirelen") = 0, py::arg("app_layer_mode") = 0);
}

// The profiling switches take no arguments and are bound directly as module functions.
void bind_profiling(py::module_& m) {
    m.def("profiling_enable", &profiling_enable);
    m.def("profiling_disable", &profiling_disable);
    m.def("profiling_reset", &profiling_reset);
    m.def("profiling_get_stats", &profiling_get_stats);
}

}  // namespace zelvorin::python
