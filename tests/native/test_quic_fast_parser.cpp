// The QUIC fast parser: refusals, the header fields read up to where the
// layer ends, the version-dependent type names, and the CRYPTO fragments of
// the appendix A client Initials.
#include <gtest/gtest.h>

#include <random>

#include "engine/quic_fast_parser.hpp"
#include "quic/quic_initial.hpp"
#include "quic_test_frames.hpp"
#include "shared_data.hpp"

namespace {

// Holds what fast_parse_quic returned together with the packet it wrote into.
struct Parsed {
    ProtocolEngine::FastResult result;
    NativeParsedPacket pkt;
};

// A packet whose QUIC members hold markers, so that untouched members show.
NativeParsedPacket marked_packet() {
    // The lengths are set to -1, the strings to "old …" and one fragment is placed at offset 99.
    // The parser never produces these values, so any member still holding its marker was not
    // written.
    NativeParsedPacket p;
    p.quic.token_len = -1;
    p.quic.token = "old token";
    p.quic.scid_len = -1;
    p.quic.dcid = "old dcid";
    p.quic.crypto_fragments = {{99, "old"}};
    return p;
}

// Starts from the marked packet and parses an exact-size copy, so that any read past the layer
// lands outside the allocation.
Parsed parse(const Bytes& b) {
    Parsed out{{}, marked_packet()};
    const auto copy = exact_copy(b.data(), b.size());
    out.result = fast_parse_quic(copy.get(), b.size(), b.size(), out.pkt);
    return out;
}

// Builds the first byte followed by the version in big-endian order; for example, 0x11223344 gives
// 11 22 33 44.
Bytes long_header(std::uint8_t first, std::uint32_t version) {
    Bytes b = {first};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(version >> (24 - 8 * i)));
    return b;
}

Bytes with(Bytes b, std::initializer_list<std::uint8_t> more) {
    b.insert(b.end(), more);
    return b;
}

// Compares the markers only. scid_len is not checked, and the fragments are checked by count
// alone.
bool untouched(const NativeParsedPacket& p) {
    const NativeParsedPacket m = marked_packet();
    return !p.has_quic && p.quic.token == m.quic.token && p.quic.dcid == m.quic.dcid &&
           p.quic.token_len == m.quic.token_len && p.quic.version == m.quic.version &&
           p.quic.crypto_fragments.size() == 1;
}

}  // namespace

