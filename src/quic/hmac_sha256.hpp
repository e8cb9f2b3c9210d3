// HMAC-SHA256 (RFC 2104 with SHA-256). HKDF-Extract (RFC 5869 section 2.2)
// is this function keyed with the salt over the input keying material.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/sha256.hpp"

void hmac_sha256(std::uint8_t* out32, const std::uint8_t* key, std::size_t key_len, const std::uint8_t* msg,
                 std::size_t msg_len);

// A key made ready for several MACs: the hash states after the inner and
// the outer padded key block, so each MAC compresses only its message and
// the outer digest.
struct HmacSha256Key {
    Sha256Context inner;
    Sha256Context outer;
};

void hmac_sha256_key(HmacSha256Key& k, const std::uint8_t* key, std::size_t key_len);
void hmac_sha256(std::uint8_t* out32, const HmacSha256Key& k, const std::uint8_t* msg, std::size_t msg_len);
