// AES-128 (FIPS 197) and AES-128-GCM decryption (GCM test cases 1-4, QUIC
// Retry integrity tags, a server Initial of RFC 9001/9369 appendix A).
#include <gtest/gtest.h>

#include <algorithm>

#include "quic/aes128.hpp"
#include "quic/aes128_gcm.hpp"
#include "shared_data.hpp"

namespace {

// Encrypts one block and returns it as hex. Key and block must each hold 16 bytes, since only
// data() is passed.
std::string encrypt_hex(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& block) {
    std::uint8_t out[16];
    aes128_encrypt_block(key.data(), block.data(), out);
    return to_hex(out, 16);
}

// ok is the decrypt result, and out is whatever was left in the output buffer.
struct Opened {
    bool ok;
    std::vector<std::uint8_t> out;
};

// Decrypts into a buffer pre-filled with 0xAA, so a failure that leaves
// plaintext or junk behind shows.
Opened open(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& nonce,
            const std::vector<std::uint8_t>& aad, const std::vector<std::uint8_t>& ct,
            const std::vector<std::uint8_t>& tag) {
    Opened o{false, std::vector<std::uint8_t>(ct.size(), 0xAA)};
    // An empty ciphertext passes a null output, so only the AAD and the tag are checked.
    o.ok = aes128_gcm_decrypt(key.data(), nonce.data(), aad.data(), aad.size(), ct.data(), ct.size(), tag.data(),
                              ct.empty() ? nullptr : o.out.data());
    return o;
}

// An empty vector counts as all zero, so failure checks also require that the output exists.
bool all_zero(const std::vector<std::uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Checks each case's ciphertext and its key schedule. AES-128 expands to 44 words, grouped here as
// 11 round keys of four words each, with every word written most significant byte first.
TEST(Aes128, Fips197ExamplesAndKeyExpansion) {
    LOAD_VECTORS_OR_SKIP(v, "aes128.json");
    ASSERT_EQ(v["cases"].size(), 2u);
    for (const auto& c : v["cases"]) {
        const auto key = unhex(c["key_hex"]);
        EXPECT_EQ(encrypt_hex(key, unhex(c["plaintext_hex"])), c["ciphertext_hex"]) << c["id"];

        Aes128Schedule w;
        aes128_expand_key(key.data(), w);
        std::vector<std::string> words;
        for (std::uint32_t x : w) {
            const std::uint8_t b[4] = {std::uint8_t(x >> 24), std::uint8_t(x >> 16), std::uint8_t(x >> 8), std::uint8_t(x)};
            words.push_back(to_hex(b, 4));
        }
        for (std::size_t r = 0; r < 11; ++r)
            EXPECT_EQ(words[4 * r] + words[4 * r + 1] + words[4 * r + 2] + words[4 * r + 3], c["round_keys_hex"][r])
                << c["id"] << " round " << r;
        // Only cases that publish the full word list compare it.
        if (c.contains("key_expansion_words_hex")) {
            EXPECT_EQ(nlohmann::json(words), c["key_expansion_words_hex"]) << c["id"];
        }
    }
}

// Besides decryption, checks GCM's parts: H is the key applied to an all-zero block, E_K(Y0) is
// the encrypted first counter block, and GHASH runs over the AAD and the ciphertext under H.
TEST(Aes128Gcm, PublishedCasesAndIntermediates) {
    LOAD_VECTORS_OR_SKIP(v, "aes128_gcm.json");
    ASSERT_EQ(v["cases"].size(), 4u);
    for (const auto& c : v["cases"]) {
        const auto key = unhex(c["key_hex"]), iv = unhex(c["iv_hex"]), aad = unhex(c["aad_hex"]);
        const auto ct = unhex(c["ciphertext_hex"]);
        const Opened o = open(key, iv, aad, ct, unhex(c["tag_hex"]));
        EXPECT_TRUE(o.ok) << c["id"];
        EXPECT_EQ(to_hex(o.out), c["plaintext_hex"]) << c["id"];

        const auto& mid = c["intermediate"];
        EXPECT_EQ(encrypt_hex(key, std::vector<std::uint8_t>(16, 0)), mid["H"]) << c["id"];
        EXPECT_EQ(encrypt_hex(key, unhex(mid["Y0"])), mid["E_K_Y0"]) << c["id"];
        std::uint8_t s[16];
        const auto h = unhex(mid["H"]);
        ghash(h.data(), aad.data(), aad.size(), ct.data(), ct.size(), s);
        EXPECT_EQ(to_hex(s, 16), mid["GHASH"]) << c["id"];

        // In place: the output may be the ciphertext buffer itself.
        auto buf = ct;
        EXPECT_TRUE(aes128_gcm_decrypt(key.data(), iv.data(), aad.data(), aad.size(), buf.data(), buf.size(),
                                       unhex(c["tag_hex"]).data(), buf.empty() ? nullptr : buf.data()));
        EXPECT_EQ(to_hex(buf), c["plaintext_hex"]) << c["id"];
    }
}

// Published tamperings must fail and leave the 0xAA-filled output all zero.
TEST(Aes128Gcm, OneFlippedBitFailsAndZeroesTheOutput) {
    LOAD_VECTORS_OR_SKIP(v, "aes128_gcm.json");
    const auto& neg = v["negative_cases"]["cases"];
    ASSERT_EQ(neg.size(), 4u);
    for (const auto& c : neg) {
        ASSERT_EQ(c["expect"], "authentication_failure");
        const Opened o = open(unhex(c["key_hex"]), unhex(c["iv_hex"]), unhex(c["aad_hex"]),
                              unhex(c["ciphertext_hex"]), unhex(c["tag_hex"]));
        EXPECT_FALSE(o.ok) << c["id"];
        EXPECT_FALSE(o.out.empty());
        EXPECT_TRUE(all_zero(o.out)) << c["id"];
    }
    // Every single-bit change of test case 4, not only the published ones.
    const auto& tc4 = v["cases"][3];
    const auto key = unhex(tc4["key_hex"]), iv = unhex(tc4["iv_hex"]);
    const std::vector<std::uint8_t> parts[3] = {unhex(tc4["aad_hex"]), unhex(tc4["ciphertext_hex"]),
                                                unhex(tc4["tag_hex"])};
    // Fresh copies on each pass keep exactly one bit of the AAD, ciphertext or tag changed. Bits
    // count through the bytes, low bit first, so bit 10 is 0x04 of byte 1.
    for (int which = 0; which < 3; ++which) {
        for (std::size_t bit = 0; bit < parts[which].size() * 8; ++bit) {
            auto p = parts[0], c = parts[1], t = parts[2];
            std::vector<std::uint8_t>* target = which == 0 ? &p : which == 1 ? &c : &t;
            (*target)[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            const Opened o = open(key, iv, p, c, t);
            EXPECT_FALSE(o.ok) << which << " bit " << bit;
            EXPECT_TRUE(all_zero(o.out));
        }
    }
}

// A Retry integrity tag is GCM over an empty plaintext: the AAD alone is
// authenticated and nothing is written.
class QuicAppendixGcm : public ::testing::TestWithParam<const char*> {};

// The pseudo-packet passes as AAD with an empty ciphertext, and flipping its last bit must make
// authentication fail.
TEST_P(QuicAppendixGcm, EmptyCiphertextAuthenticatesTheAad) {
    LOAD_VECTORS_OR_SKIP(v, GetParam());
    const auto& r = v["retry"];
    const auto key = unhex(r["integrity_key_hex"]), nonce = unhex(r["integrity_nonce_hex"]);
    auto pseudo = unhex(r["derived"]["retry_pseudo_packet_hex"]);
    const auto tag = unhex(r["integrity_tag_hex"]);
    EXPECT_TRUE(open(key, nonce, pseudo, {}, tag).ok);
    pseudo.back() ^= 0x01;
    EXPECT_FALSE(open(key, nonce, pseudo, {}, tag).ok);
}

// The server Initial, opened with the server keys at the GCM level: a
// 2-byte packet number and a payload that is not a whole number of blocks.
TEST_P(QuicAppendixGcm, ServerInitialPayloadWithServerKeys) {
    LOAD_VECTORS_OR_SKIP(v, GetParam());
    const auto& s = v["server_initial"];
    const auto packet = unhex(s["protected_packet_hex"]);
    // The ciphertext begins after the packet number, at pn_offset plus its length, and ends 16
    // bytes before the packet's end, where the tag lies.
    const std::size_t start = s["derived"]["pn_offset"].get<std::size_t>() + s["packet_number_length"].get<std::size_t>();
    const std::vector<std::uint8_t> ct(packet.begin() + start, packet.end() - 16), tag(packet.end() - 16, packet.end());
    const Opened o = open(unhex(v["server"]["key_hex"]), unhex(s["derived"]["nonce_hex"]), unhex(s["derived"]["aad_hex"]), ct, tag);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(to_hex(o.out), s["unprotected_payload_hex"]);
    // Its header-protection mask from the published sample.
    EXPECT_EQ(encrypt_hex(unhex(v["server"]["hp_hex"]), unhex(s["sample_hex"])).substr(0, 10), s["mask_hex"]);
}

// Each appendix test runs once per vector file, for QUIC version 1 and version 2.
INSTANTIATE_TEST_SUITE_P(Versions, QuicAppendixGcm, ::testing::Values("quic_v1_initial.json", "quic_v2_initial.json"));
