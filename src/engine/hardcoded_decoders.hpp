// Field layouts that the generic primitives cannot express, chosen by the
// field's `parser`: "dns_name", "nflog_payload" and "bsd_loopback_af".
#pragma once

#include <cstdint>

#include "engine/field_value.hpp"
#include "engine/protocol_def.hpp"

// Same contract as the other primitives. `message` is what DNS compression
// pointers resolve against; null means the field's own bytes.
std::uint64_t decode_hardcoded(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available, FieldMap& map,
                               const std::uint8_t* message, std::uint64_t message_len);
