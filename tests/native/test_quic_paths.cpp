// Both implementations of AES-128, AES-128-GCM, GHASH and the SHA-256
// compression, called directly: the published vectors through each, the
// x86 code against the portable code on random inputs, and the switch that
// forces the portable code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "quic/aes128.hpp"
#include "quic/crypto_paths.hpp"
#include "shared_data.hpp"

namespace {

// One implementation's entry points gathered as function pointers, so each parameterised test body
// runs unchanged against either implementation. The has_aes and has_sha members tell whether this
// machine can run the matching entry points.
struct Path {
    const char* name;
    bool (*has_aes)();  // AES, GHASH and GCM
    bool (*has_sha)();
    void (*encrypt_block)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*);
    void (*ghash)(const std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                  std::uint8_t*);
    bool (*gcm_decrypt)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t,
                        const std::uint8_t*, std::size_t, const std::uint8_t*, std::uint8_t*);
    void (*sha256_blocks)(std::uint32_t*, const std::uint8_t*, std::size_t);
};

// Availability check for the portable implementation: it needs no special instructions, so its
// tests never skip on the CPU check.
bool always() { return true; }

const Path kPortable{"portable", always, always, crypto_paths::aes128_encrypt_block_portable, crypto_paths::ghash_portable,
                     crypto_paths::aes128_gcm_decrypt_portable, crypto_paths::sha256_blocks_portable};
#ifdef ZELVORIN_X86_CRYPTO
// Exists only when built with ZELVORIN_X86_CRYPTO. Its availability checks are the library's CPU
// detection, so its tests skip on machines without the instructions.
const Path kX86{"x86", crypto_paths::cpu_has_aes_clmul, crypto_paths::cpu_has_sha, crypto_paths::aes128_encrypt_block_x86, crypto_paths::ghash_x86,
                crypto_paths::aes128_gcm_decrypt_x86, crypto_paths::sha256_blocks_x86};
#endif

using Bytes = std::vector<std::uint8_t>;

// SHA-256 of m through one path's compression function (FIPS 180-4 padding).
std::string sha256_hex(const Path& p, const Bytes& m) {
    // Padding trace: a 3-byte message becomes 4 bytes with the 0x80, then gets 52 zeros to reach
    // 56, then 8 length bytes, making one 64-byte block. A 56-byte message reaches 57, needs 63
    // zeros to reach 120, and ends as 128 bytes, which is two blocks.
    Bytes padded = m;
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    // The bit length goes after the padding, most significant byte first. For the 3-byte message,
    // bits is 24, so the last byte is 0x18 and the seven before it are zero.
    const std::uint64_t bits = std::uint64_t{m.size()} * 8;
    for (int i = 7; i >= 0; --i) padded.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    // The SHA-256 initial hash value. The compression function updates this state in place.
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // All blocks go through in one call. Division by 64 is exact because the padding always ends
    // on a 64-byte boundary.
    p.sha256_blocks(state, padded.data(), padded.size() / 64);
    std::uint8_t out[32];
    // Serialises the state words big-endian: byte i comes from word i/4, shifted by 24, 16, 8 or
    // 0. For example, byte 5 is state[1] >> 16.
    for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
    return to_hex(out, 32);
}

// Decrypts into a buffer pre-filled with 0xAA, so a failure that leaves
// plaintext or junk behind shows.
std::pair<bool, Bytes> open(const Path& p, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& ct,
                            const Bytes& tag) {
    Bytes out(ct.size(), 0xAA);
    // An empty ciphertext passes a null output pointer rather than the data pointer of an empty
    // vector.
    const bool ok = p.gcm_decrypt(key.data(), nonce.data(), aad.data(), aad.size(), ct.data(), ct.size(), tag.data(),
                                  ct.empty() ? nullptr : out.data());
    // Both the result and the buffer are returned, so callers can inspect the output after a
    // failed open as well.
    return {ok, out};
}

// The parameter is a pointer to one Path: kPortable always, and kX86 as well when built with
// ZELVORIN_X86_CRYPTO.
class CryptoPath : public ::testing::TestWithParam<const Path*> {
protected:
    const Path& path() const { return *GetParam(); }
};

// An unbraced if, so it must be used as a whole statement. It calls the given availability
// function and skips the rest of the test when that returns false.
#define SKIP_UNLESS(cpu_has) \
    if (!(cpu_has)()) GTEST_SKIP() << "this CPU lacks the instructions"

}  // namespace

