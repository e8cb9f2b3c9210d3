// AES-128-GCM decryption, SP 800-38D sections 6.3 to 7.2: the dispatch and
// the portable code.
//
// Portable GHASH uses Shoup's tables, built per key (the key changes with
// every packet): the 16 multiples of H by a 4-bit polynomial, and the same
// times x^4, so one Horner step takes a whole byte; a fixed table reduces
// the eight bits each step shifts out. Building 32 entries costs less than a
// few blocks of a 1200-byte packet, where an 8-bit table of 256 per key
// would cost more to build than it saves. A block is two 64-bit halves, bit
// 0 of the field element (x^0) being the most significant bit of the first
// half.
#include "quic/aes128_gcm.hpp"

#include <array>
#include <cstring>

#include "quic/aes128.hpp"
#include "quic/crypto_paths.hpp"

namespace {

struct Block128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
};

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// v * x in GF(2^128) with the bit order and the polynomial
// x^128 + x^7 + x^2 + x + 1 of SP 800-38D 6.3 (R = 11100001 || 0^120).
constexpr Block128 times_x(Block128 v) {
    const std::uint64_t carry = 0 - (v.lo & 1);
    return {(v.hi >> 1) ^ (0xe100000000000000ull & carry), (v.lo >> 1) | (v.hi << 63)};
}

constexpr Block128 operator^(Block128 a, Block128 b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

// What the eight bits that a shift by x^8 moves past x^127 add to the high
// half once reduced.
constexpr std::array<std::uint64_t, 256> make_shifted_out() {
    std::array<std::uint64_t, 256> r{};
    for (std::uint64_t bits = 0; bits < 256; ++bits) {
        Block128 b{0, bits};
        for (int i = 0; i < 8; ++i) b = times_x(b);
        r[bits] = b.hi;  // the low half is empty again after eight steps
    }
    return r;
}
constexpr std::array<std::uint64_t, 256> kShiftedOut = make_shifted_out();
static_assert(kShiftedOut[1] == 0x01c2ull << 48 && kShiftedOut[0x80] == 0xe100ull << 48);

class Ghash {
public:
    explicit Ghash(const std::uint8_t* h16) {
        // Entry n: the 4-bit polynomial n (its top bit the lowest power) times H.
        m_[8] = {load_be64(h16), load_be64(h16 + 8)};
        m_[4] = times_x(m_[8]);
        m_[2] = times_x(m_[4]);
        m_[1] = times_x(m_[2]);
        for (int i = 2; i < 16; i <<= 1)
            for (int j = 1; j < i; ++j) m_[i + j] = m_[i] ^ m_[j];
        for (int n = 0; n < 16; ++n) m4_[n] = times_x(times_x(times_x(times_x(m_[n]))));
    }

    // Absorbs data as whole blocks, the last one zero-padded.
    void absorb(const std::uint8_t* data, std::size_t len) {
        for (; len >= 16; data += 16, len -= 16) add(data);
        if (len > 0) {
            std::uint8_t last[16] = {};
            std::memcpy(last, data, len);
            add(last);
        }
    }
    void finish(std::size_t aad_len, std::size_t ct_len, std::uint8_t* out16) {
        std::uint8_t lens[16];
        store_be64(lens, static_cast<std::uint64_t>(aad_len) * 8);
        store_be64(lens + 8, static_cast<std::uint64_t>(ct_len) * 8);
        add(lens);
        store_be64(out16, y_.hi);
        store_be64(out16 + 8, y_.lo);
    }

private:
    // y = (y ^ block) * H by Horner's rule, from the last byte (the highest
    // powers) down; the low nibble of a byte holds its higher powers.
    void add(const std::uint8_t* block) {
        Block128 z;
        for (std::uint64_t half : {y_.lo ^ load_be64(block + 8), y_.hi ^ load_be64(block)}) {
            for (int i = 0; i < 8; ++i, half >>= 8) {
                const std::size_t out = static_cast<std::size_t>(z.lo & 0xff);
                z.lo = (z.lo >> 8) | (z.hi << 56);
                z.hi = (z.hi >> 8) ^ kShiftedOut[out];
                z = z ^ m4_[half & 0xf] ^ m_[(half >> 4) & 0xf];
            }
        }
        y_ = z;
    }

    Block128 m_[16];   // n * H
    Block128 m4_[16];  // n * H * x^4
    Block128 y_;
};

// inc32: the last 32 bits of the counter block as a big-endian counter.
inline void increment_counter(std::uint8_t* block) {
    for (int i = 15; i >= 12; --i)
        if (++block[i] != 0) break;
}

}  // namespace

