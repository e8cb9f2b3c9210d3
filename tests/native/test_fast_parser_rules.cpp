// Rules every fast parser shares: refusal below the minimum length, the
// presence flag, clamp_to_ip_len, and the mapping fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "capture/pcap_reader.hpp"
#include "engine/fast_parsers.hpp"
#include "packet_bytes.hpp"
#include "shared_data.hpp"

namespace {

// One row per fast parser: its function, the shortest input it accepts, a probe for the presence
// flag it sets, and whether its result asks the caller to clamp to the IP length.
struct ParserCase {
    const char* name;
    FastParseFn* parse;
    std::size_t minimum;
    std::function<bool(const NativeParsedPacket&)> flag;  // null: no record
    // Only the ipv4 and ipv6 rows set clamps.
    bool clamps;
};

// Built once as a function-local static. It has 20 rows, while the engine table checked in
// EngineTableEntries has 21 names; quic is the one without a row here.
const std::vector<ParserCase>& parser_cases() {
    static const std::vector<ParserCase> cases = {
        {"ethernet", fast_parse_ethernet, 14, [](auto& p) { return p.has_eth; }, false},
        {"vlan", fast_parse_vlan, 4, [](auto& p) { return p.has_vlan; }, false},
        {"linux_sll", fast_parse_linux_sll, 16, [](auto& p) { return p.has_sll; }, false},
        {"linux_sll2", fast_parse_linux_sll2, 20, [](auto& p) { return p.has_sll2; }, false},
        {"raw_ip", fast_parse_raw_ip, 1, nullptr, false},
        {"bsd_loopback", fast_parse_bsd_loopback, 4, nullptr, false},
        {"nflog", fast_parse_nflog, 8, nullptr, false},
        {"ipv4", fast_parse_ipv4, 20, [](auto& p) { return p.has_ip; }, true},
        {"ipv6", fast_parse_ipv6, 40, [](auto& p) { return p.has_ip6; }, true},
        {"arp", fast_parse_arp, 28, [](auto& p) { return p.has_arp; }, false},
        {"gre", fast_parse_gre, 4, [](auto& p) { return p.has_gre; }, false},
        {"vxlan", fast_parse_vxlan, 8, [](auto& p) { return p.has_vxlan; }, false},
        {"mpls", fast_parse_mpls, 4, [](auto& p) { return p.has_mpls; }, false},
        {"tcp", fast_parse_tcp, 20, [](auto& p) { return p.has_tcp; }, false},
        {"udp", fast_parse_udp, 8, [](auto& p) { return p.has_udp; }, false},
        {"icmp", fast_parse_icmp, 4, [](auto& p) { return p.has_icmp; }, false},
        {"icmpv6", fast_parse_icmpv6, 4, [](auto& p) { return p.has_icmp6; }, false},
        {"dns", fast_parse_dns, 12, [](auto& p) { return p.has_dns; }, false},
        {"dhcp", fast_parse_dhcp, 240, [](auto& p) { return p.has_dhcp; }, false},
        {"dhcpv6", fast_parse_dhcpv6, 4, [](auto& p) { return p.has_dhcpv6; }, false},
    };
    return cases;
}

// Checks every presence flag, including has_tls and has_quic, which no row probes. A parser that
// wrongly sets a flag for another layer is therefore caught too.
bool any_flag(const NativeParsedPacket& p) {
    return p.has_eth || p.has_ip || p.has_ip6 || p.has_tcp || p.has_udp || p.has_tls ||
           p.has_dns || p.has_arp || p.has_icmp || p.has_icmp6 || p.has_vlan || p.has_sll ||
           p.has_sll2 || p.has_gre || p.has_vxlan || p.has_mpls || p.has_dhcp || p.has_dhcpv6 ||
           p.has_quic;
}

}  // namespace

