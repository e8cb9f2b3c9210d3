#include "engine/address_text.hpp"

#include <arpa/inet.h>

#include <cstdio>

std::string format_ipv4(const std::uint8_t* b) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string format_mac(const std::uint8_t* b) { return format_hex_colon(b, 6); }

std::string format_ipv6(const std::uint8_t* b) {
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, b, buf, sizeof buf)) return std::string(buf);
    char raw[40];
    std::snprintf(raw, sizeof raw,
                  "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return std::string(raw);
}

std::string format_hex_colon(const std::uint8_t* b, std::size_t len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    if (len == 0) return out;
    out.reserve(len * 3 - 1);
    for (std::size_t i = 0; i < len; ++i) {
        if (i) out.push_back(':');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}
