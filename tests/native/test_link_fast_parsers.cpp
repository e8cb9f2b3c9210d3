// Link- and network-layer fast parsers: one table of packets per family.
#include <gtest/gtest.h>

#include "fast_parser_table.hpp"

namespace {

// Destination then source MAC, twelve bytes; each Ethernet row appends a two-byte EtherType,
// giving the 14 bytes those rows expect consumed.
const Bytes kMacs = hex("001a2b3c4d5e | a0b1c2d3e4f5");

// An IPv4 header: version/IHL byte, flags+offset word and protocol as
// given; total length 40, id 0x1c46, TTL 64, 192.168.0.1 -> 10.0.0.199.
Bytes ipv4(std::uint8_t vihl, std::uint16_t frag, std::uint8_t proto) {
    // Twenty bytes: first byte 0x45 means version 4 with IHL 5 words (5 * 4 = 20). The fragment
    // word goes high byte first, so 0x4000 becomes 0x40 0x00 and reads back as flags 2, offset 0;
    // the two bytes after the protocol fill the checksum slot.
    return cat({Bytes{vihl, 0x00, 0x00, 0x28, 0x1c, 0x46, static_cast<std::uint8_t>(frag >> 8),
                      static_cast<std::uint8_t>(frag), 0x40, proto, 0xbe, 0xef},
                hex("c0a80001 0a0000c7")});
}

// An IPv6 header with the given payload length and next header;
// 2001:db8::1 -> fe80::2.
Bytes ipv6(std::uint16_t payload_len, std::uint8_t nh) {
    // Forty bytes: the first word 0x6ab12345 holds version 6 in its top nibble and flow label
    // 0x12345 in its low 20 bits; payload length goes high byte first and the hop limit is 0x3f
    // (63).
    return cat({hex("6a b1 23 45"), Bytes{static_cast<std::uint8_t>(payload_len >> 8),
                                          static_cast<std::uint8_t>(payload_len), nh, 0x3f},
                hex("20010db8 00000000 00000000 00000001 | fe800000 00000000 00000000 00000002")});
}

}  // namespace

