// The field primitives of YAML definitions. Each decodes one field at the
// current offset of a layer, stores its values in the layer's field map and
// returns the bytes it took (0: nothing fitted). None throws on packet data
// and none reads outside [bytes, bytes + available).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/field_value.hpp"
#include "engine/protocol_def.hpp"

class ProtocolEngine;

// Big-endian read of k bytes: only the last 8 count, k <= 0 gives 0.
inline std::uint64_t read_be(const std::uint8_t* p, std::int64_t k) {
    std::uint64_t v = 0;
    for (std::int64_t i = 0; i < k; ++i) v = (v << 8) | p[i];
    return v;
}

// Little-endian read of k bytes: only the first 8 count.
inline std::uint64_t read_le(const std::uint8_t* p, std::int64_t k) {
    std::uint64_t v = 0;
    for (std::int64_t i = k; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// A size from a definition as a byte count; sizes below 0 count as 0.
inline std::uint64_t def_size(std::int32_t s) { return s > 0 ? static_cast<std::uint64_t>(s) : 0; }

// Moves every field of a nested parse into the layer map, replacing values
// already there under the same names.
void merge_fields(FieldMap& into, FieldMap&& from);

std::uint64_t decode_fixed(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available, FieldMap& map);
std::uint64_t decode_bitfield(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available,
                              FieldMap& map);
std::uint64_t decode_length_prefixed(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                                     std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                                     std::uint64_t message_len);
void decode_computed(const FieldDef& f, FieldMap& map);
std::uint64_t decode_tlv(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                         std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                         std::uint64_t message_len);
std::uint64_t decode_counted_list(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                                  std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                                  std::uint64_t message_len);
std::uint64_t decode_rest(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available, FieldMap& map);
std::uint64_t decode_prefixed_list(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                                   std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                                   std::uint64_t message_len);
