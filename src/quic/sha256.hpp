// SHA-256 (FIPS 180-4). The running state lives with the caller; nothing
// allocates. Blocks are compressed with the x86 SHA extensions where the CPU
// has them (crypto_paths.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct Sha256Context {
    std::uint32_t state[8] = {};
    std::uint8_t block[64] = {};
    std::uint64_t block_len = 0;  // bytes waiting in block (0..63 between calls)
    std::uint64_t total_len = 0;  // bytes absorbed so far
};

using Sha256Digest = std::array<std::uint8_t, 32>;

void sha256_init(Sha256Context& ctx);
void sha256_update(Sha256Context& ctx, const std::uint8_t* data, std::size_t n);
// One 64-byte block through the compression function, added to ctx.state.
void sha256_compress(Sha256Context& ctx, const std::uint8_t* block);
// Pads, compresses the last block(s) and returns the digest. The context is
// spent afterwards.
Sha256Digest sha256_final(Sha256Context& ctx);
