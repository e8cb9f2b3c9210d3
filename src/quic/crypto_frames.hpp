// CRYPTO frames of a decrypted Initial or Handshake payload (RFC 9000
// section 19).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/packet.hpp"

// Walks the frames from the start and returns one fragment per CRYPTO frame,
// in frame order. The walk stops at the end, at a frame type it cannot skip
// (anything but PADDING, PING, ACK, CRYPTO and CONNECTION_CLOSE) or at the
// first field that does not fit; what was collected until then is returned.
std::vector<CryptoFragment> extract_crypto_frames(const std::uint8_t* plaintext, std::size_t length);
