// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1) over HMAC-SHA256, with
// an empty context and a single expansion block: what the QUIC Initial key
// schedule needs (32, 16 and 12 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quic/hmac_sha256.hpp"

// The serialized HkdfLabel: uint16 length, uint8 len("tls13 " + label),
// "tls13 " + label, uint8 0 (empty context). Throws std::runtime_error
// "label too long" when the prefixed label exceeds 255 bytes.
std::vector<std::uint8_t> hkdf_label_info(std::string_view label, std::size_t length);

// out = the first min(length, 32) bytes of T(1) = HMAC(secret, info | 0x01).
// Only one block is computed: a length above 32 yields 32 bytes.
void hkdf_expand_label(std::vector<std::uint8_t>& out, const std::uint8_t* secret, std::size_t secret_len,
                       std::string_view label, std::size_t length);

// The same into out (room for min(length, 32) bytes) with the secret made
// ready as an HMAC key, for several labels under one secret; allocates
// nothing.
void hkdf_expand_label(std::uint8_t* out, const HmacSha256Key& secret, std::string_view label, std::size_t length);
