// The repeat primitive: a sub-protocol applied over and over to the rest of
// the layer.
#pragma once

#include <cstdint>

#include "engine/field_value.hpp"
#include "engine/protocol_def.hpp"

class ProtocolEngine;

// Plain mode: up to 256 items decoded as `sub_protocol`, their fields merged
// into the layer (a later item's value wins).
//
// A field whose `merge` is "tls" walks a run of whole TLS records instead,
// splits handshake records into one record per message, decodes each from
// `sub_protocol` on its own, merges their TLS information and stores it under
// the "_tls_" keys. It returns the end of the last whole record taken.
std::uint64_t decode_repeat(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                            std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                            std::uint64_t message_len);
