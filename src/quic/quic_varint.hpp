// QUIC variable-length integers (RFC 9000 section 16).
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the integer at pos. False (pos and value untouched) when pos is at or
// past length or the encoding runs past length; otherwise pos moves past it.
bool quic_read_varint(const std::uint8_t* data, std::size_t length, std::size_t& pos, std::uint64_t& value);