// Each row gives a name, the parser, its input, the byte count it should consume, the
// next-protocol name it should return (empty for none) and an optional check on the packet it
// filled.
TEST(LinkFastParsers, Table) {
    // Raw IP rows consume nothing and choose by the version nibble, so 0x50 names nothing.
    // Loopback rows read a four-byte family in either byte order: 2 or 0x0800 gives ipv4, and
    // 0x0a, 0x18, 0x1c, 0x1e or 0x86dd give ipv6, while an unknown family still consumes 4. NFLOG
    // values pad to four bytes, so the 5-byte entry takes 8 and 4 + 8 + 4 = 16 lands on the
    // payload value; type 0x8009 still counts as payload (4 + 8 + 8 + 4 = 24).
    run_table({
        {"ethernet ipv4", fast_parse_ethernet, cat({kMacs, hex("0800")}), 14, "ipv4",
         [](auto& p) {
             // Addresses come out as lowercase colon-separated hex; the later rows show 0x8847 and
             // 0x8848 both naming mpls, while 0x88a8 is consumed with no next name.
             EXPECT_TRUE(p.has_eth);
             EXPECT_EQ(p.eth.dst, "00:1a:2b:3c:4d:5e");
             EXPECT_EQ(p.eth.src, "a0:b1:c2:d3:e4:f5");
             EXPECT_EQ(p.eth.type, 0x0800);
         }},
        {"ethernet ipv6", fast_parse_ethernet, cat({kMacs, hex("86dd")}), 14, "ipv6"},
        {"ethernet arp", fast_parse_ethernet, cat({kMacs, hex("0806 0001")}), 14, "arp"},
        {"ethernet vlan", fast_parse_ethernet, cat({kMacs, hex("8100")}), 14, "vlan"},
        {"ethernet mpls", fast_parse_ethernet, cat({kMacs, hex("8847")}), 14, "mpls"},
        {"ethernet mpls multicast", fast_parse_ethernet, cat({kMacs, hex("8848")}), 14, "mpls"},
        {"ethernet 802.1ad unmapped", fast_parse_ethernet, cat({kMacs, hex("88a8")}), 14, ""},

        {"vlan tag", fast_parse_vlan, hex("b064 0800"), 4, "ipv4",
         [](auto& p) {
             // 0xb064 splits as priority 0b101 = 5 from the top three bits, DEI 1 from the next
             // bit and VLAN id 0x064 = 100 from the low twelve.
             EXPECT_TRUE(p.has_vlan);
             EXPECT_EQ(p.vlan.priority, 5);
             EXPECT_EQ(p.vlan.dei, 1);
             EXPECT_EQ(p.vlan.vlan_id, 100);
             EXPECT_EQ(p.vlan.ether_type, 0x0800);
         }},
        {"vlan max id", fast_parse_vlan, hex("0fff 86dd"), 4, "ipv6",
         [](auto& p) {
             // 0x0fff sets all twelve id bits and none above them: id 4095, priority 0.
             EXPECT_EQ(p.vlan.vlan_id, 4095);
             EXPECT_EQ(p.vlan.priority, 0);
         }},

        {"sll ipv4", fast_parse_linux_sll, hex("0000 0001 0006 001a2b3c4d5e 0000 0800"), 16, "ipv4",
         [](auto& p) {
             // Sixteen bytes: packet type, ARPHRD type, address length, an eight-byte address slot
             // and the protocol. Only the first address-length bytes reach addr, so length 0 gives
             // an empty string; 0x8100 is consumed without naming vlan.
             EXPECT_TRUE(p.has_sll);
             EXPECT_EQ(p.sll.packet_type, 0);
             EXPECT_EQ(p.sll.arphrd_type, 1);
             EXPECT_EQ(p.sll.addr, "00:1a:2b:3c:4d:5e");
             EXPECT_EQ(p.sll.protocol, 0x0800);
         }},
        {"sll address length 16", fast_parse_linux_sll,
         hex("0004 0304 0010 0102030405060708 86dd"), 16, "ipv6",
         [](auto& p) { EXPECT_EQ(p.sll.addr, "01:02:03:04:05:06:07:08"); }},
        {"sll no address", fast_parse_linux_sll, hex("0001 0001 0000 ffffffffffffffff 0806"), 16,
         "arp", [](auto& p) { EXPECT_EQ(p.sll.addr, ""); }},
        {"sll vlan is left to the definition", fast_parse_linux_sll,
         hex("0000 0001 0006 001a2b3c4d5e 0000 8100"), 16, ""},

        {"sll2 ipv6", fast_parse_linux_sll2, hex("86dd 0000 00000003 0001 04 06 001a2b3c4d5e 0000"),
         20, "ipv6",
         [](auto& p) {
             // Twenty bytes, protocol first: protocol, two reserved bytes, four-byte interface
             // index, ARPHRD type, one-byte packet type, one-byte address length and the
             // eight-byte address slot.
             EXPECT_TRUE(p.has_sll2);
             EXPECT_EQ(p.sll2.protocol_type, 0x86DD);
             EXPECT_EQ(p.sll2.interface_index, 3);
             EXPECT_EQ(p.sll2.arphrd_type, 1);
             EXPECT_EQ(p.sll2.packet_type, 4);
             EXPECT_EQ(p.sll2.addr, "00:1a:2b:3c:4d:5e");
         }},
        {"sll2 address length 16", fast_parse_linux_sll2,
         hex("0800 ffff ffffffff 0001 00 10 0102030405060708"), 20, "ipv4",
         [](auto& p) {
             // Address length 16 exceeds the eight-byte slot, yet only eight bytes appear;
             // interface index ffffffff reads as unsigned 4294967295, not -1.
             EXPECT_EQ(p.sll2.addr, "01:02:03:04:05:06:07:08");
             EXPECT_EQ(p.sll2.interface_index, 0xFFFFFFFFll);
         }},

        {"raw ipv4", fast_parse_raw_ip, hex("45"), 0, "ipv4"},
        {"raw ipv6", fast_parse_raw_ip, hex("60 00"), 0, "ipv6"},
        {"raw version 5", fast_parse_raw_ip, hex("50"), 0, ""},

        {"loopback AF_INET host order", fast_parse_bsd_loopback, hex("02000000 45"), 4, "ipv4"},
        {"loopback AF_INET network order", fast_parse_bsd_loopback, hex("00000002"), 4, "ipv4"},
        {"loopback Linux AF_INET6", fast_parse_bsd_loopback, hex("0a000000"), 4, "ipv6"},
        {"loopback NetBSD AF_INET6", fast_parse_bsd_loopback, hex("00000018"), 4, "ipv6"},
        {"loopback FreeBSD AF_INET6", fast_parse_bsd_loopback, hex("1c000000"), 4, "ipv6"},
        {"loopback macOS AF_INET6", fast_parse_bsd_loopback, hex("1e000000"), 4, "ipv6"},
        {"loopback EtherType ipv4", fast_parse_bsd_loopback, hex("00000800"), 4, "ipv4"},
        {"loopback EtherType ipv6", fast_parse_bsd_loopback, hex("000086dd"), 4, "ipv6"},
        {"loopback unknown family ends the walk", fast_parse_bsd_loopback, hex("07000000"), 4, ""},

        // NFLOG: header, then TLVs (length and type little-endian).
        {"nflog payload after a padded entry", fast_parse_nflog,
         hex("02000000 | 0500 0100 aa 000000 | 0800 0900 45000014"), 16, "ipv4"},
        {"nflog ipv6 payload", fast_parse_nflog,
         hex("0a000000 | 0800 0100 00000000 | 0800 0a00 11223344 | 0c00 0980 60000000 00000000"),
         24, "ipv6"},
        {"nflog entry length 3", fast_parse_nflog, hex("02000000 0300 0900 45000000"), 0, ""},
        {"nflog empty payload entry", fast_parse_nflog, hex("02000000 0400 0900 45"), 0, ""},
        {"nflog payload entry at the end", fast_parse_nflog, hex("02000000 0800 0900"), 0, ""},
        {"nflog payload not ip", fast_parse_nflog, hex("02000000 0800 0900 50000000"), 0, ""},
        {"nflog no payload entry", fast_parse_nflog, hex("02000000 0800 0100 00000000"), 0, ""},
    });
}

