/*
 * Exposes SHA-256, HMAC, HKDF-Extract and Initial decryption to Python. Each function copies its
 * bytes argument into a std::string, runs the C++ primitive on those bytes, and wraps the raw
 * output back into Python bytes.
 */
#include "quic/quic_functions_py.hpp"

#include <string>

#include "quic/hmac_sha256.hpp"
#include "quic/quic_initial.hpp"
#include "quic/sha256.hpp"

namespace py = pybind11;

namespace zelvorin::quic {

namespace {

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

py::bytes to_bytes(const std::uint8_t* p, std::size_t n) { return py::bytes(reinterpret_cast<const char*>(p), n); }

py::bytes hmac_of(const std::string& key, const std::string& message) {
    std::uint8_t mac[32];
    hmac_sha256(mac, bytes_of(key), key.size(), bytes_of(message), message.size());
    return to_bytes(mac, sizeof mac);
}

}  // namespace

py::bytes quic_sha256(const py::bytes& data) {
    const std::string in = data;
    Sha256Context ctx;
    sha256_init(ctx);
    sha256_update(ctx, bytes_of(in), in.size());
    const Sha256Digest d = sha256_final(ctx);
    return to_bytes(d.data(), d.size());
}

py::bytes quic_hmac_sha256(const py::bytes& key, const py::bytes& message) { return hmac_of(key, message); }

py::bytes quic_hkdf_extract(const py::bytes& salt, const py::bytes& ikm) {
    std::string s = salt;
    // HMAC zero-pads short keys to 64 bytes, so 32 zero bytes give the same MAC as the empty key
    // itself.
    if (s.empty()) s.assign(32, '\0');
    return hmac_of(s, ikm);
}

py::dict quic_decrypt_initial(const py::bytes& datagram) {
    const std::string in = datagram;
    const QuicDecryptResult r = decrypt_quic_initial(bytes_of(in), in.size());
    py::dict out;
    out["success"] = py::bool_(r.success);
    // On failure plaintext is emptied, so the dict always holds bytes, never None.
    out["plaintext"] = to_bytes(r.plaintext.data(), r.plaintext.size());
    return out;
}

}  // namespace zelvorin::quic
