#include "engine/address_text.hpp"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decimal digits of one byte, without leading zeros; returns the end.
char* put_decimal(char* out, unsigned v) {
    if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
    *out++ = static_cast<char>('0' + v % 10);
    return out;
}

}  // namespace

// Written by hand: the fast parsers format two addresses per packet, and
// snprintf's format machinery cost more than the rest of the IPv4 header.
std::string format_ipv4(const std::uint8_t* b) {
    char buf[15];
    char* end = put_decimal(buf, b[0]);
    for (int i = 1; i < 4; ++i) {
        *end++ = '.';
        end = put_decimal(end, b[i]);
    }
    return std::string(buf, static_cast<std::size_t>(end - buf));
}

std::string format_mac(const std::uint8_t* b) { return format_hex_colon(b, 6); }

// RFC 5952 as glibc's inet_ntop writes it (its forms for IPv4-mapped and
// IPv4-compatible addresses included): lower-case groups without leading
// zeros, the first longest run of two or more zero groups as "::". Written
// by hand because inet_ntop formats every group with sprintf.
std::string format_ipv6(const std::uint8_t* b) {
    unsigned words[8];
    for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    if (best_len < 2) best = -1;

    char buf[46];  // INET6_ADDRSTRLEN
    char* out = buf;
    for (int i = 0; i < 8; ++i) {
        if (best >= 0 && i >= best && i < best + best_len) {
            if (i == best) *out++ = ':';
            continue;
        }
        if (i != 0) *out++ = ':';
        if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xFFFF))) {
            const std::string v4 = format_ipv4(b + 12);
            for (char c : v4) *out++ = c;
            return std::string(buf, static_cast<std::size_t>(out - buf));
        }
        bool digits = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = words[i] >> shift & 0x0F;
            if (nibble == 0 && !digits && shift != 0) continue;
            digits = true;
            *out++ = kHex[nibble];
        }
    }
    if (best >= 0 && best + best_len == 8) *out++ = ':';
    return std::string(buf, static_cast<std::size_t>(out - buf));
}

std::string format_hex_colon(const std::uint8_t* b, std::size_t len) {
    if (len == 0) return {};
    std::string out(len * 3 - 1, ':');
    for (std::size_t i = 0; i < len; ++i) {
        out[3 * i] = kHex[b[i] >> 4];
        out[3 * i + 1] = kHex[b[i] & 0x0F];
    }
    return out;
}
