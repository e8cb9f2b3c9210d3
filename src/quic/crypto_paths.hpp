// The two implementations behind the public AES, GCM and SHA-256 entry
// points: portable C++ (always built) and x86 instruction-set extensions
// (AES-NI with PCLMULQDQ, and the SHA extensions). The public functions
// pick one per call from a choice made once per process; the tests call
// both directly through this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto_paths {

// What the CPU offers, whatever the switch says.
bool cpu_has_aes_clmul();
bool cpu_has_sha();

// Whether the public functions use the instructions: the CPU has them and
// ZELVORIN_PORTABLE_CRYPTO is not "1". Read once, on first use.
bool use_aes_clmul();
bool use_sha();

// The 64 round constants of SHA-256, shared by both compression functions.
extern const std::uint32_t kSha256Round[64];

// Portable implementations.
void aes128_encrypt_block_portable(const std::uint8_t* key16, const std::uint8_t* in16, std::uint8_t* out16);
void ghash_portable(const std::uint8_t* h16, const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* ct,
                    std::size_t ct_len, std::uint8_t* out16);
bool aes128_gcm_decrypt_portable(const std::uint8_t* key16, const std::uint8_t* nonce12, const std::uint8_t* aad,
                                 std::size_t aad_len, const std::uint8_t* ct, std::size_t ct_len,
                                 const std::uint8_t* tag16, std::uint8_t* out);
void sha256_blocks_portable(std::uint32_t* state8, const std::uint8_t* data, std::size_t blocks);

// The same with the instructions. Callable only where cpu_has_aes_clmul()
// (or cpu_has_sha()) is true; off x86-64, and in a build configured with
// ZELVORIN_PORTABLE_CRYPTO_ONLY, they do not exist.
#if defined(__x86_64__) && !defined(ZELVORIN_PORTABLE_CRYPTO_ONLY)
#define ZELVORIN_X86_CRYPTO 1
void aes128_encrypt_block_x86(const std::uint8_t* key16, const std::uint8_t* in16, std::uint8_t* out16);
void ghash_x86(const std::uint8_t* h16, const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* ct,
               std::size_t ct_len, std::uint8_t* out16);
bool aes128_gcm_decrypt_x86(const std::uint8_t* key16, const std::uint8_t* nonce12, const std::uint8_t* aad,
                            std::size_t aad_len, const std::uint8_t* ct, std::size_t ct_len, const std::uint8_t* tag16,
                            std::uint8_t* out);
void sha256_blocks_x86(std::uint32_t* state8, const std::uint8_t* data, std::size_t blocks);
#endif

}  // namespace crypto_paths