// Both tags go into one packet, so the second call overwrites the first: the outer 0xa064
// (priority 5, id 100, type 0x8100) names vlan, then the inner 0x0065 leaves id 0x65 and priority
// 0.
TEST(LinkFastParsers, StackedVlanTagsKeepTheInnerTag) {
    const Bytes frame = hex("a064 8100 | 0065 0800");
    const YamlLoader loader;
    NativeParsedPacket pkt;
    const FastResult outer = fast_parse_vlan(loader, frame.data(), frame.size(), frame.size(), pkt);
    ASSERT_EQ(outer.next_protocol, "vlan");
    // The inner call starts where the outer one stopped, four bytes in, with both lengths reduced
    // by the same amount.
    const FastResult inner = fast_parse_vlan(loader, frame.data() + outer.consumed,
                                             frame.size() - outer.consumed,
                                             frame.size() - outer.consumed, pkt);
    EXPECT_EQ(inner.next_protocol, "ipv4");
    EXPECT_TRUE(pkt.has_vlan);
    EXPECT_EQ(pkt.vlan.vlan_id, 0x65);
    EXPECT_EQ(pkt.vlan.priority, 0);  // the inner tag's, not the outer's 5
}

TEST(NetworkFastParsers, Ipv4Table) {
    // Appends the given byte runs after a header so that IHL values above 5 have option bytes to
    // read.
    const auto with = [](Bytes b, std::initializer_list<Bytes> more) {
        for (const auto& m : more) b.insert(b.end(), m.begin(), m.end());
        return b;
    };
    // Header length is IHL * 4, but never below 20 and never past the bytes given: IHL 3 consumes
    // 20, IHL 15 asks for 60 yet consumes the 40 present with 20 option bytes, and IHL 6 takes 24,
    // leaving the trailing ffff outside the options.
    run_table({
        {"tcp", fast_parse_ipv4, ipv4(0x45, 0x4000, 6), 20, "tcp",
         [](auto& p) {
             // The fragment word 0x4000 yields flags 2 (its top three bits, 010) and offset 0;
             // ip.len and ip_len both come from total length 40.
             EXPECT_TRUE(p.has_ip);
             EXPECT_EQ(p.ip.version, 4);
             EXPECT_EQ(p.ip.len, 40);
             EXPECT_EQ(p.ip_len, 40);
             EXPECT_EQ(p.ip.id, 0x1c46);
             EXPECT_EQ(p.ip.flags, 2);
             EXPECT_EQ(p.ip.offset, 0);
             EXPECT_EQ(p.ip.ttl, 64);
             EXPECT_EQ(p.ip.proto, 6);
             EXPECT_EQ(p.ip.src, "192.168.0.1");
             EXPECT_EQ(p.ip.dst, "10.0.0.199");
             EXPECT_EQ(p.ip.options, "");
         }},
        {"udp", fast_parse_ipv4, ipv4(0x45, 0, 17), 20, "udp"},
        {"icmp", fast_parse_ipv4, ipv4(0x45, 0, 1), 20, "icmp"},
        {"gre", fast_parse_ipv4, ipv4(0x45, 0, 47), 20, "gre"},
        {"icmpv6 over ipv4", fast_parse_ipv4, ipv4(0x45, 0, 58), 20, "icmpv6"},
        {"unmapped protocol", fast_parse_ipv4, ipv4(0x45, 0, 132), 20, ""},
        {"IHL 3 is taken as 5", fast_parse_ipv4, with(ipv4(0x43, 0, 6), {repeat(0xAA, 8)}), 20,
         "tcp", [](auto& p) { EXPECT_EQ(p.ip.options, ""); }},
        {"IHL 15 with 40 bytes", fast_parse_ipv4, with(ipv4(0x4f, 0, 6), {repeat(0xAA, 20)}), 40,
         "tcp", [](auto& p) { EXPECT_EQ(p.ip.options, std::string(20, '\xAA')); }},
        {"IHL 6 options", fast_parse_ipv4, with(ipv4(0x46, 0, 17), {hex("94040000 ffff")}), 24,
         "udp", [](auto& p) { EXPECT_EQ(p.ip.options, text(hex("94040000"))); }},
        {"later fragment names nothing", fast_parse_ipv4, ipv4(0x45, 0x0001, 6), 20, "",
         [](auto& p) {
             // 0x0001 sets offset 1 with no flags; with a nonzero offset the bytes after the
             // header are not the start of the upper layer, so tcp is not named.
             EXPECT_EQ(p.ip.offset, 1);
             EXPECT_EQ(p.ip.flags, 0);
         }},
        {"first fragment names tcp", fast_parse_ipv4, ipv4(0x45, 0x2000, 6), 20, "tcp",
         [](auto& p) {
             // 0x2000 sets only more-fragments, read as flags 1; offset 0 means this piece starts
             // the upper header, so tcp is still named even though it counts as a fragment.
             EXPECT_EQ(p.ip.flags, 1);
             EXPECT_TRUE(p.ip.is_fragment());
         }},
        {"reserved bit dropped, 13-bit offset", fast_parse_ipv4, ipv4(0x45, 0xffff, 6), 20, "",
         [](auto& p) {
             // In 0xffff the top bit is reserved and dropped, leaving flags 0b011 = 3, and the low
             // 13 bits give offset 0x1FFF, which is nonzero and so names nothing.
             EXPECT_EQ(p.ip.flags, 3);
             EXPECT_EQ(p.ip.offset, 0x1FFF);
         }},
    });
}