void crypto_paths::ghash_portable(const std::uint8_t* h16, const std::uint8_t* aad, std::size_t aad_len,
                                  const std::uint8_t* ct, std::size_t ct_len, std::uint8_t* out16) {
    Ghash g(h16);
    g.absorb(aad, aad_len);
    g.absorb(ct, ct_len);
    g.finish(aad_len, ct_len, out16);
}

bool crypto_paths::aes128_gcm_decrypt_portable(const std::uint8_t* key16, const std::uint8_t* nonce12,
                                               const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* ct,
                                               std::size_t ct_len, const std::uint8_t* tag16, std::uint8_t* out) {
    Aes128Schedule w;
    aes128_expand_key(key16, w);
    const std::uint8_t zero[16] = {};
    std::uint8_t h[16];
    aes128_encrypt_rounds(w, h, zero);

    std::uint8_t counter[16];
    std::memcpy(counter, nonce12, 12);
    counter[12] = counter[13] = counter[14] = 0;
    counter[15] = 1;  // J0

    // GHASH runs over the ciphertext, so the tag is checked first and no
    // unauthenticated plaintext is ever written.
    std::uint8_t expected[16];
    ghash_portable(h, aad, aad_len, ct, ct_len, expected);
    std::uint8_t ek_j0[16];
    aes128_encrypt_rounds(w, ek_j0, counter);
    std::uint8_t diff = 0;
    for (int i = 0; i < 16; ++i) diff |= static_cast<std::uint8_t>(expected[i] ^ ek_j0[i] ^ tag16[i]);
    if (diff != 0) {
        if (ct_len > 0) std::memset(out, 0, ct_len);
        return false;
    }

    std::uint8_t stream[16];
    for (std::size_t off = 0; off < ct_len; off += 16) {
        increment_counter(counter);  // the first piece uses nonce || 2
        aes128_encrypt_rounds(w, stream, counter);
        const std::size_t n = ct_len - off < 16 ? ct_len - off : 16;
        for (std::size_t i = 0; i < n; ++i) out[off + i] = ct[off + i] ^ stream[i];
    }
    return true;
}

void ghash(const std::uint8_t* h16, const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* ct,
           std::size_t ct_len, std::uint8_t* out16) {
#ifdef ZELVORIN_X86_CRYPTO
    if (crypto_paths::use_aes_clmul()) return crypto_paths::ghash_x86(h16, aad, aad_len, ct, ct_len, out16);
#endif
    crypto_paths::ghash_portable(h16, aad, aad_len, ct, ct_len, out16);
}

bool aes128_gcm_decrypt(const std::uint8_t* key16, const std::uint8_t* nonce12, const std::uint8_t* aad,
                        std::size_t aad_len, const std::uint8_t* ct, std::size_t ct_len,
                        const std::uint8_t* tag16, std::uint8_t* out) {
#ifdef ZELVORIN_X86_CRYPTO
    if (crypto_paths::use_aes_clmul())
        return crypto_paths::aes128_gcm_decrypt_x86(key16, nonce12, aad, aad_len, ct, ct_len, tag16, out);
#endif
    return crypto_paths::aes128_gcm_decrypt_portable(key16, nonce12, aad, aad_len, ct, ct_len, tag16, out);
}
