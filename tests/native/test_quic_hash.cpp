// SHA-256, HMAC-SHA256 and HKDF-Expand-Label against the published vectors
// (FIPS 180, RFC 4231, RFC 5869, RFC 9001 and RFC 9369 appendix A).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quic/hkdf.hpp"
#include "quic/hmac_sha256.hpp"
#include "quic/sha256.hpp"
#include "shared_data.hpp"

namespace {

// A case gives either message_hex or message_repeat, which means count copies of the first byte of
// byte_hex.
std::vector<std::uint8_t> message_of(const nlohmann::json& c) {
    if (c.contains("message_repeat")) {
        const auto& r = c["message_repeat"];
        return std::vector<std::uint8_t>(r["count"].get<std::size_t>(), unhex(r["byte_hex"])[0]);
    }
    return unhex(c["message_hex"]);
}

// Digest with the input fed in pieces of `chunk` bytes (0: all at once).
std::string digest_hex(const std::vector<std::uint8_t>& m, std::size_t chunk) {
    Sha256Context ctx;
    sha256_init(ctx);
    if (chunk == 0) {
        sha256_update(ctx, m.data(), m.size());
    } else {
        for (std::size_t off = 0; off < m.size(); off += chunk)
            sha256_update(ctx, m.data() + off, std::min(chunk, m.size() - off));
    }
    const Sha256Digest d = sha256_final(ctx);
    return to_hex(d.data(), d.size());
}

// HMAC-SHA256 always gives 32 bytes, so the buffer is sized to that.
std::vector<std::uint8_t> hmac(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& msg) {
    std::vector<std::uint8_t> out(32);
    hmac_sha256(out.data(), key.data(), key.size(), msg.data(), msg.size());
    return out;
}

std::vector<std::uint8_t> expand(const std::vector<std::uint8_t>& secret, const std::string& label, std::size_t n) {
    std::vector<std::uint8_t> out;
    hkdf_expand_label(out, secret.data(), secret.size(), label, n);
    return out;
}

}  // namespace

// Every chunking of every case must give the published digest, and the two groups together must
// hold exactly 14 cases.
TEST(Sha256, PublishedDigestsInAnyChunking) {
    LOAD_VECTORS_OR_SKIP(v, "sha256.json");
    std::size_t n = 0;
    for (const char* group : {"cases", "supplementary_cases"}) {
        for (const auto& c : v[group]) {
            const auto m = message_of(c);
            const std::string want = c["digest_hex"];
            // 1, 55, 63, 64 and 65 move the buffered tail across the block edge.
            for (std::size_t chunk : {0, 1, 55, 63, 64, 65, 1000}) {
                // Single-byte feeding is skipped above 100000 bytes; the other chunk sizes still
                // run on those messages.
                if (chunk == 1 && m.size() > 100000) continue;  // a million single-byte calls adds nothing
                EXPECT_EQ(digest_hex(m, chunk), want) << c["id"] << " chunk " << chunk;
            }
            ++n;
        }
    }
    EXPECT_EQ(n, 14u);
}

TEST(Sha256, QuicV2ConstantsAreTheirDigests) {
    // RFC 9369 3.3.1 and 3.3.3 define the v2 salt and retry secret as digests.
    LOAD_VECTORS_OR_SKIP(v, "quic_v2_initial.json");
    auto digest_of = [](const std::string& s) {
        return digest_hex(std::vector<std::uint8_t>(s.begin(), s.end()), 0);
    };
    // The v2 salt is the first 20 bytes (40 hex digits) of the SHA-256 of "QUICv2 salt"; the retry
    // secret is the whole digest.
    EXPECT_EQ(digest_of("QUICv2 salt").substr(0, 40), v["initial_salt_hex"]);
    EXPECT_EQ(digest_of("QUICv2 retry secret"), v["retry"]["integrity_secret_hex"]);
}

// There must be exactly seven cases. A truncated case publishes only a prefix of the MAC, so only
// that many hex digits are compared.
TEST(HmacSha256, Rfc4231Cases) {
    LOAD_VECTORS_OR_SKIP(v, "hmac_sha256.json");
    ASSERT_EQ(v["cases"].size(), 7u);
    for (const auto& c : v["cases"]) {
        const std::string mac = to_hex(hmac(unhex(c["key_hex"]), unhex(c["data_hex"])));
        const std::string want = c["mac_hex"];
        const bool truncated = c.value("truncated", false);
        EXPECT_EQ(truncated ? mac.substr(0, want.size()) : mac, want) << c["id"];
    }
}

