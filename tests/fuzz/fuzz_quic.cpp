// QUIC Initial decryption and the QUIC fast parser over arbitrary bytes,
// then a round trip: the input's bytes become a random plaintext and
// connection IDs, protected here into a client Initial (version 1 or 2) as
// a client would, which decryption must give back unchanged.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/quic_fast_parser.hpp"
#include "fuzz_input.hpp"
#include "quic/aes128.hpp"
#include "quic/aes128_gcm.hpp"
#include "quic/hkdf.hpp"
#include "quic/hmac_sha256.hpp"
#include "quic/quic_initial.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Salt for the HMAC that derives the version 1 initial secret from the destination connection ID.
constexpr std::uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// The same salt role for version 2 packets.
constexpr std::uint8_t kSaltV2[20] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// High byte tagged 0x40, so v must stay below 16384; 1040 gives 0x44 0x10. The caller's 4000-byte
// cap keeps the length well inside.
void put_varint2(Bytes& b, std::size_t v) {  // the two-byte form
    b.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    b.push_back(static_cast<std::uint8_t>(v));
}

// AES-128-GCM encryption (SP 800-38D): counter mode from J0 + 1, and the tag
// E(K, J0) xor GHASH(H, A, C).
void gcm_seal(const std::uint8_t* key, const std::uint8_t* nonce, const Bytes& aad, Bytes& text,
              std::uint8_t* tag) {
    // One key schedule serves the hash key, every counter block and the tag mask.
    Aes128Schedule w;
    aes128_expand_key(key, w);
    // h starts as a zero block and is encrypted in place to give the GHASH key.
    std::uint8_t h[16] = {}, j0[16] = {}, block[16], ks[16];
    aes128_encrypt_rounds(w, h, h);
    std::memcpy(j0, nonce, 12);
    j0[15] = 1;
    // The counter is incremented before each encryption, so the first keystream block uses J0 + 1
    // and J0 itself is kept for the tag.
    std::memcpy(block, j0, 16);
    for (std::size_t off = 0; off < text.size(); off += 16) {
        // Only the last four bytes count, big-endian; the carry stops at the first byte that did
        // not wrap to zero, so the nonce bytes never change.
        for (int i = 15; i >= 12; --i)
            if (++block[i] != 0) break;
        aes128_encrypt_rounds(w, ks, block);
        // The last block may be partial: 20 bytes of text use 16 keystream bytes, then 4.
        for (std::size_t i = 0; i < 16 && off + i < text.size(); ++i) text[off + i] ^= ks[i];
    }
    std::uint8_t s[16];
    // The hash runs over the ciphertext, so it must come after the in-place encryption above.
    ghash(h, aad.data(), aad.size(), text.data(), text.size(), s);
    // ks is reused to hold E(K, J0) for the tag.
    aes128_encrypt_rounds(w, ks, j0);
    for (int i = 0; i < 16; ++i) tag[i] = ks[i] ^ s[i];
}

