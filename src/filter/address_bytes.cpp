/*
 * Converts a filter's address texts into IpAddressBytes so packets can be compared on raw address
 * bytes. addresses_to_bytes picks ipv4_bytes or ipv6_bytes by whether the text holds a colon.
 * ipv6_bytes splits once at "::", reads each side with parse_ipv6_groups and leaves the gap as the
 * zero bytes of a fresh IpAddressBytes.
 */
#include "filter/address_bytes.hpp"

#include <algorithm>
#include <optional>

namespace {

// Dotted quad of decimal parts. Leading zeros are read as decimal; a part
// above 255 has no byte form, so such an address never matches (the text
// form of a decoded address cannot hold it either).
std::optional<IpAddressBytes> ipv4_bytes(std::string_view text) {
    IpAddressBytes out;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            // Checking inside the digit loop also bounds long runs of leading zeros: "0000000001"
            // still reads as 1.
            if (value > 255) return std::nullopt;
            ++pos;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        out.bytes[part] = static_cast<std::uint8_t>(value);
    }
    out.length = 4;
    return out;
}

std::optional<IpAddressBytes> ipv6_bytes(std::string_view text) {
    std::vector<std::uint16_t> left, right;
    // Only the first "::" splits; "1::2::3" leaves "2::3" on the right, whose empty piece makes
    // parse_ipv6_groups fail.
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_ipv6_groups(text, left) || left.size() != 8) return std::nullopt;
    } else {
        if (!parse_ipv6_groups(text.substr(0, gap), left) ||
            !parse_ipv6_groups(text.substr(gap + 2), right) || left.size() + right.size() > 7) {
            return std::nullopt;
        }
    }
    IpAddressBytes out;
    for (std::size_t i = 0; i < left.size(); ++i) {
        out.bytes[2 * i] = static_cast<std::uint8_t>(left[i] >> 8);
        out.bytes[2 * i + 1] = static_cast<std::uint8_t>(left[i]);
    }
    // "fe80::1": left [0xfe80] fills bytes 0-1, right [0x0001] starts at 16 - 2 = 14, and bytes
    // 2-13 stay zero; "::" alone gives sixteen zeros.
    const std::size_t start = 16 - 2 * right.size();
    for (std::size_t i = 0; i < right.size(); ++i) {
        out.bytes[start + 2 * i] = static_cast<std::uint8_t>(right[i] >> 8);
        out.bytes[start + 2 * i + 1] = static_cast<std::uint8_t>(right[i]);
    }
    out.length = 16;
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Groups go into a local vector first and are appended only after the whole text parses, so on
// false the caller's vector is unchanged; ":a" fails, "a:b:" gives two groups.
bool parse_ipv6_groups(std::string_view text, std::vector<std::uint16_t>& groups) {
    if (text.empty()) return true;
    std::vector<std::uint16_t> found;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find(':', pos), text.size());
        if (end == pos) return false;
        std::uint32_t value = 0;
        for (std::size_t i = pos; i < end; ++i) {
            const int h = hex_value(text[i]);
            if (h < 0) return false;
            value = value * 16 + static_cast<std::uint32_t>(h);
            // The bound is on the value, not the digit count, so "00001" is accepted as 1 while
            // "10000" fails.
            if (value > 0xffff) return false;
        }
        found.push_back(static_cast<std::uint16_t>(value));
        pos = end + 1;  // past the ":"; a final ":" ends the loop
    }
    groups.insert(groups.end(), found.begin(), found.end());
    return true;
}

bool addresses_to_bytes(const std::set<std::string>& texts, std::vector<IpAddressBytes>& out) {
    bool all = true;
    for (const auto& text : texts) {
        // A colon anywhere selects IPv6; every other text is tried as a dotted quad.
        auto bytes = text.find(':') == std::string::npos ? ipv4_bytes(text) : ipv6_bytes(text);
        if (bytes) {
            out.push_back(*bytes);
        } else {
            all = false;
        }
    }
    return all;
}
