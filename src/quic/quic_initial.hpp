// Removal of QUIC Initial packet protection with the client Initial keys
// (RFC 9001 section 5, RFC 9369 section 3 for version 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::uint32_t kQuicVersion1 = 0x00000001;
inline constexpr std::uint32_t kQuicVersion2 = 0x6b3343cf;

struct QuicDecryptResult {
    bool success = false;
    std::vector<std::uint8_t> plaintext;  // every frame of the payload; empty unless success
};

// Decrypts the first packet of a UDP payload that starts with a client
// Initial of version 1 or 2 (any other version is tried as version 1).
// Malformed, non-Initial, server-sent or tampered packets give success false
// and an empty plaintext; the input is never modified.
QuicDecryptResult decrypt_quic_initial(const std::uint8_t* data, std::size_t length);
