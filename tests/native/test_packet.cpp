/*
 * Checks the packet record's value semantics and its small derived helpers. The static asserts pin
 * nothrow moves and copyability. Defaults expects each flag in kFlags to be false and the listed
 * fields to hold their starting values. The IP, TCP and DNS tests compare each helper against the
 * bits of a stored flags word. filled_packet supplies long strings, vectors and nested extra
 * layers, so the copy and move tests can see whether storage is shared, and the last test expects
 * extra_layers to iterate in byte order.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "engine/packet.hpp"

// Packets are moved into flows and copied out to Python: both must stay the
// implicit member-wise operations (a user-declared destructor would silently
// turn moves into copies).
static_assert(std::is_nothrow_move_constructible_v<NativeParsedPacket>);
static_assert(std::is_nothrow_move_assignable_v<NativeParsedPacket>);
static_assert(std::is_copy_constructible_v<NativeParsedPacket>);
static_assert(std::is_copy_assignable_v<NativeParsedPacket>);

namespace {

using Flag = bool NativeParsedPacket::*;
// Pointers to the presence flags, so Defaults can check them in one loop.
constexpr Flag kFlags[] = {
    &NativeParsedPacket::has_eth,   &NativeParsedPacket::has_ip,    &NativeParsedPacket::has_ip6,
    &NativeParsedPacket::has_tcp,   &NativeParsedPacket::has_udp,   &NativeParsedPacket::has_tls,
    &NativeParsedPacket::has_dns,   &NativeParsedPacket::has_arp,   &NativeParsedPacket::has_icmp,
    &NativeParsedPacket::has_icmp6, &NativeParsedPacket::has_vlan,  &NativeParsedPacket::has_sll,
    &NativeParsedPacket::has_sll2,  &NativeParsedPacket::has_gre,   &NativeParsedPacket::has_vxlan,
    &NativeParsedPacket::has_mpls,  &NativeParsedPacket::has_dhcp,  &NativeParsedPacket::has_dhcpv6,
    &NativeParsedPacket::has_quic,
};

// Fills owned members with long strings, nested vectors and two extra layers. It also sets the
// scalars the move test expects to survive: caplen 64, sport 443 and packet_index 3.
NativeParsedPacket filled_packet() {
    NativeParsedPacket p;
    p.timestamp = 1.25;
    p.raw_data = std::string(64, 'r');  // past the small-string buffer
    p.caplen = 64;
    p.has_tcp = p.has_tls = p.has_quic = true;
    p.tcp.sport = 443;
    p.tcp.options = std::string(40, 'o');
    p.tls.sni = "a-rather-long-server-name.example.org";
    p.tls.certificates = {std::string(100, 'c'), "x"};
    p.tls.cipher_suites = {0x1301, 0x1302};
    p.quic.crypto_fragments = {{0, std::string(50, 'a')}, {1200, "tail"}};
    p.quic.alpn = {"h3"};
    p.payload = std::string(80, 'p');
    p.raw_frame.assign(70, 0x5a);
    p.dhcp.options_raw = {53, 1, 1};
    p.packet_index = 3;
    p.extra_layers["gtp"]["teid"] = std::int64_t{77};
    p.extra_layers["gtp"]["name"] = std::string(40, 'n');
    p.extra_layers["bfd"]["flags"] = std::vector<std::int64_t>{1, 2};
    return p;
}

}  // namespace

TEST(PacketRecord, Defaults) {
    NativeParsedPacket p;
    // p.*f reads the flag that each member pointer names; the fields below are checked one by one
    // against their starting values, such as -1 for the indexes and the TLS type fields.
    for (Flag f : kFlags) EXPECT_FALSE(p.*f);
    EXPECT_TRUE(p.is_client_to_server);
    EXPECT_EQ(p.packet_index, -1);
    EXPECT_EQ(p.flow_index, -1);
    EXPECT_EQ(p.timestamp, 0.0);
    EXPECT_EQ(p.ip.version, 4);
    EXPECT_EQ(p.ip6.version, 6);
    EXPECT_EQ(p.tls.content_type, -1);
    EXPECT_EQ(p.tls.handshake_type, -1);
    EXPECT_EQ(p.tls.cipher_suite, -1);
    EXPECT_EQ(p.tls.record_length, 0);
    EXPECT_TRUE(p.quic.is_long_header);
    EXPECT_FALSE(p.quic.spin_bit);
    EXPECT_TRUE(p.dns.is_query());
    EXPECT_FALSE(p.dns.is_response());
    EXPECT_TRUE(p.extra_layers.empty());
    EXPECT_TRUE(p.payload.empty() && p.raw_data.empty() && p.raw_frame.empty());
}

// Flag 0b01 is more-fragments and 0b10 is don't-fragment. is_fragment holds when more-fragments is
// set or the offset is nonzero, so {0b10, 1} counts; is_fragmented and more_fragments follow the
// more-fragments bit alone.
TEST(PacketRecord, IpFragmentTests) {
    struct Case {
        std::int64_t flags, offset;
        bool fragment, more;
    } cases[] = {
        {0b00, 0, false, false}, {0b10, 0, false, false}, {0b01, 0, true, true},
        {0b01, 9, true, true},   {0b00, 9, true, false},  {0b10, 1, true, false},
    };
    for (const auto& c : cases) {
        NativeIPInfo ip;
        ip.flags = c.flags;
        ip.offset = c.offset;
        EXPECT_EQ(ip.is_fragment(), c.fragment) << c.flags << "/" << c.offset;
        EXPECT_EQ(ip.is_fragmented(), c.more) << c.flags << "/" << c.offset;
        EXPECT_EQ(ip.more_fragments(), c.more) << c.flags << "/" << c.offset;
    }
}

TEST(PacketRecord, TcpFlagTests) {
    using Test = bool (NativeTCPInfo::*)() const;
    const std::pair<Test, std::int64_t> bits[] = {
        {&NativeTCPInfo::fin, 0x01}, {&NativeTCPInfo::syn, 0x02}, {&NativeTCPInfo::rst, 0x04},
        {&NativeTCPInfo::psh, 0x08}, {&NativeTCPInfo::ack, 0x10}, {&NativeTCPInfo::urg, 0x20},
        {&NativeTCPInfo::ece, 0x40}, {&NativeTCPInfo::cwr, 0x80},
    };
    // Every one of the 256 flag bytes is tried. A handshake is SYN without ACK, and handshake_ack
    // needs both, for example 0x12.
    for (std::int64_t flags = 0; flags < 0x100; ++flags) {
        NativeTCPInfo t;
        t.flags = flags;
        for (const auto& [test, bit] : bits) EXPECT_EQ((t.*test)(), (flags & bit) != 0) << flags;
        const bool syn = flags & 0x02, ack = flags & 0x10;
        EXPECT_EQ(t.is_handshake(), syn && !ack) << flags;
        EXPECT_EQ(t.is_handshake_ack(), syn && ack) << flags;
    }
}

TEST(PacketRecord, DnsQueryOrResponse) {
    // Only bit 0x8000 decides: 0x7fff, with every other bit set, is still a query, and the two
    // helpers never agree.
    for (std::int64_t flags : {0x0000, 0x0100, 0x7fff, 0x8000, 0x8180, 0xffff}) {
        NativeDNSInfo d;
        d.flags = flags;
        EXPECT_EQ(d.is_response(), (flags & 0x8000) != 0) << flags;
        EXPECT_NE(d.is_query(), d.is_response()) << flags;
    }
}

TEST(PacketRecord, CopyIsDeepAndIndependent) {
    const NativeParsedPacket original = filled_packet();
    NativeParsedPacket copy = original;
    EXPECT_EQ(copy.raw_data, original.raw_data);
    EXPECT_EQ(copy.tls.certificates, original.tls.certificates);
    EXPECT_EQ(copy.quic.crypto_fragments.size(), 2u);
    EXPECT_EQ(copy.quic.crypto_fragments[1].offset, 1200u);
    EXPECT_EQ(copy.quic.crypto_fragments[1].data, "tail");
    EXPECT_EQ(copy.extra_layers, original.extra_layers);
    EXPECT_EQ(copy.raw_frame, original.raw_frame);
    EXPECT_TRUE(copy.has_tls && copy.has_quic && copy.has_tcp);
    // Distinct data pointers show that the copy owns its own buffers rather than sharing the
    // original's.
    EXPECT_NE(copy.payload.data(), original.payload.data());
    EXPECT_NE(copy.quic.crypto_fragments[0].data.data(),
              original.quic.crypto_fragments[0].data.data());

    // Writing into the copy, growing its vectors and adding a layer through operator[] must leave
    // the original's contents, and its two layers, unchanged.
    copy.tls.certificates[0][0] = 'Z';
    copy.quic.crypto_fragments[0].data[0] = 'Z';
    copy.quic.crypto_fragments.push_back({5, "more"});
    std::get<std::string>(copy.extra_layers["gtp"]["name"])[0] = 'Z';
    copy.extra_layers["new"];
    copy.raw_frame[0] = 0;
    EXPECT_EQ(original.tls.certificates[0], std::string(100, 'c'));
    EXPECT_EQ(original.quic.crypto_fragments[0].data, std::string(50, 'a'));
    EXPECT_EQ(original.quic.crypto_fragments.size(), 2u);
    EXPECT_EQ(std::get<std::string>(original.extra_layers.at("gtp").at("name")),
              std::string(40, 'n'));
    EXPECT_EQ(original.extra_layers.size(), 2u);
    EXPECT_EQ(original.raw_frame[0], 0x5a);

    // Copy assignment onto a default packet must match copy construction.
    NativeParsedPacket assigned;
    assigned = original;
    EXPECT_EQ(assigned.extra_layers, original.extra_layers);
    EXPECT_EQ(assigned.tls.sni, original.tls.sni);
}

// A move is expected to leave the source's strings, vectors and map empty, while scalars and flags
// such as caplen, sport, packet_index and has_tls keep their values. Both move construction and
// move assignment onto a filled packet are checked.
TEST(PacketRecord, MoveEmptiesOwnedMembersAndKeepsScalars) {
    auto check_source = [](const NativeParsedPacket& src) {
        EXPECT_TRUE(src.raw_data.empty());
        EXPECT_TRUE(src.payload.empty());
        EXPECT_TRUE(src.raw_frame.empty());
        EXPECT_TRUE(src.tls.certificates.empty());
        EXPECT_TRUE(src.tls.sni.empty());
        EXPECT_TRUE(src.quic.crypto_fragments.empty());
        EXPECT_TRUE(src.extra_layers.empty());
        EXPECT_EQ(src.caplen, 64);
        EXPECT_EQ(src.tcp.sport, 443);
        EXPECT_EQ(src.packet_index, 3);
        EXPECT_TRUE(src.has_tls);
    };
    auto check_target = [](const NativeParsedPacket& dst) {
        EXPECT_EQ(dst.raw_data, std::string(64, 'r'));
        EXPECT_EQ(dst.quic.crypto_fragments.size(), 2u);
        EXPECT_EQ(dst.extra_layers.size(), 2u);
        EXPECT_EQ(dst.tls.certificates.size(), 2u);
        EXPECT_EQ(dst.payload, std::string(80, 'p'));
    };

    NativeParsedPacket src = filled_packet();
    NativeParsedPacket constructed = std::move(src);
    check_source(src);
    check_target(constructed);

    NativeParsedPacket src2 = filled_packet();
    NativeParsedPacket assigned = filled_packet();
    assigned = std::move(src2);
    check_source(src2);
    check_target(assigned);
}

TEST(PacketRecord, ExtraLayersIterateInByteOrder) {
    NativeParsedPacket p;
    // Keys should come back in ascending byte order: 'A' 0x41, '_' 0x5f, 'a' 0x61, 'z' 0x7a, then
    // the key whose lead byte 0xc3 sorts last when compared as an unsigned byte.
    for (const char* name : {"zeta", "Alpha", "alpha", "\xc3\xa9t", "_x"}) p.extra_layers[name];
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.extra_layers) keys.push_back(k);
    const std::vector<std::string> want = {"Alpha", "_x", "alpha", "zeta", "\xc3\xa9t"};
    EXPECT_EQ(keys, want);
}
