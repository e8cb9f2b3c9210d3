// Python surface of the QUIC Initial primitives. Arguments are positional
// only and must be bytes.
#include <pybind11/pybind11.h>

#include "python/bindings.hpp"
#include "quic/quic_functions_py.hpp"

namespace py = pybind11;

namespace zelvorin::python {

void bind_quic(py::module_& m) {
    m.def("quic_sha256", &quic::quic_sha256, "SHA-256 hash");
    m.def("quic_hmac_sha256", &quic::quic_hmac_sha256, "HMAC-SHA256");
    m.def("quic_hkdf_extract", &quic::quic_hkdf_extract, "HKDF-Extract (SHA-256)");
    m.def("quic_decrypt_initial", &quic::quic_decrypt_initial, "Decrypt QUIC Initial packet");
}

}  // namespace zelvorin::python
