/*
 * Computes HMAC-SHA256 in two steps. First the hash states after the inner (0x36) and outer (0x5c)
 * padded key blocks are computed once. Then each message resumes the inner state over the message
 * and the outer state over the inner digest. The one-shot overload runs both steps in order.
 */
#include "quic/hmac_sha256.hpp"

#include <cstring>

void hmac_sha256_key(HmacSha256Key& k, const std::uint8_t* key, std::size_t key_len) {
    // A key longer than the block is replaced by its digest; shorter keys are
    // zero-padded to the 64-byte block.
    std::uint8_t block[64] = {};
    if (key_len > 64) {
        Sha256Context ctx;
        sha256_init(ctx);
        sha256_update(ctx, key, key_len);
        const Sha256Digest d = sha256_final(ctx);
        std::memcpy(block, d.data(), d.size());
    } else if (key_len > 0) {
        std::memcpy(block, key, key_len);
    }

    std::uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    sha256_init(k.inner);
    sha256_update(k.inner, pad, sizeof pad);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    sha256_init(k.outer);
    sha256_update(k.outer, pad, sizeof pad);
}

// Copies of the stored states are resumed, so k stays unchanged and can key further MACs.
void hmac_sha256(std::uint8_t* out32, const HmacSha256Key& k, const std::uint8_t* msg, std::size_t msg_len) {
    Sha256Context ctx = k.inner;
    sha256_update(ctx, msg, msg_len);
    const Sha256Digest inner = sha256_final(ctx);
    ctx = k.outer;
    sha256_update(ctx, inner.data(), inner.size());
    const Sha256Digest outer = sha256_final(ctx);
    std::memcpy(out32, outer.data(), outer.size());
}

void hmac_sha256(std::uint8_t* out32, const std::uint8_t* key, std::size_t key_len, const std::uint8_t* msg,
                 std::size_t msg_len) {
    HmacSha256Key k;
    hmac_sha256_key(k, key, key_len);
    hmac_sha256(out32, k, msg, msg_len);
}
