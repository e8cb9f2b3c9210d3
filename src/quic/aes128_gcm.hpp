// AES-128-GCM authenticated decryption (NIST SP 800-38D) with a 96-bit nonce
// and a 128-bit tag. Both functions run the AES-NI and PCLMULQDQ code where
// the CPU has it, else the portable code (crypto_paths.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

// GHASH with subkey h over the AAD and the ciphertext, each zero-padded to
// whole blocks, then the block of their lengths in bits (SP 800-38D 6.4).
void ghash(const std::uint8_t* h16, const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* ct,
           std::size_t ct_len, std::uint8_t* out16);

// Decrypts ct_len bytes into out and returns true when the tag matches. The
// tag is checked before any plaintext is written; on a mismatch out holds
// ct_len zero bytes. out may be null only when ct_len is 0, and may be the
// ciphertext buffer itself.
bool aes128_gcm_decrypt(const std::uint8_t* key16, const std::uint8_t* nonce12, const std::uint8_t* aad,
                        std::size_t aad_len, const std::uint8_t* ct, std::size_t ct_len,
                        const std::uint8_t* tag16, std::uint8_t* out);
