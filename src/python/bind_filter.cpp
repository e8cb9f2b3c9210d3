// Python surface of the packet filter.
#include <pybind11/pybind11.h>

#include "filter/native_filter.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace zelvorin::python {

void bind_filter(py::module_& m) {
    py::class_<NativeFilter>(m, "NativeFilter")
        .def(py::init<std::string>(), py::arg("filter_str"))
        .def("matches", &NativeFilter::matches, py::arg("parsed_dict"))
        .def(
            "matches_raw",
            [](const NativeFilter& f, const py::bytes& buf, std::uint32_t link_type) {
                // The bytes object is immutable and referenced for the whole
                // call, so its buffer is read in place.
                const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(buf.ptr()));
                return f.matches_raw(data, static_cast<std::uint64_t>(PyBytes_GET_SIZE(buf.ptr())),
                                     link_type);
            },
            py::arg("buf"), py::arg("link_type"))
        .def("can_match_raw", &NativeFilter::can_match_raw);
}

}  // namespace zelvorin::python