TEST(FastParserRules, BelowTheMinimumDeclinesAndWritesNothing) {
    const YamlLoader loader;
    for (const auto& c : parser_cases()) {
        SCOPED_TRACE(c.name);
        // 0x45 looks like IPv4 to raw_ip and makes every other first byte
        // non-zero; the exact-size buffer lets the sanitizer catch a read
        // past the end.
        for (std::size_t n = 0; n < c.minimum; ++n) {
            // n runs from 0 to minimum - 1, so raw_ip (minimum 1) is tried only on the empty
            // buffer, and dhcp on 240 sizes.
            Bytes b = repeat(0x45, n);
            NativeParsedPacket pkt;
            // Data length and limit are both the buffer size, so the parser cannot rely on bytes
            // beyond what it was handed.
            const FastResult r = c.parse(loader, b.data(), b.size(), b.size(), pkt);
            EXPECT_EQ(r.consumed, 0u);
            EXPECT_TRUE(r.next_protocol.empty());
            EXPECT_FALSE(r.clamp_to_ip_len);
            EXPECT_FALSE(any_flag(pkt));
            EXPECT_EQ(pkt.ip_len, 0);
            EXPECT_EQ(pkt.trans_len, 0);
            EXPECT_EQ(pkt.app_len, 0);
        }
    }
}

TEST(FastParserRules, AtTheMinimumTheFlagIsSetAndOnlyIpClamps) {
    const YamlLoader loader;
    for (const auto& c : parser_cases()) {
        // raw_ip, bsd_loopback and nflog have a null flag and are skipped, since there is nothing
        // to probe.
        if (!c.flag) continue;
        SCOPED_TRACE(c.name);
        // Both extreme fills must be accepted, so acceptance at the minimum must not hinge on
        // field values.
        for (std::uint8_t fill : {0x00, 0xFF}) {
            Bytes b = repeat(fill, c.minimum);
            NativeParsedPacket pkt;
            const FastResult r = c.parse(loader, b.data(), b.size(), b.size(), pkt);
            EXPECT_TRUE(c.flag(pkt));
            // Accepting means consuming bytes or only naming the next protocol; either one counts.
            EXPECT_TRUE(r.consumed > 0 || !r.next_protocol.empty()) << "a flagged layer declined";
            EXPECT_EQ(r.clamp_to_ip_len, c.clamps);
            EXPECT_LE(r.consumed, b.size());
        }
    }
}

