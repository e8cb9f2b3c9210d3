// Initial unprotection and the CRYPTO frame walk: the client Initials of
// RFC 9001 and RFC 9369 appendix A, every kind of refusal, and hostile
// inputs in exact-size buffers (the sanitizer build catches a stray read).
#include <gtest/gtest.h>

#include <random>

#include "quic/aes128.hpp"
#include "quic/crypto_frames.hpp"
#include "quic/quic_initial.hpp"
#include "quic/quic_varint.hpp"
#include "quic_test_frames.hpp"
#include "shared_data.hpp"

namespace {

// Decrypts from an exact-size copy so that a stray read falls outside the allocation. An empty
// input is passed as nullptr with length 0.
QuicDecryptResult decrypt_exact(const std::uint8_t* data, std::size_t n) {
    const auto copy = exact_copy(data, n);
    return decrypt_quic_initial(n ? copy.get() : nullptr, n);
}
QuicDecryptResult decrypt_exact(const Bytes& b) { return decrypt_exact(b.data(), b.size()); }

// Walks the CRYPTO frames of an exact-size copy, with the same bounds purpose as decrypt_exact.
std::vector<CryptoFragment> frames_exact(const Bytes& b) {
    const auto copy = exact_copy(b.data(), b.size());
    return extract_crypto_frames(copy.get(), b.size());
}

class ClientInitial : public ::testing::TestWithParam<const char*> {};

}  // namespace

// The header-protection mask is the AES-128 encryption of the 16-byte sample under the client hp
// key, and only its first 5 bytes are used. The plaintext must equal the published payload, and
// its only CRYPTO frame must be the ClientHello at the published offset.
TEST_P(ClientInitial, DecryptsToTheClientHello) {
    LOAD_VECTORS_OR_SKIP(v, GetParam());
    const auto& c = v["client_initial"];
    const Bytes packet = unhex(c["protected_packet_hex"]);
    ASSERT_EQ(packet.size(), 1200u);

    std::uint8_t mask[16];
    aes128_encrypt_block(unhex(v["client"]["hp_hex"]).data(), unhex(c["sample_hex"]).data(), mask);
    EXPECT_EQ(to_hex(mask, 5), c["mask_hex"]);

    const QuicDecryptResult r = decrypt_exact(packet);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(to_hex(r.plaintext), c["derived"]["unprotected_payload_hex"]);
    EXPECT_EQ(r.plaintext.size(), c["payload_length_bytes"].get<std::size_t>());

    const auto frags = extract_crypto_frames(r.plaintext.data(), r.plaintext.size());
    ASSERT_EQ(frags.size(), 1u);
    const auto& hello = c["derived"]["client_hello"];
    EXPECT_EQ(frags[0].offset, hello["crypto_frame"]["offset"].get<std::uint64_t>());
    EXPECT_EQ(to_hex(frags[0].data), hello["client_hello_hex"]);
    EXPECT_EQ(static_cast<std::uint8_t>(frags[0].data[0]), hello["handshake_type"].get<int>());

    // Coalesced packets after the first are ignored.
    Bytes coalesced = packet;
    // Appends a second long header with type bits 2 (Handshake under v1). The result must not
    // change, because only the first packet of the datagram is decrypted.
    coalesced.insert(coalesced.end(), {0xe0, 0, 0, 0, 1, 0, 0, 0x40, 0x30});
    const QuicDecryptResult rc = decrypt_exact(coalesced);
    EXPECT_TRUE(rc.success);
    EXPECT_EQ(rc.plaintext, r.plaintext);
}

// Each byte is flipped at its low bit and at its high bit, 2400 decryptions in all. Every one must
// fail and must leave the plaintext empty, never a partial result.
TEST_P(ClientInitial, AnyChangedByteFails) {
    LOAD_VECTORS_OR_SKIP(v, GetParam());
    const Bytes packet = unhex(v["client_initial"]["protected_packet_hex"]);
    // Header, packet number, sample, ciphertext and tag alike: each byte is
    // either parsed, part of the AAD, of the keys or of the authenticated data.
    for (std::size_t i = 0; i < packet.size(); ++i) {
        for (std::uint8_t x : {0x01, 0x80}) {
            Bytes t = packet;
            t[i] ^= x;
            const QuicDecryptResult r = decrypt_exact(t);
            EXPECT_FALSE(r.success) << "byte " << i << " xor " << int(x);
            EXPECT_TRUE(r.plaintext.empty());
        }
    }
}

