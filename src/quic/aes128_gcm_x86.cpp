// AES-128 with AES-NI and GHASH with PCLMULQDQ. Only these functions are
// compiled for the extensions (per-function target attributes), so the rest
// of the module stays generic x86-64; crypto_paths decides at run time
// whether they are called.
//
// GHASH works on byte-reversed blocks: reversing the 16 bytes turns the GCM
// bit order (bit 0 = top bit of byte 0) into a bit-reflected 128-bit
// integer, whose carry-less product is the reflected product shifted right
// by one bit. The 256-bit product is shifted back, then reduced modulo
// x^128 + x^7 + x^2 + x + 1 in two folding phases (the method Intel describes
// for carry-less multiplication in GCM).
#include "quic/crypto_paths.hpp"

#ifdef ZELVORIN_X86_CRYPTO

#include <immintrin.h>

#include <cstring>

#define ZELVORIN_AES_CLMUL __attribute__((target("aes,pclmul,sse4.1")))

namespace {

struct RoundKeys {
    __m128i k[11];
};

template <int Rcon>
ZELVORIN_AES_CLMUL inline __m128i next_round_key(__m128i key) {
    // SubWord(RotWord(w3)) ^ Rcon in every lane; then w0..w3 each folded
    // with the words before it.
    const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, Rcon), 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, t);
}

ZELVORIN_AES_CLMUL void expand_key(const std::uint8_t* key16, RoundKeys& rk) {
    rk.k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key16));
    rk.k[1] = next_round_key<0x01>(rk.k[0]);
    rk.k[2] = next_round_key<0x02>(rk.k[1]);
    rk.k[3] = next_round_key<0x04>(rk.k[2]);
    rk.k[4] = next_round_key<0x08>(rk.k[3]);
    rk.k[5] = next_round_key<0x10>(rk.k[4]);
    rk.k[6] = next_round_key<0x20>(rk.k[5]);
    rk.k[7] = next_round_key<0x40>(rk.k[6]);
    rk.k[8] = next_round_key<0x80>(rk.k[7]);
    rk.k[9] = next_round_key<0x1b>(rk.k[8]);
    rk.k[10] = next_round_key<0x36>(rk.k[9]);
}

ZELVORIN_AES_CLMUL inline __m128i encrypt(const RoundKeys& rk, __m128i b) {
    b = _mm_xor_si128(b, rk.k[0]);
    for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, rk.k[r]);
    return _mm_aesenclast_si128(b, rk.k[10]);
}

// Eight counter blocks at once keep the AES unit's pipeline full.
constexpr int kLanes = 8;

ZELVORIN_AES_CLMUL inline __m128i counter_block(__m128i nonce, std::uint32_t n) {
    return _mm_insert_epi32(nonce, static_cast<int>(__builtin_bswap32(n)), 3);
}

// out = in ^ the key stream from counter value `first` on (inc32 wraps).
ZELVORIN_AES_CLMUL void ctr_xor(const RoundKeys& rk, __m128i nonce, std::uint32_t first, const std::uint8_t* in,
                                std::size_t len, std::uint8_t* out) {
    std::uint32_t n = first;
    std::size_t off = 0;
    for (; off + 16 * kLanes <= len; off += 16 * kLanes, n += kLanes) {
        __m128i b[kLanes];
        for (int i = 0; i < kLanes; ++i) b[i] = _mm_xor_si128(counter_block(nonce, n + i), rk.k[0]);
        for (int r = 1; r < 10; ++r)
            for (int i = 0; i < kLanes; ++i) b[i] = _mm_aesenc_si128(b[i], rk.k[r]);
        for (int i = 0; i < kLanes; ++i) {
            const __m128i s = _mm_aesenclast_si128(b[i], rk.k[10]);
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off + 16 * i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off + 16 * i), _mm_xor_si128(c, s));
        }
    }
    for (; off + 16 <= len; off += 16, ++n) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), _mm_xor_si128(c, encrypt(rk, counter_block(nonce, n))));
    }
    if (off < len) {
        std::uint8_t stream[16];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(stream), encrypt(rk, counter_block(nonce, n)));
        for (std::size_t i = 0; off + i < len; ++i) out[off + i] = in[off + i] ^ stream[i];
    }
}

ZELVORIN_AES_CLMUL inline __m128i byte_reverse(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

ZELVORIN_AES_CLMUL inline __m128i load_reversed(const std::uint8_t* p) {
    return byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// 256-bit carry-less product, accumulated into lo and hi.
struct Wide {
    __m128i lo = _mm_setzero_si128();
    __m128i hi = _mm_setzero_si128();
};

ZELVORIN_AES_CLMUL inline void mul_add(Wide& acc, __m128i a, __m128i b) {
    const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
    acc.lo = _mm_xor_si128(acc.lo, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x00), _mm_slli_si128(mid, 8)));
    acc.hi = _mm_xor_si128(acc.hi, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x11), _mm_srli_si128(mid, 8)));
}

