// The compact stored form of a packet record: a byte string that holds only
// the layers a packet has, integers as variable-length numbers, and the
// address texts as their bytes when the text is the canonical formatting of
// those bytes (any other text is kept as it is). Decoding gives back exactly
// the record that was encoded, whoever filled it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "engine/packet.hpp"

using ExtraLayers = std::map<std::string, FieldMap>;

// The stored members that differ from the record's own: a flow sets the
// direction and index of the packets it stores.
struct CompactOverrides {
    bool is_client_to_server = true;
    std::int64_t packet_index = -1;
    // The record's extra layers are not encoded; when it has any, the form
    // refers to this copy, which its owner keeps alive.
    const ExtraLayers* extra_layers = nullptr;
};

// Appends the compact form of `p` to `out`.
void encode_compact(const NativeParsedPacket& p, const CompactOverrides& o, std::string& out);

// Rebuilds the record from a compact form written by encode_compact; every
// member of `out` is overwritten. Returns the end of the form.
const std::uint8_t* decode_compact(const std::uint8_t* in, NativeParsedPacket& out);