// Every prefix from 0 to 1199 bytes must fail, including those that still hold a full header.
TEST_P(ClientInitial, EveryTruncationFails) {
    LOAD_VECTORS_OR_SKIP(v, GetParam());
    const Bytes packet = unhex(v["client_initial"]["protected_packet_hex"]);
    for (std::size_t n = 0; n < packet.size(); ++n) {
        const QuicDecryptResult r = decrypt_exact(packet.data(), n);
        EXPECT_FALSE(r.success) << n;
        EXPECT_TRUE(r.plaintext.empty());
    }
}

TEST_P(ClientInitial, OtherPacketsOfTheAppendixFail) {
    LOAD_VECTORS_OR_SKIP(v, GetParam());
    // Only client keys are derived: the server Initial never authenticates;
    // the Retry has the wrong type and the short header clears bit 7.
    for (const char* p : {"server_initial/protected_packet_hex", "retry/retry_packet_hex",
                          "chacha20_short_header/packet_hex"}) {
        const std::string path(p);
        const auto slash = path.find('/');
        // Each entry names a vector object and a member, split at the slash; for example,
        // "retry/retry_packet_hex" reads v["retry"]["retry_packet_hex"].
        const Bytes b = unhex(v[path.substr(0, slash)][path.substr(slash + 1)]);
        EXPECT_FALSE(decrypt_exact(b).success) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ClientInitial, ::testing::Values("quic_v1_initial.json", "quic_v2_initial.json"));

// Each case edits a packet that decrypts as published, so a refusal can come only from the edit.
// Mask 0xcf clears the type bits 4 and 5: 0x20 is Handshake under v1, and 0x10 is the v2 Initial
// type, which is wrong for v1.
TEST(QuicInitial, HeaderChecks) {
    LOAD_VECTORS_OR_SKIP(v1j, "quic_v1_initial.json");
    LOAD_VECTORS_OR_SKIP(v2j, "quic_v2_initial.json");
    const Bytes v1 = unhex(v1j["client_initial"]["protected_packet_hex"]);
    const Bytes v2 = unhex(v2j["client_initial"]["protected_packet_hex"]);
    ASSERT_TRUE(decrypt_exact(v1).success);
    ASSERT_TRUE(decrypt_exact(v2).success);

    // Edits of the published packets; the type bits are not protected.
    auto edit = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    Bytes dcid21 = v1;
    // Byte 5 is the DCID length; raising it from 8 to 21 and inserting 13 bytes gives a real
    // 21-byte DCID.
    dcid21[5] = 21;
    dcid21.insert(dcid21.begin() + 6, 13, 0x55);
    const struct {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"v1 with Handshake type bits", edit(v1, 0, (v1[0] & 0xcf) | 0x20)},
        {"v1 with the v2 Initial type", edit(v1, 0, (v1[0] & 0xcf) | 0x10)},
        {"v2 with type bits 0 (Retry)", edit(v2, 0, v2[0] & 0xcf)},
        {"header form bit clear", edit(v1, 0, v1[0] & 0x7f)},
        {"DCID length 21", dcid21},
        {"Length 19", edit(edit(v1, 16, 0x40), 17, 19)},
        {"Length two past the datagram", edit(v1, 17, v1[17] + 2)},
        {"SCID length 21", edit(v1, 14, 21)},
        {"9 bytes", Bytes(v1.begin(), v1.begin() + 9)},
        {"empty", Bytes{}},
    };
    for (const auto& c : cases) {
        const QuicDecryptResult r = decrypt_exact(c.packet);
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_TRUE(r.plaintext.empty()) << c.name;
    }
}

