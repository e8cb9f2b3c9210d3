// SHA-256, FIPS 180-4 sections 4.2.2 (constants), 5.1.1 (padding),
// 5.3.3 (initial value) and 6.2.2 (compression).
#include "quic/sha256.hpp"

#include <algorithm>
#include <cstring>

#include "quic/crypto_paths.hpp"

// The x86 path reads four consecutive entries at kSha256Round + 4 * g for each group of four
// rounds, so the table is kept as one flat array of 64 words.
alignas(16) const std::uint32_t crypto_paths::kSha256Round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// The starting hash value, copied into the state by sha256_init.
constexpr std::uint32_t kInitial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Every call passes n from 2 to 25, so neither shift amount reaches 32.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One round: d and h take the new e and a.
inline void round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                  std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t kw) {
    // g ^ (e & (f ^ g)) takes the bit of f where e has a 1 and the bit of g where e has a 0, which
    // is the choose function.
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + kw;
    // (a & b) | (c & (a | b)) is 1 wherever at least two of a, b and c have a 1, which is the
    // majority function.
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
    // d becomes the new e and h the new a, so the caller shifts every argument one place right for
    // the next round.
    d += t1;
    h = t1 + t2;
}

void compress_portable(std::uint32_t* state, const std::uint8_t* block) {
    const auto& kRound = crypto_paths::kSha256Round;
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
        const std::uint8_t* p = block + 4 * t;
        // Message words are read big-endian.
        w[t] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Eight rounds per pass with the working variables renamed in place of
    // the shuffle h = g, g = f, ... of each round.
    for (int t = 0; t < 64; t += 8) {
        // After this call h holds the new a and d the new e, so the next call passes h in the
        // place of a.
        round(a, b, c, d, e, f, g, h, kRound[t] + w[t]);
        round(h, a, b, c, d, e, f, g, kRound[t + 1] + w[t + 1]);
        round(g, h, a, b, c, d, e, f, kRound[t + 2] + w[t + 2]);
        round(f, g, h, a, b, c, d, e, kRound[t + 3] + w[t + 3]);
        round(e, f, g, h, a, b, c, d, kRound[t + 4] + w[t + 4]);
        round(d, e, f, g, h, a, b, c, kRound[t + 5] + w[t + 5]);
        round(c, d, e, f, g, h, a, b, kRound[t + 6] + w[t + 6]);
        round(b, c, d, e, f, g, h, a, kRound[t + 7] + w[t + 7]);
    }
    // The working variables are added back to the chaining state.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Whole blocks through the compression function of the chosen path.
void compress_blocks(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
#ifdef ZELVORIN_X86_CRYPTO
    // When the CPU has the SHA extensions, the x86 code handles every block in this call.
    if (crypto_paths::use_sha()) return crypto_paths::sha256_blocks_x86(state, data, blocks);
#endif
    crypto_paths::sha256_blocks_portable(state, data, blocks);
}

}  // namespace

void crypto_paths::sha256_blocks_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
    // With blocks equal to 0 the state is left unchanged.
    for (; blocks > 0; --blocks, data += 64) compress_portable(state, data);
}

void sha256_init(Sha256Context& ctx) {
    std::memcpy(ctx.state, kInitial, sizeof kInitial);
    ctx.block_len = 0;
    ctx.total_len = 0;
}

void sha256_compress(Sha256Context& ctx, const std::uint8_t* block) { compress_blocks(ctx.state, block, 1); }

void sha256_update(Sha256Context& ctx, const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    ctx.total_len += n;
    // A partial block is filled first. With block_len 60 and n 10, 4 bytes complete the block,
    // which is compressed, and the other 6 are buffered below.
    if (ctx.block_len > 0) {
        const std::size_t take = std::min<std::size_t>(n, 64 - ctx.block_len);
        std::memcpy(ctx.block + ctx.block_len, data, take);
        ctx.block_len += take;
        data += take;
        n -= take;
        // The input ran out before the block was full, so the block stays buffered.
        if (ctx.block_len < 64) return;
        sha256_compress(ctx, ctx.block);
        ctx.block_len = 0;
    }
    // Whole blocks straight from the input; only a tail is buffered.
    compress_blocks(ctx.state, data, n / 64);
    data += n / 64 * 64;
    n %= 64;
    if (n > 0) {
        std::memcpy(ctx.block, data, n);
        ctx.block_len = n;
    }
}

Sha256Digest sha256_final(Sha256Context& ctx) {
    const std::uint64_t bits = ctx.total_len * 8;  // wraps modulo 2^64
    std::size_t used = static_cast<std::size_t>(ctx.block_len);
    // block_len is at most 63, so the 0x80 byte always fits and used ends up between 1 and 64.
    ctx.block[used++] = 0x80;
    // The length needs bytes 56 to 63. With block_len 55, used is 56 and the length fits. With
    // block_len 56, used is 57 and an extra block is needed.
    if (used > 56) {  // no room for the length: pad out this block
        std::memset(ctx.block + used, 0, 64 - used);
        sha256_compress(ctx, ctx.block);
        used = 0;
    }
    std::memset(ctx.block + used, 0, 56 - used);
    std::uint8_t length_be[8];
    // The bit count is stored big-endian in the last 8 bytes.
    for (int i = 0; i < 8; ++i) length_be[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    std::memcpy(ctx.block + 56, length_be, sizeof length_be);  // one store the block load can forward
    sha256_compress(ctx, ctx.block);
    ctx.block_len = 0;

    Sha256Digest out;
    // Each state word is written out big-endian, giving the 32-byte digest.
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(ctx.state[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(ctx.state[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(ctx.state[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(ctx.state[i]);
    }
    return out;
}
