#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/address_text.hpp"
#include "engine/byte_reader.hpp"
#include "engine/text_compare.hpp"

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
    // Written over earlier texts: every separator is written, not kept from
    // what was there.
    std::string over = "ab:cd:ef:01:23:45:67:89";
    assign_hex_colon(over, mac, 3);
    EXPECT_EQ(over, "00:1a:ff");
    over = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
    assign_mac(over, mac);
    EXPECT_EQ(over, "00:1a:ff:10:0b:c9");
    assign_hex_colon(over, mac, 0);
    EXPECT_EQ(over, "");
    std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    EXPECT_EQ(format_ipv6(v6), "2001:db8::1");
}

// The longest and shortest texts of each form, written through the fixed
// buffers behind them (the sanitizer build catches a write past one) and
// over members that held a longer or a shorter text.
TEST(AddressText, LongestAndShortestTexts) {
    const auto hex_colon = [](const std::vector<std::uint8_t>& b) {
        std::string want;
        char pair[4];
        for (std::uint8_t v : b) {
            std::snprintf(pair, sizeof pair, "%02x", v);
            if (!want.empty()) want += ':';
            want += pair;
        }
        return want;
    };
    std::vector<std::vector<std::uint8_t>> inputs = {{}, {0}, {0xff}, {0xff, 0x00}};
    inputs.emplace_back(8, 0xff);  // a cooked capture's longest address
    std::vector<std::uint8_t> every(1000);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i * 7);
    inputs.push_back(every);
    for (const auto& b : inputs) {
        const std::string want = hex_colon(b);
        EXPECT_EQ(format_hex_colon(b.data(), b.size()), want);
        for (std::string over : {std::string(4000, 'x'), std::string()}) {
            assign_hex_colon(over, b.data(), b.size());
            EXPECT_EQ(over, want);
        }
    }
    const std::uint8_t ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, zeros[6] = {};
    EXPECT_EQ(format_mac(ones), "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(format_mac(zeros), "00:00:00:00:00:00");
    EXPECT_EQ(format_ipv4(ones), "255.255.255.255");
    EXPECT_EQ(format_ipv4(zeros), "0.0.0.0");
    for (std::string over : {std::string(40, 'x'), std::string()}) {
        assign_mac(over, ones);
        EXPECT_EQ(over, "ff:ff:ff:ff:ff:ff");
        assign_ipv4(over, ones);
        EXPECT_EQ(over, "255.255.255.255");
        assign_ipv4(over, zeros);
        EXPECT_EQ(over, "0.0.0.0");
    }
}

// Every group value: the text is printf's "%x", and nothing is written past
// the end returned (the byte after it keeps its mark).
TEST(AddressText, HexGroupWritesNothingPastItsEnd) {
    for (unsigned v = 0; v <= 0xffff; ++v) {
        char want[8];
        const int n = std::snprintf(want, sizeof want, "%x", v);
        std::vector<char> buf(static_cast<std::size_t>(n) + 1, '#');
        const char* end = put_hex_group(buf.data(), static_cast<std::uint16_t>(v));
        ASSERT_EQ(end - buf.data(), n) << v;
        ASSERT_EQ(std::string_view(buf.data(), static_cast<std::size_t>(n)), want);
        ASSERT_EQ(buf[n], '#') << v;
    }
}

// The hand-written IPv6 text is the C library's, zero runs and embedded
// IPv4 forms included.
TEST(AddressText, Ipv6MatchesInetNtop) {
    std::vector<std::array<std::uint8_t, 16>> cases;
    const auto words = [](std::initializer_list<std::uint16_t> w) {
        std::array<std::uint8_t, 16> a{};
        std::size_t i = 0;
        for (std::uint16_t v : w) {
            a[i++] = static_cast<std::uint8_t>(v >> 8);
            a[i++] = static_cast<std::uint8_t>(v);
        }
        return a;
    };
    cases.push_back(words({0, 0, 0, 0, 0, 0, 0, 0}));
    cases.push_back(words({0, 0, 0, 0, 0, 0, 0, 1}));
    cases.push_back(words({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}));
    cases.push_back(words({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}));
    cases.push_back(words({0, 0, 0, 0, 0, 0xfffe, 0xc000, 0x0201}));
    cases.push_back(words({0, 0, 0, 0, 0xffff, 0, 0xc000, 0x0201}));
    cases.push_back(words({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}));
    cases.push_back(words({0x2001, 0, 0xdb8, 0, 0, 0, 0, 0}));
    cases.push_back(words({1, 0, 2, 0, 3, 0, 4, 0}));
    cases.push_back(words({0xfe80, 0, 0, 0, 0x0200, 0x5eff, 0xfe00, 0x5301}));
    cases.push_back(words({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}));
    cases.push_back(words({0, 0, 0, 0, 0, 0xffff, 0xffff, 0xffff}));  // ::ffff:255.255.255.255
    cases.push_back(words({0, 0, 0, 0, 0, 0, 0xffff, 0xffff}));
    cases.push_back(words({0xf, 0, 0, 0, 0, 0, 0, 0}));
    cases.push_back(words({0, 0, 0, 0, 0, 0, 0, 0xf}));
    cases.push_back(words({0xf, 0xf, 0xf, 0xf, 0xf, 0xf, 0xf, 0xf}));
    cases.push_back(words({0x1000, 0x100, 0x10, 0x1, 0xfff, 0xff, 0xf, 0}));
    cases.push_back(words({0, 0xffff, 0, 0xffff, 0, 0xffff, 0, 0xffff}));
    // Random groups, most of them zero, some ffff, so that runs and the
    // embedded forms come up often.
    std::mt19937 rng(7);
    for (int n = 0; n < 20000; ++n) {
        std::array<std::uint8_t, 16> a{};
        for (int g = 0; g < 8; ++g) {
            const unsigned pick = rng() % 8;
            const unsigned v = pick < 4 ? 0 : pick == 4 ? 0xffff : pick == 5 ? rng() % 16 : rng() & 0xffff;
            a[2 * g] = static_cast<std::uint8_t>(v >> 8);
            a[2 * g + 1] = static_cast<std::uint8_t>(v);
        }
        cases.push_back(a);
    }
    // Written over a member that held a longer text, or a shorter one, the
    // text is the same.
    std::string longer(60, 'x'), shorter;
    for (const auto& a : cases) {
        char want[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, a.data(), want, sizeof want), nullptr);
        ASSERT_EQ(format_ipv6(a.data()), want);
        assign_ipv6(longer, a.data());
        assign_ipv6(shorter, a.data());
        ASSERT_EQ(longer, want);
        ASSERT_EQ(shorter, want);
        longer.assign(60, 'x');
        shorter = "::";
    }
    // Every byte value in every position.
    for (unsigned v = 0; v < 256; ++v) {
        const auto b0 = static_cast<std::uint8_t>(v), b1 = static_cast<std::uint8_t>(255 - v),
                   b2 = static_cast<std::uint8_t>(v * 7), b3 = static_cast<std::uint8_t>(v / 3);
        const std::uint8_t b[] = {b0, b1, b2, b3};
        const std::string want = std::to_string(b0) + "." + std::to_string(b1) + "." + std::to_string(b2) + "." +
                                 std::to_string(b3);
        ASSERT_EQ(format_ipv4(b), want);
        std::string over(40, 'x');
        assign_ipv4(over, b);
        ASSERT_EQ(over, want);
    }
}