// Uses a fixed seed. One iteration in four keeps pure random bytes; the others set a first byte
// from the list, one of four versions (including an unknown one and 0), and on odd iterations a
// DCID length under 24. Nothing random may decrypt, and the same bytes also go through the frame
// walk.
TEST(QuicInitial, HostileDatagramsStayInsideTheirBytes) {
    std::mt19937 rng(20240601);
    const std::uint8_t firsts[] = {0xc0, 0xc3, 0xd0, 0xd3, 0xff, 0x80};
    const std::uint32_t versions[] = {kQuicVersion1, kQuicVersion2, 0xff00001d, 0};
    for (int i = 0; i < 20000; ++i) {
        Bytes b(rng() % 300);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        if (b.size() >= 5 && i % 4 != 0) {
            b[0] = firsts[rng() % 6];
            const std::uint32_t ver = versions[rng() % 4];
            for (int k = 0; k < 4; ++k) b[1 + k] = static_cast<std::uint8_t>(ver >> (24 - 8 * k));
            // Small lengths so that the later fields are reached.
            if (b.size() > 6 && i % 2) b[5] = static_cast<std::uint8_t>(rng() % 24);
        }
        const QuicDecryptResult r = decrypt_exact(b);
        EXPECT_FALSE(r.success);
        frames_exact(b);  // any bytes as a payload: must end, stay in bounds
    }
}

TEST(QuicVarint, ReadsAndRefusesWithoutMoving) {
    // Holds a one-byte varint 0x25, a two-byte varint 0x7b 0xbd (prefix 01, value 0x3bbd = 15293),
    // an eight-byte varint starting 0xc2, and a final 0x80 that starts a four-byte varint.
    const Bytes b = {0x25, 0x7b, 0xbd, 0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c, 0x80};
    std::size_t pos = 0;
    std::uint64_t value = 0;
    ASSERT_TRUE(quic_read_varint(b.data(), b.size(), pos, value));
    EXPECT_EQ(value, 0x25u);
    ASSERT_TRUE(quic_read_varint(b.data(), b.size(), pos, value));
    EXPECT_EQ(value, 15293u);
    ASSERT_TRUE(quic_read_varint(b.data(), b.size(), pos, value));
    EXPECT_EQ(value, 151288809941952652ull);
    EXPECT_EQ(pos, 11u);
    value = 7;
    // A failed read must leave both value and pos as they were, which is why value is set to 7
    // first and checked afterwards.
    EXPECT_FALSE(quic_read_varint(b.data(), b.size(), pos, value));  // 4-byte integer, 1 byte left
    pos = b.size();
    EXPECT_FALSE(quic_read_varint(b.data(), b.size(), pos, value));
    pos = b.size() + 5;
    EXPECT_FALSE(quic_read_varint(b.data(), b.size(), pos, value));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(pos, b.size() + 5);
}

