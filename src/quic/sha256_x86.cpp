// The SHA-256 compression function with the x86 SHA extensions. Compiled for
// them per function; crypto_paths decides at run time whether it is called.
//
// SHA256RNDS2 runs two rounds on the state held as ABEF and CDGH (the words
// in that order from the top lane down); SHA256MSG1 and SHA256MSG2 compute
// four words of the message schedule at a time.
#include "quic/crypto_paths.hpp"

#ifdef ZELVORIN_X86_CRYPTO

#include <immintrin.h>

#define ZELVORIN_SHA __attribute__((target("sha,sse4.1")))

namespace crypto_paths {

ZELVORIN_SHA void sha256_blocks_x86(std::uint32_t* state8, const std::uint8_t* data, std::size_t blocks) {
    // Big-endian message words into lanes.
    const __m128i be_words = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);

    // state8 as DCBA and HGFE into ABEF and CDGH.
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state8));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state8 + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i w[4];  // the last four groups of four schedule words
        for (int g = 0; g < 16; ++g) {
            __m128i& cur = w[g & 3];
            if (g < 4) {
                cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), be_words);
            } else {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16]; cur holds
                // W[t-16..t-13] here and is overwritten with W[t..t+3].
                const __m128i t7 = _mm_alignr_epi8(w[(g - 1) & 3], w[(g - 2) & 3], 4);
                cur = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(cur, w[(g - 3) & 3]), t7),
                                           w[(g - 1) & 3]);
            }
            __m128i wk = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0e);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state8), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state8 + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace crypto_paths

#endif  // ZELVORIN_X86_CRYPTO