// Shifts the reflected product left by one bit and reduces it to 128 bits.
// Both steps are linear, so products summed first reduce as one.
ZELVORIN_AES_CLMUL inline __m128i reduce(Wide w) {
    __m128i lo_carry = _mm_srli_epi32(w.lo, 31);
    const __m128i hi_carry = _mm_srli_epi32(w.hi, 31);
    __m128i lo = _mm_slli_epi32(w.lo, 1);
    __m128i hi = _mm_slli_epi32(w.hi, 1);
    const __m128i across = _mm_srli_si128(lo_carry, 12);  // top bit of lo moves into hi
    lo_carry = _mm_slli_si128(lo_carry, 4);
    lo = _mm_or_si128(lo, lo_carry);
    hi = _mm_or_si128(hi, _mm_or_si128(_mm_slli_si128(hi_carry, 4), across));

    __m128i fold = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    const __m128i fold_rest = _mm_srli_si128(fold, 4);
    lo = _mm_xor_si128(lo, _mm_slli_si128(fold, 12));
    fold = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    lo = _mm_xor_si128(lo, _mm_xor_si128(fold, fold_rest));
    return _mm_xor_si128(hi, lo);
}

ZELVORIN_AES_CLMUL inline __m128i gf_mul(__m128i a, __m128i b) {
    Wide w;
    mul_add(w, a, b);
    return reduce(w);
}

// Four blocks per reduction: y = (y ^ x1) H^4 ^ x2 H^3 ^ x3 H^2 ^ x4 H.
constexpr int kAggregate = 4;

class Ghash {
public:
    ZELVORIN_AES_CLMUL explicit Ghash(__m128i h_reversed) {
        pow_[0] = h_reversed;
        for (int i = 1; i < kAggregate; ++i) pow_[i] = gf_mul(pow_[i - 1], h_reversed);
    }

    // Whole blocks, the last one zero-padded.
    ZELVORIN_AES_CLMUL void absorb(const std::uint8_t* data, std::size_t len) {
        for (; len >= 16 * kAggregate; data += 16 * kAggregate, len -= 16 * kAggregate) {
            Wide w;
            mul_add(w, _mm_xor_si128(y_, load_reversed(data)), pow_[kAggregate - 1]);
            for (int i = 1; i < kAggregate; ++i) mul_add(w, load_reversed(data + 16 * i), pow_[kAggregate - 1 - i]);
            y_ = reduce(w);
        }
        for (; len >= 16; data += 16, len -= 16) y_ = gf_mul(_mm_xor_si128(y_, load_reversed(data)), pow_[0]);
        if (len > 0) {
            std::uint8_t last[16] = {};
            std::memcpy(last, data, len);
            y_ = gf_mul(_mm_xor_si128(y_, load_reversed(last)), pow_[0]);
        }
    }

    // The lengths block, reversed: the AAD bits in the upper half.
    ZELVORIN_AES_CLMUL __m128i finish(std::size_t aad_len, std::size_t ct_len) {
        const __m128i lens = _mm_set_epi64x(static_cast<long long>(static_cast<std::uint64_t>(aad_len) * 8),
                                            static_cast<long long>(static_cast<std::uint64_t>(ct_len) * 8));
        return byte_reverse(gf_mul(_mm_xor_si128(y_, lens), pow_[0]));
    }

private:
    __m128i pow_[kAggregate];  // H, H^2, H^3, H^4
    __m128i y_ = _mm_setzero_si128();
};

ZELVORIN_AES_CLMUL __m128i ghash_of(__m128i h, const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* ct,
                                    std::size_t ct_len) {
    Ghash g(byte_reverse(h));
    g.absorb(aad, aad_len);
    g.absorb(ct, ct_len);
    return g.finish(aad_len, ct_len);
}

}  // namespace

namespace crypto_paths {

ZELVORIN_AES_CLMUL void aes128_encrypt_block_x86(const std::uint8_t* key16, const std::uint8_t* in16,
                                                 std::uint8_t* out16) {
    RoundKeys rk;
    expand_key(key16, rk);
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out16), encrypt(rk, b));
}

ZELVORIN_AES_CLMUL void ghash_x86(const std::uint8_t* h16, const std::uint8_t* aad, std::size_t aad_len,
                                  const std::uint8_t* ct, std::size_t ct_len, std::uint8_t* out16) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out16), ghash_of(h, aad, aad_len, ct, ct_len));
}

ZELVORIN_AES_CLMUL bool aes128_gcm_decrypt_x86(const std::uint8_t* key16, const std::uint8_t* nonce12,
                                               const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* ct,
                                               std::size_t ct_len, const std::uint8_t* tag16, std::uint8_t* out) {
    RoundKeys rk;
    expand_key(key16, rk);
    const __m128i h = encrypt(rk, _mm_setzero_si128());
    std::uint8_t nonce_block[16] = {};
    std::memcpy(nonce_block, nonce12, 12);
    const __m128i nonce = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nonce_block));

    // The tag is checked before any plaintext is written, in constant time.
    const __m128i expected = _mm_xor_si128(ghash_of(h, aad, aad_len, ct, ct_len), encrypt(rk, counter_block(nonce, 1)));
    const __m128i diff = _mm_xor_si128(expected, _mm_loadu_si128(reinterpret_cast<const __m128i*>(tag16)));
    if (!_mm_testz_si128(diff, diff)) {
        if (ct_len > 0) std::memset(out, 0, ct_len);
        return false;
    }
    ctr_xor(rk, nonce, 2, ct, ct_len, out);  // the first piece uses nonce || 2
    return true;
}

}  // namespace crypto_paths

#endif  // ZELVORIN_X86_CRYPTO
