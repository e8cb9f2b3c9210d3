// Python surface of the packet converter.
#include <pybind11/pybind11.h>

#include "python/bindings.hpp"
#include "python/packet_converter.hpp"

namespace py = pybind11;

namespace zelvorin::python {

void bind_converter(py::module_& m) {
    // A pointer argument lets None through as a missing packet; the body
    // then raises the reference-cast error.
    m.def("convert_to_parsed_packet", &convert_to_parsed_packet, py::arg("native_pkt"),
          "Convert a NativeParsedPacket to a Python ParsedPacket.");
}

}  // namespace zelvorin::python