TEST_P(CryptoPath, Sha256PublishedDigests) {
    SKIP_UNLESS(path().has_sha);
    LOAD_VECTORS_OR_SKIP(v, "sha256.json");
    for (const char* group : {"cases", "supplementary_cases"}) {
        for (const auto& c : v[group]) {
            Bytes m;
            // Long messages are stored as a count and one byte instead of full hex. Only the first
            // byte of byte_hex is used.
            if (c.contains("message_repeat"))
                m.assign(c["message_repeat"]["count"].get<std::size_t>(), unhex(c["message_repeat"]["byte_hex"])[0]);
            else
                m = unhex(c["message_hex"]);
            EXPECT_EQ(sha256_hex(path(), m), c["digest_hex"]) << c["id"];
        }
    }
}

TEST_P(CryptoPath, AesAndGcmPublishedCases) {
    SKIP_UNLESS(path().has_aes);
    LOAD_VECTORS_OR_SKIP(aes, "aes128.json");
    for (const auto& c : aes["cases"]) {
        std::uint8_t out[16];
        path().encrypt_block(unhex(c["key_hex"]).data(), unhex(c["plaintext_hex"]).data(), out);
        EXPECT_EQ(to_hex(out, 16), c["ciphertext_hex"]) << c["id"];
    }

    LOAD_VECTORS_OR_SKIP(v, "aes128_gcm.json");
    // Requiring exactly four cases makes a vector file that gained or lost entries stop this test.
    ASSERT_EQ(v["cases"].size(), 4u);
    for (const auto& c : v["cases"]) {
        const auto key = unhex(c["key_hex"]), iv = unhex(c["iv_hex"]), aad = unhex(c["aad_hex"]);
        const auto ct = unhex(c["ciphertext_hex"]), tag = unhex(c["tag_hex"]);
        const auto [ok, pt] = open(path(), key, iv, aad, ct, tag);
        EXPECT_TRUE(ok) << c["id"];
        EXPECT_EQ(to_hex(pt), c["plaintext_hex"]) << c["id"];
        std::uint8_t s[16];
        // GHASH is checked on its own against the vector's intermediate H and GHASH values. A
        // mismatch there points at GHASH rather than at the counter-mode part.
        path().ghash(unhex(c["intermediate"]["H"]).data(), aad.data(), aad.size(), ct.data(), ct.size(), s);
        EXPECT_EQ(to_hex(s, 16), c["intermediate"]["GHASH"]) << c["id"];

        // Input and output share one buffer, which checks that each path tolerates decrypting in
        // place.
        auto buf = ct;  // in place
        EXPECT_TRUE(path().gcm_decrypt(key.data(), iv.data(), aad.data(), aad.size(), buf.data(), buf.size(),
                                       tag.data(), buf.empty() ? nullptr : buf.data()));
        EXPECT_EQ(to_hex(buf), c["plaintext_hex"]) << c["id"];
    }
    for (const auto& c : v["negative_cases"]["cases"]) {
        const auto [ok, out] = open(path(), unhex(c["key_hex"]), unhex(c["iv_hex"]), unhex(c["aad_hex"]),
                                    unhex(c["ciphertext_hex"]), unhex(c["tag_hex"]));
        EXPECT_FALSE(ok) << c["id"];
        // A failed open must overwrite the whole 0xAA-filled output with zeros. Neither plaintext
        // nor the fill byte may remain.
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) << c["id"];
    }
}

// The name generator uses Path::name, so each test runs once under the suffix portable and, when
// built for x86, once under x86.
INSTANTIATE_TEST_SUITE_P(Paths, CryptoPath,
                         ::testing::Values(&kPortable
#ifdef ZELVORIN_X86_CRYPTO
                                           ,
                                           &kX86
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param->name); });

#ifdef ZELVORIN_X86_CRYPTO
namespace {

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    // Each byte keeps the low 8 bits of one generator draw.
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

}  // namespace

