// Built-in parser of QUIC long headers (RFC 9000 section 17.2, RFC 9369):
// header fields, and the CRYPTO fragments of client Initial packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/packet.hpp"
#include "engine/protocol_engine.hpp"

// The fast-parser signature. Declines (consumed 0, no next protocol) below 5
// bytes, and for a long header shorter than 7 bytes or of a version other
// than 1 and 2. A short header takes the whole layer and writes nothing.
ProtocolEngine::FastResult fast_parse_quic(const std::uint8_t* data, std::size_t len, std::size_t limit,
                                           NativeParsedPacket& pkt);
