// Python surface of the stream buffer and the pipeline.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "engine/native_parser.hpp"
#include "filter/native_filter.hpp"
#include "flow/flow_buffer.hpp"
#include "flow/native_pipeline.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace zelvorin::python {

namespace {

// None, or a NativeFilter; anything else is pybind11's cast error
// ("Unable to cast Python instance of type ...").
const NativeFilter* optional_filter(const py::object& filter) {
    // The pointer refers to the NativeFilter held by the Python object; the constructor's
    // keep_alive on argument 4 keeps that object alive for the pipeline.
    return filter.is_none() ? nullptr : &filter.cast<const NativeFilter&>();
}

}  // namespace

void bind_pipeline(py::module_& m) {
    py::class_<FlowBuffer>(m, "FlowBuffer")
        .def(py::init<>())
        .def("append",
             [](FlowBuffer& b, const py::bytes& bytes) {
                 // The py::bytes parameter accepts only bytes objects, so the unchecked macros
                 // read the caller's buffer directly during this call.
                 b.append(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
             })
        .def("available", &FlowBuffer::available)
        .def(
            "try_parse_app",
            [](FlowBuffer& b, const NativeParser* engine, const std::string& protocol) {
                return b.try_parse_app(required(engine), protocol);
            },
            py::arg("engine"), py::arg("protocol"))
        .def("clear", &FlowBuffer::clear);

    // For this constructor, index 1 is the new pipeline and 3 and 4 are parser and filter, so both
    // Python objects outlive the raw pointers the pipeline keeps; a None filter is skipped.
    py::class_<NativePipeline>(m, "NativePipeline")
        .def(py::init([](std::string path, const NativeParser* parser, const py::object& filter,
                         bool save_raw_bytes, std::int32_t app_layer_mode) {
                 // required runs before the pipeline exists, so a None parser raises without
                 // constructing anything.
                 return new NativePipeline(std::move(path), required(parser), optional_filter(filter),
                                           save_raw_bytes, app_layer_mode);
             }),
             py::arg("path"), py::arg("parser"), py::arg("filter") = py::none(), py::arg("save_raw_bytes") = false,
             py::arg("app_layer_mode") = 0, py::keep_alive<1, 3>(), py::keep_alive<1, 4>())
        .def("__enter__",
             [](const py::object& self) {
                 // enter() runs before self is returned, so an exception from it means the
                 // with-block is never entered.
                 self.cast<NativePipeline&>().enter();
                 // Returning the same Python object lets `with NativePipeline(...) as p` bind the
                 // pipeline itself.
                 return self;
             })
        .def("__exit__", [](NativePipeline& p, const py::object&, const py::object&,
                            const py::object&) { p.exit(); })
        .def("__iter__", [](const py::object& self) { return self; })
        .def("__next__", &NativePipeline::next);
}

}  // namespace zelvorin::python
