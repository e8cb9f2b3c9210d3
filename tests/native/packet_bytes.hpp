// Packet bytes for native tests, written as hex text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol_def.hpp"
#include "engine/yaml_loader.hpp"

using Bytes = std::vector<std::uint8_t>;

// "45 00 0a" -> {0x45, 0x00, 0x0a}; spaces, '|' and newlines are ignored.
inline Bytes hex(std::string_view text) {
    // Value of one hex digit of either case, or -1 for any other character.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    // Holds the first digit of a pending pair, -1 when none; ignored characters may fall between
    // the two digits, so "4 5" gives 0x45.
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == '|' || c == '\n') continue;
        const int v = nibble(c);
        // Any other character, such as a tab or '\r', throws.
        if (v < 0) throw std::invalid_argument("bad hex text");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit left over means an odd digit count.
    if (hi >= 0) throw std::invalid_argument("odd hex text");
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A loader holding one definition whose next-protocol mapping is `mapping`.
inline void add_mapping(YamlLoader& loader, const std::string& protocol,
                        std::initializer_list<std::pair<const std::int32_t, std::string>> mapping) {
    ProtocolDef def;
    def.name = protocol;
    // The optional has to exist before its mapping can be assigned.
    def.next_protocol.emplace();
    def.next_protocol->mapping = mapping;
    // Adds the definition, or replaces one already under that name; other definitions in the
    // loader stay.
    loader.protocols[protocol] = def;
}