TEST(NetworkFastParsers, Ipv6Table) {
    const Bytes hop_by_hop_to_tcp = hex("06 00 0000 00000000");         // one 8-byte unit
    const Bytes ah_to_udp = cat({hex("11 04 0000"), repeat(0xAB, 20)});  // (4 + 2) * 4 = 24
    const Bytes fragment_to_udp = hex("11 00 0001 12345678");
    // Extension headers are walked only within payload length. Length 0 or 1 walks none, and a
    // lone header byte is not enough either, so consumed stays 40. Hop-by-hop size is (len + 1) *
    // 8, AH is (len + 2) * 4, and the fragment header is a fixed eight bytes.
    run_table({
        {"plain tcp", fast_parse_ipv6, cat({ipv6(20, 6), repeat(0, 20)}), 40, "tcp",
         [](auto& p) {
             // ip_len adds the 40-byte fixed header to payload length 20, giving 60.
             EXPECT_TRUE(p.has_ip6);
             EXPECT_EQ(p.ip6.version, 6);
             EXPECT_EQ(p.ip6.flow_label, 0x12345);
             EXPECT_EQ(p.ip6.len, 20);
             EXPECT_EQ(p.ip_len, 60);
             EXPECT_EQ(p.ip6.next_header, 6);
             EXPECT_EQ(p.ip6.hop_limit, 63);
             EXPECT_EQ(p.ip6.src, "2001:db8::1");
             EXPECT_EQ(p.ip6.dst, "fe80::2");
             EXPECT_EQ(p.ip6.ext_headers, "");
         }},
        {"payload length 0 walks nothing", fast_parse_ipv6, cat({ipv6(0, 0), hop_by_hop_to_tcp}),
         40, "", [](auto& p) { EXPECT_EQ(p.ip6.next_header, 0); }},
        {"hop-by-hop then tcp", fast_parse_ipv6, cat({ipv6(28, 0), hop_by_hop_to_tcp, repeat(0, 20)}),
         48, "tcp",
         [&](auto& p) {
             // The walk ends at tcp: consumed is 40 + 8 = 48, next_header becomes the last
             // header's protocol, and ext_headers holds the walked bytes verbatim.
             EXPECT_EQ(p.ip6.next_header, 6);
             EXPECT_EQ(p.ip6.ext_headers, text(hop_by_hop_to_tcp));
         }},
        {"authentication header", fast_parse_ipv6, cat({ipv6(32, 51), ah_to_udp, repeat(0, 8)}),
         64, "udp", [](auto& p) { EXPECT_EQ(p.ip6.ext_headers.size(), 24u); }},
        {"fragment header names its protocol", fast_parse_ipv6,
         cat({ipv6(16, 44), fragment_to_udp, repeat(0, 8)}), 48, "udp"},
        {"destination options then routing then icmpv6", fast_parse_ipv6,
         cat({ipv6(40, 60), hex("2b 01"), repeat(0, 14), hex("3a 00"), repeat(0, 6),
              repeat(0, 8)}),
         64, "icmpv6",
         [](auto& p) {
             // Destination options 2b 01 is (1 + 1) * 8 = 16 bytes naming routing (43), and
             // routing 3a 00 is 8 bytes naming 58, so consumed is 40 + 16 + 8 = 64.
             EXPECT_EQ(p.ip6.next_header, 58);
             EXPECT_EQ(p.ip6.ext_headers.size(), 24u);
         }},
        {"ESP stops the walk", fast_parse_ipv6, cat({ipv6(16, 50), repeat(0, 16)}), 40, "",
         [](auto& p) { EXPECT_EQ(p.ip6.next_header, 50); }},
        {"extension header past the end", fast_parse_ipv6,
         cat({ipv6(16, 0), hex("06 01"), repeat(0, 6)}), 40, "",
         [](auto& p) {
             // Hop-by-hop length 1 asks for 16 bytes where only 8 exist, so the walk stops before
             // it and keeps nothing; the ESP row likewise stops on 50 and names nothing.
             EXPECT_EQ(p.ip6.next_header, 0);
             EXPECT_EQ(p.ip6.ext_headers, "");
         }},
        {"payload length caps the walk below the bytes", fast_parse_ipv6,
         cat({ipv6(1, 0), hop_by_hop_to_tcp}), 40, ""},
        {"one byte of extension header", fast_parse_ipv6, cat({ipv6(100, 0), hex("06")}), 40, ""},
        {"icmpv6", fast_parse_ipv6, cat({ipv6(8, 58), repeat(0, 8)}), 40, "icmpv6"},
        {"icmp over ipv6", fast_parse_ipv6, cat({ipv6(8, 1), repeat(0, 8)}), 40, "icmp"},
        {"gre", fast_parse_ipv6, cat({ipv6(4, 47), repeat(0, 4)}), 40, "gre"},
    });
}

