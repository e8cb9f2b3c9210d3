// Byte buffers and QUIC frame builders for the native tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A heap copy of exactly n bytes (at least one allocated), so that reading
// past them is a sanitizer error.
inline std::unique_ptr<std::uint8_t[]> exact_copy(const std::uint8_t* data, std::size_t n) {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n ? n : 1]);
    std::copy(data, data + n, copy.get());
    return copy;
}

// Minimal-length variable-length integer (RFC 9000 section 16).
inline void put_varint(Bytes& b, std::uint64_t v) {
    int n = v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
    const std::uint8_t tag = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
    for (int i = n - 1; i >= 0; --i) {
        std::uint8_t byte = static_cast<std::uint8_t>(v >> (8 * i));
        if (i == n - 1) byte |= tag;
        b.push_back(byte);
    }
}

inline void put_bytes(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

inline void put_crypto(Bytes& b, std::uint64_t offset, const std::string& data) {
    put_varint(b, 0x06);
    put_varint(b, offset);
    put_varint(b, data.size());
    put_bytes(b, data);
}