// Padding (0x00), PING (0x01), ACK (0x02 and 0x03) and both CONNECTION_CLOSE types (0x1c and 0x1d)
// are skipped. A STREAM frame or any cut-short field ends the walk, keeping the fragments already
// found. Fragments come back in frame order, not sorted by offset.
TEST(CryptoFrames, WalkTable) {
    using Frags = std::vector<std::pair<std::uint64_t, std::string>>;
    auto build = [](auto fill) {
        Bytes b;
        fill(b);
        return b;
    };
    const struct {
        const char* name;
        Bytes plaintext;
        Frags want;
    } cases[] = {
        {"crypto, padding, ping", build([](Bytes& b) {
             put_crypto(b, 0, "hello");
             b.insert(b.end(), 7, 0x00);
             b.push_back(0x01);
         }),
         {{0, "hello"}}},
        {"padding runs before, between and after frames", build([](Bytes& b) {
             b.insert(b.end(), 30, 0x00);
             put_crypto(b, 0, "a");
             b.insert(b.end(), {0x00, 0x40, 0x00, 0x00});  // a two-byte padding type among them
             put_crypto(b, 1, "b");
             b.insert(b.end(), 900, 0x00);
         }),
         {{0, "a"}, {1, "b"}}},
        {"ack with two ranges first", build([](Bytes& b) {
             b.push_back(0x02);
             // The fields are largest 1000, delay 25, range count 2 and first range 3, followed by
             // the gap and length pairs (1, 4) and (0, 2).
             for (std::uint64_t x : {1000, 25, 2, 3, 1, 4, 0, 2}) put_varint(b, x);  // largest, delay, count, first, pairs
             put_crypto(b, 7, "ab");
         }),
         {{7, "ab"}}},
        {"ack with ECN counts", build([](Bytes& b) {
             b.push_back(0x03);
             // A range count of 0 is followed by the ECT0, ECT1 and CE counts 100, 20000 and 3.
             for (std::uint64_t x : {5, 0, 0, 5, 100, 20000, 3}) put_varint(b, x);
             put_crypto(b, 0, "c");
         }),
         {{0, "c"}}},
        {"stream frame ends the walk", build([](Bytes& b) {
             put_crypto(b, 0, "one");
             b.insert(b.end(), {0x08, 0x00, 'x'});
             put_crypto(b, 3, "two");
         }),
         {{0, "one"}}},
        {"frame order kept", build([](Bytes& b) {
             put_crypto(b, 100, "late");
             put_crypto(b, 0, "early");
         }),
         {{100, "late"}, {0, "early"}}},
        {"both connection closes skipped", build([](Bytes& b) {
             b.push_back(0x1c);
             // Type 0x1c carries an error code, a frame type and a reason length; 0x1d has no
             // frame type field, so only the error 0x100 and the length 2 follow.
             for (std::uint64_t x : {0x0a, 0x06, 3}) put_varint(b, x);
             put_bytes(b, "bye");
             b.push_back(0x1d);
             for (std::uint64_t x : {0x100, 2}) put_varint(b, x);
             put_bytes(b, "ok");
             put_crypto(b, 9, "z");
         }),
         {{9, "z"}}},
        {"crypto data past the end adds nothing", build([](Bytes& b) {
             put_crypto(b, 0, "kept");
             // A CRYPTO frame at offset 10 that declares 10 data bytes but has only 2 is dropped;
             // the earlier fragment stays.
             b.insert(b.end(), {0x06, 0x04, 0x0a, 'a', 'b'});
         }),
         {{0, "kept"}}},
        {"reason phrase past the end", build([](Bytes& b) {
             put_crypto(b, 0, "kept");
             // A 0x1d frame with error 0 declares a 9-byte reason but only 1 byte follows.
             b.insert(b.end(), {0x1d, 0x00, 0x09, 'a'});
         }),
         {{0, "kept"}}},
        {"absurd ack range count", build([](Bytes& b) {
             put_crypto(b, 0, "kept");
             b.push_back(0x02);
             // The range count is the largest varint, 2^62 - 1; the walk must end without taking
             // that count as real.
             for (std::uint64_t x : {1ull, 0ull, 0x3fffffffffffffffull, 0ull, 1ull, 1ull}) put_varint(b, x);
         }),
         {{0, "kept"}}},
        {"type varint cut short", build([](Bytes& b) {
             put_crypto(b, 0x3fffffffffffffffull, "big offset");
             // 0x40 starts a two-byte varint with nothing after it, so the walk ends once the
             // CRYPTO frame with the largest offset has been read.
             b.push_back(0x40);
         }),
         {{0x3fffffffffffffffull, "big offset"}}},
        {"two-byte encoding of the crypto type", build([](Bytes& b) {
             // 0x40 0x06 is a two-byte encoding of 6, which is still read as a CRYPTO frame, here
             // at offset 1 with length 1.
             b.insert(b.end(), {0x40, 0x06, 0x01, 0x01, 'q'});
         }),
         {{1, "q"}}},
        {"empty crypto frame", build([](Bytes& b) { put_crypto(b, 4, ""); }), {{4, ""}}},
        {"empty plaintext", {}, {}},
    };
    for (const auto& c : cases) {
        Frags got;
        for (const auto& f : frames_exact(c.plaintext)) got.emplace_back(f.offset, f.data);
        EXPECT_EQ(got, c.want) << c.name;
    }
}