TEST(NetworkFastParsers, ArpGreVxlanMplsTable) {
    run_table({
        {"arp request", fast_parse_arp,
         hex("0001 0800 06 04 0001 001a2b3c4d5e c0a80001 000000000000 c0a80002 | ffff"), 28, "",
         [](auto& p) {
             // Hardware length 6 and protocol length 4 make the body 28 bytes; the trailing ffff
             // stays unconsumed and nothing is named next.
             EXPECT_TRUE(p.has_arp);
             EXPECT_EQ(p.arp.hw_type, 1);
             EXPECT_EQ(p.arp.proto_type, 0x0800);
             EXPECT_EQ(p.arp.opcode, 1);
             EXPECT_EQ(p.arp.sender_mac, "00:1a:2b:3c:4d:5e");
             EXPECT_EQ(p.arp.sender_ip, "192.168.0.1");
             EXPECT_EQ(p.arp.target_mac, "00:00:00:00:00:00");
             EXPECT_EQ(p.arp.target_ip, "192.168.0.2");
         }},

        {"gre ipv4", fast_parse_gre, hex("0000 0800 45"), 4, "ipv4",
         [](auto& p) {
             // With no option bits set, the header is just the flags and protocol words; later
             // rows show 0x6558 naming ethernet, and the routing bit 0x4000 is not read, so 0x0806
             // still gives arp after 4 bytes.
             EXPECT_TRUE(p.has_gre);
             EXPECT_EQ(p.gre.flags, 0);
             EXPECT_EQ(p.gre.protocol_type, 0x0800);
             EXPECT_FALSE(p.gre.has_checksum || p.gre.has_key || p.gre.has_sequence);
         }},
        {"gre every option", fast_parse_gre, hex("b000 86dd | abcd 0000 | 11223344 | 00000007"), 16,
         "ipv6",
         [](auto& p) {
             // 0xB000 sets checksum (0x8000), key (0x2000) and sequence (0x1000). Each adds four
             // bytes, the checksum together with its reserved half, so consumed is 4 + 4 + 4 + 4 =
             // 16.
             EXPECT_EQ(p.gre.flags, 0xB000);
             EXPECT_TRUE(p.gre.has_checksum);
             EXPECT_EQ(p.gre.checksum, 0xABCD);
             EXPECT_TRUE(p.gre.has_key);
             EXPECT_EQ(p.gre.key, 0x11223344);
             EXPECT_TRUE(p.gre.has_sequence);
             EXPECT_EQ(p.gre.sequence, 7);
         }},
        {"gre key cut short", fast_parse_gre, hex("2000 0800 0000"), 4, "",
         [](auto& p) {
             // An option bit whose field is not fully present leaves its flag false, stops the
             // count before that field and names nothing.
             EXPECT_TRUE(p.has_gre);
             EXPECT_FALSE(p.gre.has_key);
         }},
        {"gre checksum cut short", fast_parse_gre, hex("8000 0800 ffff"), 4, "",
         [](auto& p) { EXPECT_FALSE(p.gre.has_checksum); }},
        {"gre sequence cut short after key", fast_parse_gre, hex("3000 0800 00000001 0000"), 8, "",
         [](auto& p) {
             // The key fits, so 4 + 4 = 8 bytes are consumed before the two-byte remnant fails the
             // sequence.
             EXPECT_TRUE(p.gre.has_key);
             EXPECT_FALSE(p.gre.has_sequence);
         }},
        {"gre routing bit not interpreted", fast_parse_gre, hex("4000 0806"), 4, "arp"},
        {"gre bridging", fast_parse_gre, hex("0000 6558"), 4, "ethernet"},
        {"gre mpls", fast_parse_gre, hex("0000 8847"), 4, "mpls"},
        {"gre mpls multicast", fast_parse_gre, hex("0000 8848"), 4, "mpls"},
        {"gre unmapped", fast_parse_gre, hex("0000 8909"), 4, ""},

        {"vxlan", fast_parse_vxlan, hex("08000000 00123400 | 001a"), 8, "ethernet",
         [](auto& p) {
             // Eight bytes: flags in the first byte and a 24-bit VNI in bytes 4 to 6, here 00 12
             // 34 = 0x1234. Ethernet is named whatever the flags hold, as the next row shows.
             EXPECT_TRUE(p.has_vxlan);
             EXPECT_EQ(p.vxlan.flags, 8);
             EXPECT_EQ(p.vxlan.vni, 0x1234);
         }},
        {"vxlan flags not checked", fast_parse_vxlan, hex("00000000 ffffff00"), 8, "ethernet",
         [](auto& p) { EXPECT_EQ(p.vxlan.vni, 0xFFFFFF); }},

        // label:20 tc:3 s:1 ttl:8
        {"mpls three entries then ipv4", fast_parse_mpls,
         hex("00001 0 40 | 00002 2 3f | 00003 f fe | 45"), 12, "ipv4",
         [](auto& p) {
             // Entries are read until one has the bottom bit set. Depth counts them, and the
             // stored fields are the last entry's: in 00003 f fe the nibble 0xf gives tc 7 and s
             // 1. The first nibble after the stack picks the next name: 4 for ipv4, 6 for ipv6,
             // while 0 or no byte names nothing.
             EXPECT_TRUE(p.has_mpls);
             EXPECT_EQ(p.mpls.stack_depth, 3);
             EXPECT_EQ(p.mpls.label, 3);
             EXPECT_EQ(p.mpls.tc, 7);
             EXPECT_TRUE(p.mpls.bottom_of_stack);
             EXPECT_EQ(p.mpls.ttl, 0xFE);
         }},
        {"mpls ipv6", fast_parse_mpls, hex("fffff 1 01 | 60"), 4, "ipv6",
         [](auto& p) {
             // Nibble 1 means tc 0 with the bottom bit set, so the stack is one entry of four
             // bytes.
             EXPECT_EQ(p.mpls.label, 0xFFFFF);
             EXPECT_EQ(p.mpls.stack_depth, 1);
         }},
        {"mpls control word", fast_parse_mpls, hex("00010 1 40 | 00000000"), 4, ""},
        {"mpls nothing after the stack", fast_parse_mpls, hex("00010 1 40"), 4, ""},
        {"mpls truncated stack", fast_parse_mpls, hex("00010 0 40 | 00011 0 40 | 00"), 8, "",
         [](auto& p) {
             // Neither entry has the bottom bit and one stray byte cannot make a third, so depth
             // is 2, 8 bytes are consumed and the label is the last full entry's 0x11.
             EXPECT_EQ(p.mpls.stack_depth, 2);
             EXPECT_EQ(p.mpls.label, 0x11);
             EXPECT_FALSE(p.mpls.bottom_of_stack);
         }},
    });
}