// compare_text orders as std::string_view::compare does. Texts differ at
// every position of the first two 8-byte words and past them, in bytes of
// either half, with the bytes after the difference ordered the other way,
// so that reading a word in the wrong byte order gives the wrong sign.
TEST(TextCompare, OrdersAsStringViewCompare) {
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    // Each text in a buffer of exactly its length, so that the sanitizer
    // sees any word read past one.
    const auto exact = [](const std::string& t) {
        auto buf = std::make_unique<char[]>(t.size() + t.empty());
        std::memcpy(buf.get(), t.data(), t.size());
        return buf;
    };
    const auto check = [&](const std::string& text_a, const std::string& text_b) {
        const auto buf_a = exact(text_a), buf_b = exact(text_b);
        const std::string_view a(buf_a.get(), text_a.size()), b(buf_b.get(), text_b.size());
        const int want = sign(a.compare(b));
        ASSERT_EQ(sign(compare_text(a, b)), want)
            << testing::PrintToString(text_a) << " " << testing::PrintToString(text_b);
        ASSERT_EQ(sign(compare_text(b, a)), -want);
        ASSERT_EQ(same_text(a, b), want == 0);
    };
    const std::pair<char, char> bytes[] = {{'\x00', '\x01'}, {'1', '2'}, {'\x7f', '\x80'},
                                           {'\x80', '\x81'}, {'\x01', '\xff'}, {'\xfe', '\xff'}};
    for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 40u}) {
        for (std::size_t at = 0; at < len; ++at) {
            for (const auto& [lo, hi] : bytes) {
                std::string a(len, '\x10'), b(len, '\x10');
                a[at] = lo;
                b[at] = hi;
                for (std::size_t k = at + 1; k < len; ++k) {
                    a[k] = '\xff';
                    b[k] = '\x00';
                }
                if (at > 0) a[at - 1] = b[at - 1] = '\x80';  // equal high bytes before it
                check(a, b);
                check(a, b.substr(0, at + 1));  // b shorter, past the difference
            }
        }
        // Prefixes of every length, the text itself, and the empty text.
        std::string t(len, '\0');
        for (std::size_t k = 0; k < len; ++k) t[k] = static_cast<char>(0x30 + 37 * k);
        for (std::size_t k = 0; k <= len; ++k) check(t.substr(0, k), t);
        check(t, t);
        check("", t);
    }
    check("", "");
}

// text_ends loads whole words: over a text in a buffer of exactly its
// length it reads inside it (the sanitizer sees any byte past it), and it
// gives the same ends whatever bytes follow the text.
TEST(TextCompare, TextEndsReadOnlyTheText) {
    for (std::size_t n = 0; n <= 24; ++n) {
        auto exact = std::make_unique<char[]>(n + (n == 0));
        std::string zeros(n + 8, '\0'), ones(n + 8, '\xff');
        for (std::size_t i = 0; i < n; ++i) exact[i] = zeros[i] = ones[i] = static_cast<char>(0x41 + 29 * i);
        const TextEnds e = text_ends({exact.get(), n});
        for (const std::string* padded : {&zeros, &ones}) {
            const TextEnds p = text_ends({padded->data(), n});
            EXPECT_EQ(e.head, p.head) << n;
            EXPECT_EQ(e.tail, p.tail) << n;
        }
    }
}
