#include "quic/hkdf.hpp"

#include <algorithm>
#include <stdexcept>

#include "quic/hmac_sha256.hpp"

namespace {
constexpr std::string_view kPrefix = "tls13 ";
}

std::vector<std::uint8_t> hkdf_label_info(std::string_view label, std::size_t length) {
    const std::size_t full = kPrefix.size() + label.size();
    if (full > 255) throw std::runtime_error("label too long");
    std::vector<std::uint8_t> info;
    info.reserve(4 + full);
    info.push_back(static_cast<std::uint8_t>(length >> 8));
    info.push_back(static_cast<std::uint8_t>(length));
    info.push_back(static_cast<std::uint8_t>(full));
    info.insert(info.end(), kPrefix.begin(), kPrefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(0);  // empty context
    return info;
}

void hkdf_expand_label(std::vector<std::uint8_t>& out, const std::uint8_t* secret, std::size_t secret_len,
                       std::string_view label, std::size_t length) {
    std::vector<std::uint8_t> input = hkdf_label_info(label, length);
    input.push_back(0x01);  // block counter of T(1)
    std::uint8_t t1[32];
    hmac_sha256(t1, secret, secret_len, input.data(), input.size());
    out.assign(t1, t1 + std::min<std::size_t>(length, sizeof t1));
}
