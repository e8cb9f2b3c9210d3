// SHA-256, FIPS 180-4 sections 4.2.2 (constants), 5.1.1 (padding),
// 5.3.3 (initial value) and 6.2.2 (compression).
#include "quic/sha256.hpp"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

void sha256_init(Sha256Context& ctx) {
    std::memcpy(ctx.state, kInitial, sizeof kInitial);
    ctx.block_len = 0;
    ctx.total_len = 0;
}

void sha256_compress(Sha256Context& ctx, const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
        const std::uint8_t* p = block + 4 * t;
        w[t] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = ctx.state[0], b = ctx.state[1], c = ctx.state[2], d = ctx.state[3];
    std::uint32_t e = ctx.state[4], f = ctx.state[5], g = ctx.state[6], h = ctx.state[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    ctx.state[0] += a;
    ctx.state[1] += b;
    ctx.state[2] += c;
    ctx.state[3] += d;
    ctx.state[4] += e;
    ctx.state[5] += f;
    ctx.state[6] += g;
    ctx.state[7] += h;
}

void sha256_update(Sha256Context& ctx, const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    ctx.total_len += n;
    if (ctx.block_len > 0) {
        const std::size_t take = std::min<std::size_t>(n, 64 - ctx.block_len);
        std::memcpy(ctx.block + ctx.block_len, data, take);
        ctx.block_len += take;
        data += take;
        n -= take;
        if (ctx.block_len < 64) return;
        sha256_compress(ctx, ctx.block);
        ctx.block_len = 0;
    }
    // Whole blocks straight from the input; only a tail is buffered.
    for (; n >= 64; data += 64, n -= 64) sha256_compress(ctx, data);
    if (n > 0) {
        std::memcpy(ctx.block, data, n);
        ctx.block_len = n;
    }
}

Sha256Digest sha256_final(Sha256Context& ctx) {
    const std::uint64_t bits = ctx.total_len * 8;  // wraps modulo 2^64
    std::size_t used = static_cast<std::size_t>(ctx.block_len);
    ctx.block[used++] = 0x80;
    if (used > 56) {  // no room for the length: pad out this block
        std::memset(ctx.block + used, 0, 64 - used);
        sha256_compress(ctx, ctx.block);
        used = 0;
    }
    std::memset(ctx.block + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i) ctx.block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    sha256_compress(ctx, ctx.block);
    ctx.block_len = 0;

    Sha256Digest out;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(ctx.state[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(ctx.state[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(ctx.state[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(ctx.state[i]);
    }
    return out;
}