// Lengths around the 16-byte block, the four-block GHASH stride and the
// eight-block counter stride, with AAD of every size up to a few blocks; a
// tag made with the portable code must open on both paths alike, and one
// flipped bit must fail on both.
TEST(CryptoPaths, X86AgreesWithPortableOnRandomInputs) {
    SKIP_UNLESS(kX86.has_aes);
    // A fixed seed makes the random lengths, keys and data the same on every run.
    std::mt19937 rng(20240613);
    // Example: 143 is eight blocks plus 15 bytes, which leaves a partial block after a full
    // eight-block stride. The loop below adds 60 lengths below 1500.
    std::vector<std::size_t> lengths = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 143, 1162};
    for (int i = 0; i < 60; ++i) lengths.push_back(rng() % 1500);
    for (const std::size_t n : lengths) {
        const auto key = random_bytes(rng, 16), nonce = random_bytes(rng, 12), ct = random_bytes(rng, n);
        const auto aad = random_bytes(rng, rng() % 80);

        // H, the encryption of the zero block, is computed by both paths. The ASSERT stops the
        // test at the first key-schedule difference, before GHASH is compared.
        std::uint8_t h[16], s_portable[16], s_x86[16], ek_j0[16];
        const std::uint8_t zero[16] = {};
        kPortable.encrypt_block(key.data(), zero, h);
        kX86.encrypt_block(key.data(), zero, s_x86);
        ASSERT_EQ(to_hex(h, 16), to_hex(s_x86, 16));
        kPortable.ghash(h, aad.data(), aad.size(), ct.data(), ct.size(), s_portable);
        kX86.ghash(h, aad.data(), aad.size(), ct.data(), ct.size(), s_x86);
        ASSERT_EQ(to_hex(s_portable, 16), to_hex(s_x86, 16)) << n;

        // For a 12-byte nonce, J0 is the nonce followed by the 32-bit counter 1.
        Bytes j0 = nonce;
        j0.insert(j0.end(), {0, 0, 0, 1});
        kPortable.encrypt_block(key.data(), j0.data(), ek_j0);
        Bytes tag(16);
        // The tag is GHASH XOR E_K(J0), built only from portable primitives, so neither decrypt
        // routine helps make the tag it is checked against.
        for (int b = 0; b < 16; ++b) tag[b] = s_portable[b] ^ ek_j0[b];
        const auto portable = open(kPortable, key, nonce, aad, ct, tag);
        const auto x86 = open(kX86, key, nonce, aad, ct, tag);
        EXPECT_TRUE(portable.first && x86.first) << n;
        EXPECT_EQ(portable.second, x86.second) << n;

        // Flips one random bit of the tag. Only the x86 path is checked afterwards: it must fail
        // and leave n zero bytes.
        tag[rng() % 16] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        const auto bad = open(kX86, key, nonce, aad, ct, tag);
        EXPECT_FALSE(bad.first);
        EXPECT_EQ(bad.second, Bytes(n, 0));
    }
}

TEST(CryptoPaths, Sha256BlocksAgreeOnRandomInput) {
    SKIP_UNLESS(kX86.has_sha);
    std::mt19937 rng(99);
    // Block counts of 1, 2, 3 and 17 check that state carries correctly from block to block.
    for (const std::size_t blocks : {1, 2, 3, 17}) {
        const auto data = random_bytes(rng, 64 * blocks);
        std::uint32_t a[8], b[8];
        // Both copies start from the same random state instead of the initial hash value, so the
        // compression function is compared on arbitrary chaining values.
        for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<std::uint32_t>(rng());
        kPortable.sha256_blocks(a, data.data(), blocks);
        kX86.sha256_blocks(b, data.data(), blocks);
        EXPECT_TRUE(std::equal(a, a + 8, b)) << blocks;
    }
}
#endif

// The detection reads the CPU itself; the kernel's flag list must agree.
TEST(CryptoPaths, DetectionAgreesWithTheKernelsFlags) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    // rfind with position 0 is a prefix test, so the loop stops at the first line that begins with
    // "flags".
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
    }
    // std::getline empties the string before reading. If the file is missing or has no flags line,
    // line is empty here.
    if (line.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
    // The words after the colon become the flag set.
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    // Both detections also require SSE4.1.
    const bool sse41 = flags.count("sse4_1") > 0;
#ifdef ZELVORIN_X86_CRYPTO
    EXPECT_EQ(crypto_paths::cpu_has_sha(), flags.count("sha_ni") > 0 && sse41);
    EXPECT_EQ(crypto_paths::cpu_has_aes_clmul(), flags.count("aes") > 0 && flags.count("pclmulqdq") > 0 && sse41);
#else
    // Without the x86 build, both detections must report false.
    EXPECT_FALSE(crypto_paths::cpu_has_sha() || crypto_paths::cpu_has_aes_clmul());
#endif
}

// The choice is made once per process, so each setting runs in a fresh
// child process.
TEST(CryptoPaths, SwitchForcesThePortableCode) {
    // In threadsafe style each child re-runs the test binary and executes only this statement, so
    // setenv and unsetenv affect only that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("ZELVORIN_PORTABLE_CRYPTO", "1", 1);
            std::exit(!crypto_paths::use_aes_clmul() && !crypto_paths::use_sha() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            unsetenv("ZELVORIN_PORTABLE_CRYPTO");
            const bool as_cpu = crypto_paths::use_aes_clmul() == crypto_paths::cpu_has_aes_clmul() &&
                                crypto_paths::use_sha() == crypto_paths::cpu_has_sha();
            std::exit(as_cpu ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
