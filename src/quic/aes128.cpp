// AES-128 (FIPS 197), the portable code, and the dispatch of the single
// block. SubBytes, ShiftRows and MixColumns of a column are merged into four
// lookup tables (the usual 32-bit form); the S-box and the tables are
// computed at compile time from the field arithmetic of FIPS 197 section 4,
// so no table is typed in by hand.
#include "quic/aes128.hpp"

#include "quic/crypto_paths.hpp"

namespace {

constexpr std::uint8_t xtime(std::uint8_t a) {
    return static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

struct Tables {
    std::uint8_t sbox[256] = {};
    // te[r][s]: the column (2s, s, s, 3s) of S-box value s rotated right by
    // r bytes, the contribution of row r; one table per row saves the
    // rotations in every round.
    std::uint32_t te[4][256] = {};
};

constexpr Tables make_tables() {
    Tables t;
    // Powers of the generator 3 give every non-zero element and its inverse.
    std::uint8_t exp[256] = {};
    std::uint8_t log[256] = {};
    std::uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = static_cast<std::uint8_t>(i);
        x = static_cast<std::uint8_t>(x ^ xtime(x));
    }
    for (int v = 0; v < 256; ++v) {
        const std::uint8_t inv = v == 0 ? 0 : exp[(255 - log[v]) % 255];
        std::uint8_t s = inv;
        for (int k = 1; k <= 4; ++k) s ^= static_cast<std::uint8_t>((inv << k) | (inv >> (8 - k)));
        s ^= 0x63;
        t.sbox[v] = s;
        const std::uint8_t s2 = xtime(s);
        const std::uint8_t s3 = static_cast<std::uint8_t>(s2 ^ s);
        const std::uint32_t col = (std::uint32_t{s2} << 24) | (std::uint32_t{s} << 16) | (std::uint32_t{s} << 8) | s3;
        for (int r = 0; r < 4; ++r) t.te[r][v] = r == 0 ? col : (col >> (8 * r)) | (col << (32 - 8 * r));
    }
    return t;
}

constexpr Tables kTables = make_tables();
static_assert(kTables.sbox[0x00] == 0x63 && kTables.sbox[0x53] == 0xed && kTables.sbox[0xff] == 0x16);

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t sub_word(std::uint32_t w) {
    const auto& s = kTables.sbox;
    return (std::uint32_t{s[w >> 24]} << 24) | (std::uint32_t{s[(w >> 16) & 0xff]} << 16) |
           (std::uint32_t{s[(w >> 8) & 0xff]} << 8) | s[w & 0xff];
}

}  // namespace

void aes128_expand_key(const std::uint8_t* key16, Aes128Schedule& w) {
    for (int i = 0; i < 4; ++i) w[i] = load_be32(key16 + 4 * i);
    std::uint8_t rcon = 0x01;
    for (int i = 4; i < 44; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % 4 == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (std::uint32_t{rcon} << 24);  // RotWord, SubWord, Rcon
            rcon = xtime(rcon);
        }
        w[i] = w[i - 4] ^ t;
    }
}

void aes128_encrypt_rounds(const Aes128Schedule& w, std::uint8_t* out16, const std::uint8_t* in16) {
    const auto& [te0, te1, te2, te3] = kTables.te;
    std::uint32_t s0 = load_be32(in16) ^ w[0];
    std::uint32_t s1 = load_be32(in16 + 4) ^ w[1];
    std::uint32_t s2 = load_be32(in16 + 8) ^ w[2];
    std::uint32_t s3 = load_be32(in16 + 12) ^ w[3];
    // Column c of the next state takes row r from column c + r (ShiftRows).
    for (int r = 1; r < 10; ++r) {
        const std::uint32_t* k = &w[4 * r];
        const std::uint32_t t0 = te0[s0 >> 24] ^ te1[(s1 >> 16) & 0xff] ^ te2[(s2 >> 8) & 0xff] ^ te3[s3 & 0xff] ^ k[0];
        const std::uint32_t t1 = te0[s1 >> 24] ^ te1[(s2 >> 16) & 0xff] ^ te2[(s3 >> 8) & 0xff] ^ te3[s0 & 0xff] ^ k[1];
        const std::uint32_t t2 = te0[s2 >> 24] ^ te1[(s3 >> 16) & 0xff] ^ te2[(s0 >> 8) & 0xff] ^ te3[s1 & 0xff] ^ k[2];
        const std::uint32_t t3 = te0[s3 >> 24] ^ te1[(s0 >> 16) & 0xff] ^ te2[(s1 >> 8) & 0xff] ^ te3[s2 & 0xff] ^ k[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // Final round: SubBytes and ShiftRows only.
    const auto& sb = kTables.sbox;
    auto last = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t k) {
        return ((std::uint32_t{sb[a >> 24]} << 24) | (std::uint32_t{sb[(b >> 16) & 0xff]} << 16) |
                (std::uint32_t{sb[(c >> 8) & 0xff]} << 8) | sb[d & 0xff]) ^
               k;
    };
    store_be32(out16, last(s0, s1, s2, s3, w[40]));
    store_be32(out16 + 4, last(s1, s2, s3, s0, w[41]));
    store_be32(out16 + 8, last(s2, s3, s0, s1, w[42]));
    store_be32(out16 + 12, last(s3, s0, s1, s2, w[43]));
}

void crypto_paths::aes128_encrypt_block_portable(const std::uint8_t* key16, const std::uint8_t* in16,
                                                 std::uint8_t* out16) {
    Aes128Schedule w;
    aes128_expand_key(key16, w);
    aes128_encrypt_rounds(w, out16, in16);
}

void aes128_encrypt_block(const std::uint8_t* key16, const std::uint8_t* in16, std::uint8_t* out16) {
#ifdef ZELVORIN_X86_CRYPTO
    if (crypto_paths::use_aes_clmul()) return crypto_paths::aes128_encrypt_block_x86(key16, in16, out16);
#endif
    crypto_paths::aes128_encrypt_block_portable(key16, in16, out16);
}
