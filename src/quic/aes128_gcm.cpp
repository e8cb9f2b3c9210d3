// AES-128-GCM decryption, SP 800-38D sections 6.3 to 7.2.
//
// GHASH multiplies bit by bit (128 conditional shifts per block, no tables):
// these routines serve the few Initial packets of each connection, not bulk
// data. The block is handled as two 64-bit halves, bit 0 of the field element
// being the most significant bit of the first half.
#include "quic/aes128_gcm.hpp"

#include <cstring>

#include "quic/aes128.hpp"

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

// X * Y in GF(2^128) with the bit order and the polynomial
// x^128 + x^7 + x^2 + x + 1 of SP 800-38D 6.3 (R = 11100001 || 0^120).
Block128 gf_mult(Block128 x, Block128 y) {
    Block128 z;
    Block128 v = y;
    for (std::uint64_t word : {x.hi, x.lo}) {
        for (int i = 0; i < 64; ++i, word <<= 1) {
            const std::uint64_t take = 0 - (word >> 63);  // all ones when this bit of x is set
            z.hi ^= v.hi & take;
            z.lo ^= v.lo & take;
            const std::uint64_t carry = 0 - (v.lo & 1);
            v.lo = (v.lo >> 1) | (v.hi << 63);
            v.hi = (v.hi >> 1) ^ (0xe100000000000000ull & carry);
        }
    }
    return z;
}

class Ghash {
public:
    explicit Ghash(const std::uint8_t* h16) : h_{load_be64(h16), load_be64(h16 + 8)} {}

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
    void add(const std::uint8_t* block) {
        y_.hi ^= load_be64(block);
        y_.lo ^= load_be64(block + 8);
        y_ = gf_mult(y_, h_);
    }

    Block128 h_;
    Block128 y_;
};

// inc32: the last 32 bits of the counter block as a big-endian counter.
inline void increment_counter(std::uint8_t* block) {
    for (int i = 15; i >= 12; --i)
        if (++block[i] != 0) break;
}

}  // namespace

void ghash(const std::uint8_t* h16, const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* ct,
           std::size_t ct_len, std::uint8_t* out16) {
    Ghash g(h16);
    g.absorb(aad, aad_len);
    g.absorb(ct, ct_len);
    g.finish(aad_len, ct_len, out16);
}

bool aes128_gcm_decrypt(const std::uint8_t* key16, const std::uint8_t* nonce12, const std::uint8_t* aad,
                        std::size_t aad_len, const std::uint8_t* ct, std::size_t ct_len,
                        const std::uint8_t* tag16, std::uint8_t* out) {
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
    ghash(h, aad, aad_len, ct, ct_len, expected);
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
