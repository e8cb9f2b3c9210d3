// AES-128 block encryption (FIPS 197). Only the forward direction exists:
// counter mode and the QUIC header-protection mask both encrypt.
#pragma once

#include <array>
#include <cstdint>

// 44 words: the 11 round keys of the AES-128 key expansion (FIPS 197 5.2),
// each word big-endian as the standard prints it.
using Aes128Schedule = std::array<std::uint32_t, 44>;

void aes128_expand_key(const std::uint8_t* key16, Aes128Schedule& w);
// One block with an expanded schedule: the initial round key, nine full
// rounds and the final round without MixColumns.
void aes128_encrypt_rounds(const Aes128Schedule& w, std::uint8_t* out16, const std::uint8_t* in16);
// Expands the key and encrypts one block, with AES-NI where the CPU has it
// (crypto_paths.hpp); the two functions above are the portable code.
void aes128_encrypt_block(const std::uint8_t* key16, const std::uint8_t* in16, std::uint8_t* out16);
