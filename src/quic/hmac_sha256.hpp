// HMAC-SHA256 (RFC 2104 with SHA-256). HKDF-Extract (RFC 5869 section 2.2)
// is this function keyed with the salt over the input keying material.
#pragma once

#include <cstddef>
#include <cstdint>

void hmac_sha256(std::uint8_t* out32, const std::uint8_t* key, std::size_t key_len, const std::uint8_t* msg,
                 std::size_t msg_len);
