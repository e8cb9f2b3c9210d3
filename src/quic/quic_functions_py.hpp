// Bodies of the module's QUIC functions: the primitives on Python bytes.
#pragma once

#include <pybind11/pybind11.h>

namespace zelvorin::quic {

pybind11::bytes quic_sha256(const pybind11::bytes& data);
pybind11::bytes quic_hmac_sha256(const pybind11::bytes& key, const pybind11::bytes& message);
// An empty salt stands for HashLen zero bytes (RFC 5869 section 2.2).
pybind11::bytes quic_hkdf_extract(const pybind11::bytes& salt, const pybind11::bytes& ikm);
// {"success": bool, "plaintext": bytes}; never raises for packet data.
pybind11::dict quic_decrypt_initial(const pybind11::bytes& datagram);

}  // namespace zelvorin::quic
