// Client Initial unprotection.
//
// Long header up to the packet number (RFC 9000 section 17.2.2):
//
//   +-+-+-+-+-+-+-+-+
//   |1|1|T T|R R|P P|   first byte; T = type, R/P protected
//   +-+-+-+-+-+-+-+-+-------------------------------+
//   |                   Version (32)                |
//   +-+-+-+-+-+-+-+-+-------------------------------+
//   | DCID Len (8)  |  DCID (0..160) | SCID Len (8) | SCID (0..160)
//   +---------------+---------------+--------------+
//   | Token Length (i) | Token | Length (i) | Packet Number (8..32) | ...
//
// Keys come from the Destination Connection ID alone (RFC 9001 section 5.2).
#include "quic/quic_initial.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "engine/byte_reader.hpp"
#include "quic/aes128.hpp"
#include "quic/aes128_gcm.hpp"
#include "quic/hkdf.hpp"
#include "quic/hmac_sha256.hpp"

namespace {

// RFC 9001 section 5.2.
constexpr std::size_t kSaltLen = 20;
constexpr std::uint8_t kSaltV1[kSaltLen] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                            0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// RFC 9369 section 3.3.1.
constexpr std::uint8_t kSaltV2[kSaltLen] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                            0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

struct InitialParams {
    const std::uint8_t* salt;
    unsigned initial_type;  // long-header type bits of an Initial
    std::string_view key_label, iv_label, hp_label;
};

// RFC 9001 sections 5.1 and 5.4; RFC 9369 sections 3.2 and 3.3.2.
constexpr InitialParams kV1{kSaltV1, 0, "quic key", "quic iv", "quic hp"};
constexpr InitialParams kV2{kSaltV2, 1, "quicv2 key", "quicv2 iv", "quicv2 hp"};

// The salts are fixed, so their HMAC key blocks are hashed once per process.
const HmacSha256Key& salt_key(const InitialParams& p) {
    static const auto keys = [] {
        std::array<HmacSha256Key, 2> k;
        hmac_sha256_key(k[0], kV1.salt, kSaltLen);
        hmac_sha256_key(k[1], kV2.salt, kSaltLen);
        return k;
    }();
    return keys[&p == &kV2 ? 1 : 0];
}

constexpr std::size_t kMaxCidLen = 20;
constexpr std::size_t kSampleOffset = 4;  // the sample assumes a 4-byte packet number
constexpr std::size_t kSampleLen = 16;
constexpr std::size_t kTagLen = 16;

// The unprotected header is the AAD; most fit on the stack, a long token
// moves it to the heap.
class HeaderCopy {
public:
    HeaderCopy(const std::uint8_t* src, std::size_t n) : len_(n) {
        if (n > sizeof small_) {
            big_.assign(src, src + n);
            ptr_ = big_.data();
        } else {
            std::memcpy(small_, src, n);
            ptr_ = small_;
        }
    }
    std::uint8_t* data() { return ptr_; }
    std::size_t size() const { return len_; }

private:
    std::uint8_t small_[256];
    std::vector<std::uint8_t> big_;
    std::uint8_t* ptr_;
    std::size_t len_;
};

}  // namespace

QuicDecryptResult decrypt_quic_initial(const std::uint8_t* data, std::size_t length) {
    QuicDecryptResult result;
    if (data == nullptr || length < 10 || (data[0] & 0x80) == 0) return result;

    ByteReader r(data, length);
    const std::uint8_t first = r.u8();
    const std::uint32_t version = r.be32();
    const InitialParams& p = version == kQuicVersion2 ? kV2 : kV1;
    if (((first >> 4) & 3) != p.initial_type) return result;

    const std::size_t dcid_len = r.u8();
    if (dcid_len > kMaxCidLen) return result;
    const auto dcid = r.bytes(dcid_len);
    const std::size_t scid_len = r.u8();  // fails unless 6 + dcid_len < length
    if (!r.ok() || scid_len > kMaxCidLen || !r.skip(scid_len)) return result;

    const std::uint64_t token_len = r.varint();
    if (!r.ok() || token_len > r.remaining()) return result;
    r.skip(static_cast<std::size_t>(token_len));
    const std::uint64_t payload_len = r.varint();  // the Length field: packet number and payload
    if (!r.ok() || payload_len > r.remaining() || payload_len < kSampleOffset + kSampleLen) return result;
    const std::size_t pn_offset = r.pos();

    std::uint8_t initial_secret[32];
    hmac_sha256(initial_secret, salt_key(p), dcid.data(), dcid.size());
    HmacSha256Key secret;
    hmac_sha256_key(secret, initial_secret, sizeof initial_secret);
    std::uint8_t client_secret[32], key[16], iv[12], hp[16];
    hkdf_expand_label(client_secret, secret, "client in", sizeof client_secret);
    hmac_sha256_key(secret, client_secret, sizeof client_secret);
    hkdf_expand_label(key, secret, p.key_label, sizeof key);
    hkdf_expand_label(iv, secret, p.iv_label, sizeof iv);
    hkdf_expand_label(hp, secret, p.hp_label, sizeof hp);

    // Header protection (RFC 9001 section 5.4.1): the long-header rule masks
    // the low four bits of the first byte, which give the packet-number length.
    std::uint8_t mask[16];
    aes128_encrypt_block(hp, data + pn_offset + kSampleOffset, mask);
    const std::uint8_t first_plain = first ^ (mask[0] & 0x0f);
    const std::size_t pn_len = (first_plain & 3) + 1;

    HeaderCopy aad(data, pn_offset + pn_len);
    aad.data()[0] = first_plain;
    std::uint32_t pn = 0;
    for (std::size_t i = 0; i < pn_len; ++i) {
        aad.data()[pn_offset + i] ^= mask[1 + i];
        pn = (pn << 8) | aad.data()[pn_offset + i];
    }

    // The truncated packet number is used as it is: a first Initial has no
    // earlier packet to reconstruct it against.
    std::uint8_t nonce[12];
    std::memcpy(nonce, iv, sizeof nonce);
    for (int i = 0; i < 4; ++i) nonce[8 + i] ^= static_cast<std::uint8_t>(pn >> (24 - 8 * i));

    const std::uint8_t* ct = data + aad.size();
    const std::size_t ct_len = static_cast<std::size_t>(payload_len) - pn_len - kTagLen;
    result.plaintext.resize(ct_len);
    if (aes128_gcm_decrypt(key, nonce, aad.data(), aad.size(), ct, ct_len, ct + ct_len,
                           result.plaintext.data())) {
        result.success = true;
    } else {
        result.plaintext.clear();
    }
    return result;
}
