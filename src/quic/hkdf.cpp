/*
 * Builds the TLS 1.3 HkdfLabel in a stack buffer and computes one HMAC-SHA256 block over it. The
 * overload taking a ready HmacSha256Key does the work. The vector overload first turns the raw
 * secret into that key, and hkdf_label_info returns the label bytes alone.
 */
#include "quic/hkdf.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::string_view kPrefix = "tls13 ";

// Writes the HkdfLabel to out (room for 4 + 255 bytes) and returns its size.
std::size_t write_label_info(std::uint8_t* out, std::string_view label, std::size_t length) {
    // Example: label "quic key" gives 6 + 8 = 14, so the info is 2 + 1 + 14 + 1 = 18 bytes.
    const std::size_t full = kPrefix.size() + label.size();
    if (full > 255) throw std::runtime_error("label too long");
    out[0] = static_cast<std::uint8_t>(length >> 8);
    out[1] = static_cast<std::uint8_t>(length);
    out[2] = static_cast<std::uint8_t>(full);
    std::memcpy(out + 3, kPrefix.data(), kPrefix.size());
    if (!label.empty()) std::memcpy(out + 3 + kPrefix.size(), label.data(), label.size());
    out[3 + full] = 0;  // empty context
    return 4 + full;
}

}  // namespace

std::vector<std::uint8_t> hkdf_label_info(std::string_view label, std::size_t length) {
    std::uint8_t info[4 + 255];
    return std::vector<std::uint8_t>(info, info + write_label_info(info, label, length));
}

void hkdf_expand_label(std::uint8_t* out, const HmacSha256Key& secret, std::string_view label, std::size_t length) {
    // One byte more than the label buffer, for the counter appended after the label.
    std::uint8_t input[4 + 255 + 1];
    std::size_t n = write_label_info(input, label, length);
    input[n++] = 0x01;  // block counter of T(1)
    std::uint8_t t1[32];
    hmac_sha256(t1, secret, input, n);
    // The copy is capped at 32 bytes so a larger length never reads past t1.
    std::memcpy(out, t1, std::min<std::size_t>(length, sizeof t1));
}

void hkdf_expand_label(std::vector<std::uint8_t>& out, const std::uint8_t* secret, std::size_t secret_len,
                       std::string_view label, std::size_t length) {
    HmacSha256Key k;
    hmac_sha256_key(k, secret, secret_len);
    std::uint8_t t[32];
    hkdf_expand_label(t, k, label, length);
    // The vector gets at most 32 bytes, matching what the pointer overload wrote into t.
    out.assign(t, t + std::min<std::size_t>(length, sizeof t));
}