// The parser either declines (consumed 0) or takes the whole layer (consumed = size) without
// writing QUIC fields. A short header (form bit 0x80 clear) is taken whole, even at 5 bytes. A
// long header of 6 bytes, an unknown version and version 0 (version negotiation) are declined.
TEST(QuicFastParser, DeclinesOrTakesEverythingWithoutWriting) {
    const struct {
        const char* name;
        Bytes layer;
        std::uint64_t consumed;
    } cases[] = {
        {"4 bytes", {0xc0, 0, 0, 0}, 0},
        {"long header of 6 bytes", with(long_header(0xc0, kQuicVersion1), {0}), 0},
        {"unknown version", with(long_header(0xc0, 0xff00001d), {0, 0, 0, 0}), 0},
        {"version negotiation", with(long_header(0x80, 0), {0, 0, 0, 0}), 0},
        {"short header", {0x43, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
        {"short header of 5 bytes", {0x40, 1, 2, 3, 4}, 5},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.layer);
        EXPECT_EQ(p.result.consumed, c.consumed) << c.name;
        EXPECT_TRUE(p.result.next_protocol.empty()) << c.name;
        EXPECT_FALSE(p.result.clamp_to_ip_len) << c.name;
        EXPECT_TRUE(untouched(p.pkt)) << c.name;
    }
}

// Each field is read until the layer runs out, and consumed marks where reading stopped; fields
// that were not reached keep their markers. In "token length cut short", 0x41 starts a two-byte
// varint with only one byte left, so reading stops at 7. Once the token length is read, the whole
// layer counts as consumed, even if the token itself runs past the end.
TEST(QuicFastParser, HeaderFieldsCutShort) {
    const Bytes v1 = long_header(0xc0, kQuicVersion1);
    const Bytes hs = long_header(0xe0, kQuicVersion1);  // Handshake
    Bytes dcid30 = with(v1, {30});
    // Pads with 0xab to 20 bytes, still 10 short of the DCID length of 30.
    dcid30.resize(20, 0xab);
    const struct {
        const char* name;
        Bytes layer;
        std::uint64_t consumed;
        std::int64_t dcid_len, scid_len, token_len;
        std::string dcid, scid, token;
    } cases[] = {
        // DCID length 30 in a 20-byte layer: the length is kept, not the bytes.
        {"dcid past the end", dcid30, 6, 30, -1, -1, "old dcid", "", "old token"},
        {"nothing after the dcid", with(v1, {2, 0xaa, 0xbb}), 8, 2, -1, -1, "\xaa\xbb", "", "old token"},
        {"scid past the end", with(hs, {1, 0xaa, 5, 0xbb}), 8, 1, 5, -1, "\xaa", "", "old token"},
        {"handshake stops after the scid", with(hs, {1, 0xaa, 1, 0xbb, 0x05, 0x44, 0x00}), 12, 1, 1, -1, "\xaa", "\xbb",
         "old token"},
        {"initial ends after the scid", with(v1, {0, 1, 0xcc}), 8, 0, 1, -1, "", "\xcc", "old token"},
        {"token length cut short", with(v1, {0, 0, 0x41}), 7, 0, 0, -1, "", "", "old token"},
        {"token past the end", with(v1, {0, 0, 0x09, 't', 'o'}), 10, 0, 0, 9, "", "", "old token"},
        {"token stored", with(v1, {0, 0, 0x02, 't', 'k', 0x40, 0x30}), 12, 0, 0, 2, "", "", "tk"},
        {"empty token keeps the old one", with(v1, {0, 0, 0x00, 0x40, 0x30}), 10, 0, 0, 0, "", "", "old token"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.layer);
        const NativeQUICInfo& q = p.pkt.quic;
        EXPECT_EQ(p.result.consumed, c.consumed) << c.name;
        EXPECT_TRUE(p.result.next_protocol.empty()) << c.name;
        EXPECT_TRUE(p.pkt.has_quic) << c.name;
        EXPECT_EQ(q.dcid_len, c.dcid_len) << c.name;
        EXPECT_EQ(q.scid_len, c.scid_len) << c.name;
        EXPECT_EQ(q.token_len, c.token_len) << c.name;
        EXPECT_EQ(q.dcid, c.dcid) << c.name;
        EXPECT_EQ(q.scid, c.scid) << c.name;
        EXPECT_EQ(q.token, c.token) << c.name;
        // None of these decrypts: the old fragments stay.
        ASSERT_EQ(q.crypto_fragments.size(), 1u) << c.name;
        EXPECT_EQ(q.crypto_fragments[0].offset, 99u) << c.name;
    }
}

// The type sits in bits 4 and 5 of the first byte, so 0xc0 | type << 4 gives 0xc0, 0xd0, 0xe0 and
// 0xf0. Version 2 rotates the names, so type 1 is its Initial.
TEST(QuicFastParser, TypeNamesDependOnTheVersion) {
    const struct {
        std::uint32_t version;
        const char* version_str;
        const char* names[4];
    } versions[] = {
        {kQuicVersion1, "QUICv1", {"Initial", "0-RTT", "Handshake", "Retry"}},
        {kQuicVersion2, "QUICv2", {"Retry", "Initial", "0-RTT", "Handshake"}},
    };
    for (const auto& v : versions) {
        for (unsigned type = 0; type < 4; ++type) {
            // An Initial reads its token; the other types stop after the SCID.
            const Parsed p = parse(with(long_header(static_cast<std::uint8_t>(0xc0 | type << 4), v.version),
                                        {0, 0, 0x01, 'k', 0x40, 0x20}));
            // Each layer is an empty DCID, an empty SCID, token length 1 with 'k', and a two-byte
            // Length (0x40 0x20 = 32). That is 11 bytes, and every type must consume all of them.
            const bool initial = std::string(v.names[type]) == "Initial";
            EXPECT_TRUE(p.pkt.has_quic);
            EXPECT_TRUE(p.pkt.quic.is_long_header);
            EXPECT_EQ(p.pkt.quic.version, static_cast<std::int64_t>(v.version));
            EXPECT_EQ(p.pkt.quic.version_str, v.version_str);
            EXPECT_EQ(p.pkt.quic.packet_type, static_cast<std::int64_t>(type));
            EXPECT_EQ(p.pkt.quic.packet_type_str, v.names[type]);
            EXPECT_EQ(p.pkt.quic.token_len, initial ? 1 : -1) << v.version_str << " " << type;
            EXPECT_EQ(p.pkt.quic.token, initial ? "k" : "old token");
            EXPECT_EQ(p.result.consumed, 11u);
        }
    }
}

// Runs the appendix test once for each version's vector file.
class QuicFastParserAppendix : public ::testing::TestWithParam<const char*> {};

// The 1200-byte client Initial is consumed whole. It yields its 8-byte DCID and a single fragment
// at offset 0 that equals the published ClientHello, which shows the packet was decrypted.
TEST_P(QuicFastParserAppendix, ClientInitialGivesItsFragments) {
    LOAD_VECTORS_OR_SKIP(v, GetParam());
    const auto& c = v["client_initial"];
    const Bytes packet = unhex(c["protected_packet_hex"]);
    const Parsed p = parse(packet);
    const NativeQUICInfo& q = p.pkt.quic;
    EXPECT_EQ(p.result.consumed, packet.size());
    EXPECT_TRUE(p.result.next_protocol.empty());
    EXPECT_EQ(q.packet_type_str, "Initial");
    EXPECT_EQ(to_hex(q.dcid), v["client_dcid_hex"]);
    EXPECT_EQ(q.dcid_len, 8);
    EXPECT_EQ(q.scid_len, 0);
    EXPECT_EQ(q.token_len, 0);
    ASSERT_EQ(q.crypto_fragments.size(), 1u);
    EXPECT_EQ(q.crypto_fragments[0].offset, 0u);
    EXPECT_EQ(to_hex(q.crypto_fragments[0].data), c["derived"]["client_hello"]["client_hello_hex"]);

    // A failed decryption keeps the header fields and the old fragments.
    Bytes tampered = packet;
    // Flipping one bit of the last byte, which lies in the AEAD tag, makes authentication fail
    // without changing any header byte.
    tampered.back() ^= 1;
    const Parsed t = parse(tampered);
    EXPECT_EQ(t.result.consumed, packet.size());
    EXPECT_EQ(t.pkt.quic.packet_type_str, "Initial");
    EXPECT_EQ(to_hex(t.pkt.quic.dcid), v["client_dcid_hex"]);
    ASSERT_EQ(t.pkt.quic.crypto_fragments.size(), 1u);
    EXPECT_EQ(t.pkt.quic.crypto_fragments[0].data, "old");
}

INSTANTIATE_TEST_SUITE_P(Versions, QuicFastParserAppendix,
                         ::testing::Values("quic_v1_initial.json", "quic_v2_initial.json"));

// Uses a fixed seed so every run sees the same inputs. Layers are 5 to 84 bytes with the
// long-header bit set, a known version, and a DCID length under 24 so that later fields are often
// reached. Only layers of 7 bytes or more may set has_quic, which matches the 6-byte refusal in
// the table above.
TEST(QuicFastParser, GarbageStaysInsideTheLayer) {
    std::mt19937 rng(7);
    const std::uint32_t versions[] = {kQuicVersion1, kQuicVersion2};
    for (int i = 0; i < 20000; ++i) {
        Bytes b(5 + rng() % 80);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        b[0] |= 0x80;
        const std::uint32_t ver = versions[rng() % 2];
        for (int k = 0; k < 4; ++k) b[1 + k] = static_cast<std::uint8_t>(ver >> (24 - 8 * k));
        if (b.size() > 5) b[5] = static_cast<std::uint8_t>(rng() % 24);
        const Parsed p = parse(b);
        EXPECT_LE(p.result.consumed, b.size());
        EXPECT_EQ(p.pkt.has_quic, b.size() >= 7);
    }
}