// A client Initial carrying `plaintext`, protected with the keys of `dcid`.
Bytes protect_initial(bool v2, const std::string& dcid, const std::string& scid, std::uint32_t pn,
                      std::size_t pn_len, const Bytes& plaintext) {
    const std::string_view prefix = v2 ? "quicv2 " : "quic ";
    std::uint8_t initial[32];
    // Initial secret from the version's salt and the destination ID; an empty ID still gives one.
    hmac_sha256(initial, v2 ? kSaltV2 : kSaltV1, 20, reinterpret_cast<const std::uint8_t*>(dcid.data()),
                dcid.size());
    Bytes client, key, iv, hp;
    // The client secret, then from it a 16-byte key, a 12-byte IV and a 16-byte header-protection
    // key, each labelled with the version's prefix.
    hkdf_expand_label(client, initial, 32, "client in", 32);
    hkdf_expand_label(key, client.data(), client.size(), std::string(prefix) + "key", 16);
    hkdf_expand_label(iv, client.data(), client.size(), std::string(prefix) + "iv", 12);
    hkdf_expand_label(hp, client.data(), client.size(), std::string(prefix) + "hp", 16);

    Bytes pkt;
    // Long-header bits 0xc0, a type of 1 at bit 4 for version 2 (0 for version 1), and the packet
    // number length minus one; v2 with pn_len 3 gives 0xd2.
    pkt.push_back(static_cast<std::uint8_t>(0xc0 | ((v2 ? 1 : 0) << 4) | (pn_len - 1)));
    const std::uint32_t version = v2 ? kQuicVersion2 : kQuicVersion1;
    for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
    // Each ID is preceded by a one-byte length; the caller keeps IDs at 20 bytes or fewer.
    pkt.push_back(static_cast<std::uint8_t>(dcid.size()));
    pkt.insert(pkt.end(), dcid.begin(), dcid.end());
    pkt.push_back(static_cast<std::uint8_t>(scid.size()));
    pkt.insert(pkt.end(), scid.begin(), scid.end());
    pkt.push_back(0);  // no token
    // Covers packet number, ciphertext and tag: pn_len 2 with 10 plaintext bytes gives 28.
    put_varint2(pkt, pn_len + plaintext.size() + 16);
    const std::size_t pn_offset = pkt.size();
    // Big-endian in pn_len bytes; any bits that do not fit must already be cleared by the caller.
    for (std::size_t i = 0; i < pn_len; ++i) pkt.push_back(static_cast<std::uint8_t>(pn >> (8 * (pn_len - 1 - i))));

    std::uint8_t nonce[12];
    std::memcpy(nonce, iv.data(), 12);
    // The full 32-bit packet number is XORed into the IV's last four bytes, whatever pn_len is.
    for (int i = 0; i < 4; ++i) nonce[8 + i] ^= static_cast<std::uint8_t>(pn >> (24 - 8 * i));
    Bytes text = plaintext;
    std::uint8_t tag[16];
    // The unprotected header so far is the additional data, so header protection must come after
    // sealing.
    gcm_seal(key.data(), nonce, pkt, text, tag);
    pkt.insert(pkt.end(), text.begin(), text.end());
    pkt.insert(pkt.end(), tag, tag + 16);

    std::uint8_t mask[16];
    // The sample starts 4 bytes past the packet number whatever pn_len is; the caller's padding
    // keeps pn_len + plaintext at 4 or more, so the 16 sample bytes exist.
    aes128_encrypt_block(hp.data(), pkt.data() + pn_offset + 4, mask);
    // Only the low four bits of the first byte are masked, then each packet number byte with
    // mask[1] onward.
    pkt[0] ^= mask[0] & 0x0f;
    for (std::size_t i = 0; i < pn_len; ++i) pkt[pn_offset + i] ^= mask[1 + i];
    return pkt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        // An exact-size copy, so any read past the input by the decryptor or the parser is a
        // sanitizer finding.
        const auto copy = exact_copy(std::string(reinterpret_cast<const char*>(data), size));
        const QuicDecryptResult r = decrypt_quic_initial(copy.get(), size);
        // A failed decryption must leave no plaintext behind.
        FUZZ_CHECK(r.success || r.plaintext.empty());
        NativeParsedPacket pkt;
        const auto res = fast_parse_quic(copy.get(), size, size, pkt);
        FUZZ_CHECK(res.consumed <= size);
    }

    FuzzInput in(data, size);
    // Bit 0 picks version 2 and bits 1-2 the packet number length 1..4; 0x05 gives version 2 with
    // pn_len 3.
    const std::uint8_t shape = in.byte();
    const bool v2 = shape & 1;
    const std::size_t pn_len = ((shape >> 1) & 3) + 1;
    // Modulo 21 keeps each ID at 0..20 bytes; it is shorter when the input runs out.
    const std::string dcid = in.bytes(in.byte() % 21);
    const std::string scid = in.bytes(in.byte() % 21);
    // Four bytes; the first u16 becomes the high half.
    std::uint32_t pn = in.u16();
    pn = (pn << 16) | in.u16();
    // Clears bits that do not fit in pn_len bytes, so pn_len 2 masks with 0xffff; the guard avoids
    // a shift by 32.
    if (pn_len < 4) pn &= (1u << (8 * pn_len)) - 1;
    const std::string text = in.rest();
    Bytes plaintext(text.begin(), text.end());
    // The header-protection sample needs 4 + 16 bytes after the packet number's start.
    if (plaintext.size() + pn_len < 4) plaintext.resize(4 - pn_len, 0);
    // Keeps the length field inside the two-byte varint form.
    if (plaintext.size() > 4000) plaintext.resize(4000);

    const Bytes packet = protect_initial(v2, dcid, scid, pn, pn_len, plaintext);
    const auto copy = exact_copy(std::string(packet.begin(), packet.end()));
    // The round trip must succeed and give back exactly the plaintext, padding included.
    const QuicDecryptResult r = decrypt_quic_initial(copy.get(), packet.size());
    FUZZ_CHECK(r.success);
    FUZZ_CHECK(r.plaintext == plaintext);
    // The fast parser reads the same header and takes the whole packet.
    NativeParsedPacket pkt;
    const auto res = fast_parse_quic(copy.get(), packet.size(), packet.size(), pkt);
    // The parser must take the whole packet and read back the header fields written above.
    FUZZ_CHECK(res.consumed == packet.size() && pkt.has_quic);
    FUZZ_CHECK(pkt.quic.dcid == dcid && pkt.quic.scid == scid);
    FUZZ_CHECK(pkt.quic.version == static_cast<std::int64_t>(v2 ? kQuicVersion2 : kQuicVersion1));
    return 0;
}