// Every value that the built-in tables leave open is looked up in the
// parser's own definition; the built-in table wins over the mapping.
TEST(FastParserRules, MappingFallback) {
    // key is the value the parser reads from the bytes and then looks up in its protocol's
    // mapping; each row's bytes carry that value.
    struct Case {
        const char* what;
        FastParseFn* parse;
        const char* protocol;
        Bytes bytes;
        std::int32_t key;
    };
    const Bytes ip_addrs = repeat(0x01, 8);
    const Case cases[] = {
        {"802.1ad", fast_parse_ethernet, "ethernet", cat({repeat(0, 12), hex("88a8")}), 0x88A8},
        {"802.3 length", fast_parse_ethernet, "ethernet", cat({repeat(0, 12), hex("0026")}), 0x26},
        {"vlan inner", fast_parse_vlan, "vlan", hex("0064 88cc"), 0x88CC},
        {"sll 802.1Q", fast_parse_linux_sll, "linux_sll", cat({repeat(0, 14), hex("8100")}), 0x8100},
        {"sll2 MPLS", fast_parse_linux_sll2, "linux_sll2", cat({hex("8847"), repeat(0, 18)}),
         0x8847},
        {"ipv4 SCTP", fast_parse_ipv4, "ipv4",
         cat({hex("45000014 00000000 4084 0000"), ip_addrs}), 132},
        {"ipv6 no next", fast_parse_ipv6, "ipv6",
         cat({hex("60000000 0000 3b40"), repeat(0, 32)}), 59},
        {"gre PPP", fast_parse_gre, "gre", hex("3001 880b 0000 0000 0000 0000"), 0x880B},
        {"tcp dport", fast_parse_tcp, "tcp", hex("c000 0050 00000000 00000000 5000 0000 00000000"),
         80},
        {"tcp sport", fast_parse_tcp, "tcp", hex("0050 c000 00000000 00000000 5000 0000 00000000"),
         80},
        {"udp dport", fast_parse_udp, "udp", hex("c000 007b 0008 0000"), 123},
        {"udp sport", fast_parse_udp, "udp", hex("007b c000 0008 0000"), 123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // pkt is reused across the five calls; only next_protocol is compared.
        NativeParsedPacket pkt;
        const YamlLoader empty;
        // With no definitions loaded, a value the built-in tables leave open gives no next
        // protocol.
        EXPECT_EQ(c.parse(empty, c.bytes.data(), c.bytes.size(), c.bytes.size(), pkt).next_protocol,
                  "");

        YamlLoader other_key;
        // A mapping for key + 1 only, so the lookup must match the exact key.
        add_mapping(other_key, c.protocol, {{c.key + 1, "mapped"}});
        EXPECT_EQ(c.parse(other_key, c.bytes.data(), c.bytes.size(), c.bytes.size(), pkt)
                      .next_protocol,
                  "");

        YamlLoader no_part;  // a definition without a next-protocol part
        no_part.protocols[c.protocol].name = c.protocol;
        EXPECT_EQ(
            c.parse(no_part, c.bytes.data(), c.bytes.size(), c.bytes.size(), pkt).next_protocol,
            "");

        YamlLoader mapped;
        // The exact key in the parser's own protocol yields the mapped name.
        add_mapping(mapped, c.protocol, {{c.key, "mapped"}});
        EXPECT_EQ(c.parse(mapped, c.bytes.data(), c.bytes.size(), c.bytes.size(), pkt).next_protocol,
                  "mapped");

        YamlLoader elsewhere;  // only the parser's own definition counts
        add_mapping(elsewhere, "some_other", {{c.key, "mapped"}});
        EXPECT_EQ(
            c.parse(elsewhere, c.bytes.data(), c.bytes.size(), c.bytes.size(), pkt).next_protocol,
            "");
    }
}

// Each row maps the very value the built-in table already handles to "mapped". The expected name
// shows that the built-in answer is returned instead.
TEST(FastParserRules, BuiltInTablesWinOverTheMapping) {
    struct Case {
        const char* what;
        FastParseFn* parse;
        const char* protocol;
        Bytes bytes;
        std::int32_t key;
        const char* expected;
    };
    const Case cases[] = {
        {"ethernet ipv4", fast_parse_ethernet, "ethernet", cat({repeat(0, 12), hex("0800")}), 0x800,
         "ipv4"},
        {"vlan in vlan", fast_parse_vlan, "vlan", hex("0064 8100"), 0x8100, "vlan"},
        {"ipv4 tcp", fast_parse_ipv4, "ipv4", cat({hex("45000014 00000000 4006 0000"), repeat(1, 8)}),
         6, "tcp"},
        // The TLS test wins over the ports, and the ports over the mapping.
        {"tcp tls on a mapped port", fast_parse_tcp, "tcp",
         hex("c000 0050 00000000 00000000 5000 0000 00000000 | 1603010005"), 80, "tls_stream"},
        {"udp dns on a mapped port", fast_parse_udp, "udp", hex("c000 0035 0008 0000"), 53, "dns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        YamlLoader loader;
        add_mapping(loader, c.protocol, {{c.key, "mapped"}});
        NativeParsedPacket pkt;
        EXPECT_EQ(c.parse(loader, c.bytes.data(), c.bytes.size(), c.bytes.size(), pkt).next_protocol,
                  c.expected);
    }
}

TEST(FastParserRules, TransportFallbackTriesTheDestinationPortFirst) {
    const Bytes seg = hex("1f90 0050 00000000 00000000 5000 0000 00000000");  // 8080 -> 80
    YamlLoader loader;
    // With both ports mapped, the destination port wins.
    add_mapping(loader, "tcp", {{80, "by_dport"}, {8080, "by_sport"}});
    NativeParsedPacket pkt;
    EXPECT_EQ(fast_parse_tcp(loader, seg.data(), seg.size(), seg.size(), pkt).next_protocol,
              "by_dport");
    // The expectation below holds only if this call replaces the tcp mapping, leaving 80 unmapped
    // so the source port 8080 answers.
    add_mapping(loader, "tcp", {{8080, "by_sport"}});
    EXPECT_EQ(fast_parse_tcp(loader, seg.data(), seg.size(), seg.size(), pkt).next_protocol,
              "by_sport");
}

// Every parser at a range of offsets into every packet of the shared
// captures, each time over an exact-size copy: the sanitizer build catches
// any read past the bytes given; a result never takes more than it was
// given, and a declined layer leaves the packet untouched.
TEST(FastParserRules, SharedCapturesAtEveryHeaderOffset) {
    const auto dir = shared_dir();
    // shared_dir yields nothing when the shared data is not present, and the test is skipped
    // rather than failed.
    if (!dir) GTEST_SKIP() << "../shared is absent";
    // Caps each capture at 1500 packets. Every packet runs 20 parsers at up to 18 offsets, so this
    // bounds the work.
    constexpr std::size_t kPacketsPerFile = 1500;
    // Ascending order matters: the break on off > caplen then skips every later offset as well.
    const std::size_t offsets[] = {0, 4, 8, 12, 14, 16, 18, 20, 24, 28, 34, 38, 42, 46, 54, 58, 62, 74};
    const YamlLoader loader;
    std::size_t packets = 0;
    for (const auto& entry : std::filesystem::directory_iterator(*dir / "captures")) {
        const auto ext = entry.path().extension();
        if (ext != ".pcap" && ext != ".pcapng") continue;
        NativePcapReader reader(entry.path().string());
        reader.open();
        for (std::size_t n = 0; n < kPacketsPerFile; ++n) {
            const auto raw = reader.next_packet();
            if (!raw) break;
            ++packets;
            for (std::size_t off : offsets) {
                // off == caplen is still tried and gives an empty layer, which every parser must
                // decline.
                if (off > raw->caplen) break;
                // The exact-size copy puts the end of the allocation at the end of the layer,
                // where a sanitizer sees any overread.
                const Bytes layer(raw->data + off, raw->data + raw->caplen);
                for (const auto& c : parser_cases()) {
                    NativeParsedPacket pkt;
                    const FastResult r = c.parse(loader, layer.data(), layer.size(), layer.size(), pkt);
                    ASSERT_LE(r.consumed, layer.size()) << c.name << " " << entry.path();
                    // A decline is zero consumed with no next protocol, and then no flag may be
                    // set.
                    if (r.consumed == 0 && r.next_protocol.empty()) {
                        ASSERT_FALSE(any_flag(pkt)) << c.name;
                    }
                }
            }
        }
    }
    // Keeps the test from passing vacuously when the captures are empty or unreadable.
    EXPECT_GT(packets, 1000u);
}

// The engine's table holds the 21 parsers under their protocol names, and
// each entry reads the loader of its engine, also definitions added later.
TEST(FastParserRules, EngineTableEntries) {
    YamlLoader loader;
    const ProtocolEngine engine(loader);
    std::vector<std::string> names;
    // Table entries take data, length, limit and packet only; the loader is bound inside each
    // entry, unlike the free functions that take it as their first argument.
    for (const auto& [name, parse] : engine.fast_parsers) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "arp", "bsd_loopback", "dhcp", "dhcpv6", "dns", "ethernet", "gre", "icmp",
                         "icmpv6", "ipv4", "ipv6", "linux_sll", "linux_sll2", "mpls", "nflog",
                         "quic", "raw_ip", "tcp", "udp", "vlan", "vxlan"}));

    // Each entry gives what its function gives, on bytes that tell them apart.
    const Bytes probe = cat({hex("45000040 00004000 4006 0000 0a000001 0a000002"), repeat(0x45, 260)});
    for (const auto& c : parser_cases()) {
        SCOPED_TRACE(c.name);
        NativeParsedPacket by_table, by_function;
        const FastResult a = engine.fast_parsers.at(c.name)(probe.data(), probe.size(), probe.size(),
                                                            by_table);
        const FastResult b = c.parse(loader, probe.data(), probe.size(), probe.size(), by_function);
        EXPECT_EQ(a.consumed, b.consumed);
        EXPECT_EQ(a.next_protocol, b.next_protocol);
        EXPECT_EQ(a.clamp_to_ip_len, b.clamp_to_ip_len);
        // Rows without a flag compare false with false.
        EXPECT_EQ(c.flag ? c.flag(by_table) : false, c.flag ? c.flag(by_function) : false);
    }

    // 12 zero bytes then a type value with no built-in entry. The same frame before and after
    // add_mapping on the engine's loader shows that the entry reads that loader at call time.
    const Bytes frame = cat({repeat(0, 12), hex("88b5")});
    NativeParsedPacket pkt;
    EXPECT_EQ(engine.fast_parsers.at("ethernet")(frame.data(), frame.size(), frame.size(), pkt)
                  .next_protocol,
              "");
    add_mapping(loader, "ethernet", {{0x88B5, "local"}});
    EXPECT_EQ(engine.fast_parsers.at("ethernet")(frame.data(), frame.size(), frame.size(), pkt)
                  .next_protocol,
              "local");
}