// A key longer than the 64-byte block is replaced by its SHA-256 digest, so the two MACs match for
// 65 and 200 bytes but not for 63 or 64. The key bytes i * 7 + 1 wrap modulo 256.
TEST(HmacSha256, KeysAboveTheBlockAreHashedFirst) {
    const std::vector<std::uint8_t> msg = {'q', 'u', 'i', 'c'};
    for (std::size_t len : {63, 64, 65, 200}) {
        std::vector<std::uint8_t> key(len);
        for (std::size_t i = 0; i < len; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        Sha256Context ctx;
        sha256_init(ctx);
        sha256_update(ctx, key.data(), key.size());
        const Sha256Digest d = sha256_final(ctx);
        const bool same = hmac(key, msg) == hmac(std::vector<std::uint8_t>(d.begin(), d.end()), msg);
        EXPECT_EQ(same, len > 64) << len;
    }
}

// HKDF-Extract is HMAC with the salt as the key and the IKM as the message, so the PRK is checked
// through hmac() directly.
TEST(HkdfExtract, Rfc5869PseudorandomKeys) {
    LOAD_VECTORS_OR_SKIP(v, "hkdf.json");
    for (const auto& c : v["cases"]) {
        const auto salt = unhex(c["salt_hex"]);
        const auto ikm = unhex(c["ikm_hex"]);
        EXPECT_EQ(to_hex(hmac(salt, ikm)), c["prk_hex"]) << c["id"];
        if (salt.empty()) {  // an absent salt is HashLen zeros; HMAC pads keys with zeros anyway
            EXPECT_EQ(to_hex(hmac(std::vector<std::uint8_t>(32, 0), ikm)), c["prk_hex"]) << c["id"];
        }
    }
}

// The whole QUIC key schedule of both versions: the initial secret from the
// DCID, both directions' secrets, keys, IVs and header-protection keys, the
// serialized labels, the Retry integrity key and nonce, and the keys of the
// ChaCha20 sample (32-byte key and hp, key update secret).
class QuicKeySchedule : public ::testing::TestWithParam<const char*> {};

// The initial secret is the extract of the DCID under the version's salt. Each direction then
// expands it to a 32-byte secret, a 16-byte key, a 12-byte IV and a 16-byte header-protection key,
// using the labels from the vector file.
TEST_P(QuicKeySchedule, ReproducesAppendixA) {
    LOAD_VECTORS_OR_SKIP(v, GetParam());
    const auto& labels = v["hkdf"]["labels"];
    const auto initial = hmac(unhex(v["initial_salt_hex"]), unhex(v["client_dcid_hex"]));
    EXPECT_EQ(to_hex(initial), v["initial_secret_hex"]);
    for (const char* side : {"client", "server"}) {
        const auto secret = expand(initial, labels[side], 32);
        const auto& want = v[side];
        EXPECT_EQ(to_hex(secret), want["secret_hex"]) << side;
        EXPECT_EQ(to_hex(expand(secret, labels["key"], 16)), want["key_hex"]) << side;
        EXPECT_EQ(to_hex(expand(secret, labels["iv"], 12)), want["iv_hex"]) << side;
        EXPECT_EQ(to_hex(expand(secret, labels["hp"], 16)), want["hp_hex"]) << side;
    }
    for (const auto& [label, bytes] : v["hkdf"]["hkdf_label_bytes_hex"].items()) {
        // The serialized HkdfLabel contains the output length, so it must match the vector: 32 for
        // labels ending " in" (the client and server secrets), 12 for IV labels and 16 for the
        // rest.
        const std::size_t len = label.ends_with(" in") ? 32 : label.ends_with("iv") ? 12 : 16;
        EXPECT_EQ(to_hex(hkdf_label_info(label, len)), bytes) << label;
    }
    const auto& retry = v["retry"];
    const auto retry_secret = unhex(retry["integrity_secret_hex"]);
    EXPECT_EQ(to_hex(expand(retry_secret, labels["key"], 16)), retry["integrity_key_hex"]);
    EXPECT_EQ(to_hex(expand(retry_secret, labels["iv"], 12)), retry["integrity_nonce_hex"]);
    const auto& chacha = v["chacha20_short_header"];
    const auto chacha_secret = unhex(chacha["secret_hex"]);
    // The ChaCha20 sample uses 32-byte keys for both the AEAD and header protection, unlike the
    // 16-byte AES keys above.
    EXPECT_EQ(to_hex(expand(chacha_secret, labels["key"], 32)), chacha["key_hex"]);
    EXPECT_EQ(to_hex(expand(chacha_secret, labels["iv"], 12)), chacha["iv_hex"]);
    EXPECT_EQ(to_hex(expand(chacha_secret, labels["hp"], 32)), chacha["hp_hex"]);
    EXPECT_EQ(to_hex(expand(chacha_secret, labels["key_update"], 32)), chacha["ku_hex"]);
}

INSTANTIATE_TEST_SUITE_P(Versions, QuicKeySchedule, ::testing::Values("quic_v1_initial.json", "quic_v2_initial.json"));

// The output length is encoded in the label, so 16 bytes are not a prefix of 32. A request for 48
// is cut to 32 bytes but still differs from k32. A request for 0 yields nothing.
TEST(HkdfExpandLabel, LengthIsPartOfTheInputAndCappedAtOneBlock) {
    const std::vector<std::uint8_t> secret(32, 0x42);
    const auto k16 = expand(secret, "quic key", 16);
    const auto k32 = expand(secret, "quic key", 32);
    const auto k48 = expand(secret, "quic key", 48);
    ASSERT_EQ(k16.size(), 16u);
    ASSERT_EQ(k32.size(), 32u);
    EXPECT_FALSE(std::equal(k16.begin(), k16.end(), k32.begin()));
    EXPECT_EQ(k48.size(), 32u);
    EXPECT_NE(k48, k32);
    EXPECT_TRUE(expand(secret, "quic key", 0).empty());
}

TEST(HkdfExpandLabel, PrefixedLabelAbove255BytesThrows) {
    const std::vector<std::uint8_t> secret(32, 1);
    // The "tls13 " prefix adds 6 bytes, so 249 + 6 = 255 still fits the label's one-byte length,
    // and 250 gives 256, which throws.
    EXPECT_EQ(expand(secret, std::string(249, 'x'), 16).size(), 16u);  // 255 with "tls13 "
    try {
        expand(secret, std::string(250, 'x'), 16);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "label too long");
    }
}
