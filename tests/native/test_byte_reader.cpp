#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/address_text.hpp"
#include "engine/byte_reader.hpp"

TEST(ByteReader, ReadsPastTheEndFailWithoutMoving) {
    const std::uint8_t b[] = {0x12, 0x34, 0x56};
    ByteReader r(b, sizeof b);
    EXPECT_EQ(r.be16(), 0x1234);
    EXPECT_EQ(r.be16(), 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.pos(), 2u);
    EXPECT_EQ(r.u8(), 0x56);  // a later read that fits still works
    EXPECT_TRUE(r.bytes(1).empty());
}

TEST(ByteReader, VarintLengthsAndMasks) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint64_t value;
    } cases[] = {
        {{0x25}, 0x25},
        {{0x7b, 0xbd}, 15293},
        {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
        {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
    };
    for (const auto& c : cases) {
        ByteReader r(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.varint(), c.value);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.remaining(), 0u);
        ByteReader cut(c.bytes.data(), c.bytes.size() - 1);
        EXPECT_EQ(cut.varint(), 0u);
        EXPECT_FALSE(cut.ok());
    }
}

TEST(ByteReader, SubReaderIsBounded) {
    const std::uint8_t b[] = {1, 2, 3, 4, 5};
    ByteReader r(b, sizeof b);
    r.skip(1);
    ByteReader s = r.sub(2);
    EXPECT_EQ(s.be16(), 0x0203);
    EXPECT_EQ(s.u8(), 0);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(r.u8(), 4);
    EXPECT_EQ(r.be16_at(3), 0x0405);
    EXPECT_EQ(r.be16_at(4), 0);  // peeks past the end give 0
}

TEST(AddressText, Forms) {
    const std::uint8_t v4[] = {10, 0, 0, 255};
    EXPECT_EQ(format_ipv4(v4), "10.0.0.255");
    const std::uint8_t mac[] = {0x00, 0x1a, 0xff, 0x10, 0x0b, 0xc9};
    EXPECT_EQ(format_mac(mac), "00:1a:ff:10:0b:c9");
    EXPECT_EQ(format_hex_colon(mac, 3), "00:1a:ff");
    EXPECT_EQ(format_hex_colon(mac, 0), "");
    std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    EXPECT_EQ(format_ipv6(v6), "2001:db8::1");
}

// The hand-written forms give exactly the platform's texts: inet_ntop for
// IPv6 (zero runs of every length and place, the IPv4-mapped and -compatible
// forms) and "%u.%u.%u.%u" for IPv4.
TEST(AddressText, SameAsThePlatform) {
    std::vector<std::array<std::uint8_t, 16>> v6;
    const std::array<std::uint8_t, 16> zero{};
    v6.push_back(zero);
    for (int start = 0; start < 8; ++start)
        for (int len = 1; start + len <= 8; ++len) {
            std::array<std::uint8_t, 16> a;
            a.fill(0x1f);
            for (int i = start; i < start + len; ++i) a[2 * i] = a[2 * i + 1] = 0;
            v6.push_back(a);
        }
    for (const char* text : {"::ffff:10.0.0.1", "::10.0.0.1", "::1", "::ffff:0:1", "1:0:0:2:0:0:0:3",
                             "1:0:0:2:0:0:3:4", "fe80::a:b0:c00:d000", "::0.0.1.0", "::ffff:0.0.0.0"}) {
        std::array<std::uint8_t, 16> a{};
        ASSERT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
        v6.push_back(a);
    }
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        std::array<std::uint8_t, 16> a;
        for (int i = 0; i < 8; ++i) {
            const unsigned kind = rng() % 4;  // mostly zero groups, to make runs
            const unsigned word = kind == 0 ? rng() & 0xFFFF : kind == 1 ? rng() & 0x0F : 0;
            a[2 * i] = static_cast<std::uint8_t>(word >> 8);
            a[2 * i + 1] = static_cast<std::uint8_t>(word);
        }
        v6.push_back(a);
    }
    for (const auto& a : v6) {
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, a.data(), expected, sizeof expected), nullptr);
        EXPECT_EQ(format_ipv6(a.data()), expected);
    }
    for (unsigned v = 0; v < 256; ++v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(255 - v), 0,
                                   static_cast<std::uint8_t>(v * 7)};
        char expected[16];
        std::snprintf(expected, sizeof expected, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        EXPECT_EQ(format_ipv4(b), expected);
    }
}
