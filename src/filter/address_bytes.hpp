// Byte forms of the address texts of a filter, compared against the raw
// address bytes of a packet.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// 16 address bytes (IPv4 in the first 4, the rest 0) and their length, 4 or 16.
struct IpAddressBytes {
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t length = 0;

    bool equals(const std::uint8_t* addr, std::uint8_t addr_len) const {
        if (length != addr_len) return false;
        for (std::size_t i = 0; i < length; ++i) {
            if (bytes[i] != addr[i]) return false;
        }
        return true;
    }
};

// Appends the byte form of each text, in the set's order; a text that does
// not read as an address is skipped. True when every text converted.
bool addresses_to_bytes(const std::set<std::string>& texts, std::vector<IpAddressBytes>& out);

// Appends the colon-separated hexadecimal groups of `text` (empty text: none).
// A trailing ":" adds no group. False on an empty piece or one above 0xffff.
bool parse_ipv6_groups(std::string_view text, std::vector<std::uint16_t>& groups);
