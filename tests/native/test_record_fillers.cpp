/*
 * Tests the record fillers, each of which reads a FieldMap of one layer's keys through a
 * SlowFillContext and writes the matching members of a NativeParsedPacket. The run helper wraps a
 * packet and a map in a context and fails the test if the filler raises the stash flag. The suites
 * check how each FieldValue alternative converts into integer, flag, text and address members, and
 * that every listed key reaches its member. They also check that an empty map raises only the
 * filler's own presence flag, plus the special rules for IPv4 flags, IP lengths, TCP and UDP
 * extents, GRE optional fields and stacked layers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/record_fillers.hpp"

namespace {

using P = NativeParsedPacket;
using Filler = void (*)(SlowFillContext&);
using Bytes = std::vector<std::uint8_t>;

// Runs a filler over `fields` for a layer of `consumed` header bytes within
// `remaining` bytes of `data`.
void run(Filler f, P& pkt, FieldMap fields, const std::uint8_t* data = nullptr, std::uint64_t consumed = 0,
         std::uint64_t remaining = 0) {
    // The stash and its flag are locals, so nothing stashed by one run carries into the next. The
    // context only points at them and at name, and those pointers are valid only until run
    // returns.
    bool stashed = false;
    TlsStash stash;
    std::string name = "layer";
    SlowFillContext ctx{&pkt, &fields, data, consumed, remaining, &stashed, &stash, &name};
    f(ctx);
    EXPECT_FALSE(stashed);
}

struct Conversion {
    const char* label;
    FieldValue value;
    std::int64_t as_int;
    bool as_flag;
    std::string as_text;
    std::string as_addr;  // starts as "keep"
};

class ConversionRule : public testing::TestWithParam<Conversion> {};

// One value through an integer, a flag, a text and an addr member.
TEST_P(ConversionRule, EveryMemberKind) {
    const Conversion& c = GetParam();
    P pkt;
    // Members are preset to non-default values so the table shows what each alternative writes.
    // For example, text "ab" turns eth.type from 99 into 0, and the empty value turns eth.src into
    // "". By contrast, sll.addr keeps "keep" for every alternative except text and bytes.
    pkt.eth.type = 99;
    pkt.eth.src = "old";
    pkt.sll.addr = "keep";
    run(fill_ethernet, pkt, {{"ether_type", c.value}, {"src", c.value}});
    run(fill_mpls, pkt, {{"bottom_of_stack", c.value}});
    run(fill_linux_sll, pkt, {{"addr", c.value}});
    EXPECT_EQ(pkt.eth.type, c.as_int);
    EXPECT_EQ(pkt.mpls.bottom_of_stack, c.as_flag);
    EXPECT_EQ(pkt.eth.src, c.as_text);
    EXPECT_EQ(pkt.sll.addr, c.as_addr);
}

INSTANTIATE_TEST_SUITE_P(
    Alternatives, ConversionRule,
    testing::Values(Conversion{"signed", std::int64_t{-5}, -5, true, "-5", "keep"},
                    Conversion{"signed_zero", std::int64_t{0}, 0, false, "0", "keep"},
                    Conversion{"unsigned_max", std::uint64_t{18446744073709551615u}, -1, true,
                               "18446744073709551615", "keep"},
                    Conversion{"double", -2.7, -2, true, "", "keep"},
                    Conversion{"double_below_one", 0.4, 0, false, "", "keep"},
                    Conversion{"text", std::string("ab"), 0, false, "ab", "ab"},
                    Conversion{"bytes", Bytes{0x00, 0x1a, 0xff}, 0, false, "", "00:1a:ff"},
                    Conversion{"none", FieldValue{}, 0, false, "", "keep"},
                    Conversion{"int_list", std::vector<std::int64_t>{1}, 0, false, "", "keep"},
                    Conversion{"text_list", std::vector<std::string>{"x"}, 0, false, "", "keep"}),
    [](const auto& info) { return std::string(info.param.label); });

// Every key of every filler reaches its member: each key gets a distinct
// value, integers as numbers and texts as their decimal text.
struct KeyTable {
    const char* label;
    Filler filler;
    // Pointer to the presence flag that this filler must raise.
    bool P::*present;
    // Key and getter pairs. Integer keys receive numbers, and text keys receive the decimal text
    // of a number.
    std::vector<std::pair<std::string, std::function<std::int64_t(const P&)>>> ints;
    std::vector<std::pair<std::string, std::function<std::string(const P&)>>> texts;
};

class FillerKeys : public testing::TestWithParam<KeyTable> {};

TEST_P(FillerKeys, KeysReachTheirMembers) {
    const KeyTable& t = GetParam();
    // Distractor keys. A filler that took a value from "unlisted", or treated "SRC" as "src",
    // could leave a member different from its expected number.
    FieldMap fields{{"unlisted", std::int64_t{7}}, {"SRC", std::string("case matters")}};
    std::int64_t next = 100;
    // Numbers run from 100 in list order, integers first and then texts. For ethernet, ether_type
    // gets 100, src gets "101" and dst gets "102".
    for (const auto& [key, get] : t.ints) fields[key] = next++;
    for (const auto& [key, get] : t.texts) fields[key] = std::to_string(next++);
    P pkt;
    run(t.filler, pkt, fields);
    EXPECT_TRUE(pkt.*t.present);
    next = 100;
    for (const auto& [key, get] : t.ints) EXPECT_EQ(get(pkt), next++) << key;
    for (const auto& [key, get] : t.texts) EXPECT_EQ(get(pkt), std::to_string(next++)) << key;
}

// Each macro builds one key and getter pair. The expression is the member path read from the
// packet.
#define INT(key, expr) {key, [](const P& p) -> std::int64_t { return p.expr; }}
#define TEXT(key, expr) {key, [](const P& p) -> std::string { return p.expr; }}

INSTANTIATE_TEST_SUITE_P(
    Fillers, FillerKeys,
    testing::Values(
        KeyTable{"ethernet", fill_ethernet, &P::has_eth, {INT("ether_type", eth.type)},
                 {TEXT("src", eth.src), TEXT("dst", eth.dst)}},
        KeyTable{"ipv4",
                 fill_ipv4,
                 &P::has_ip,
                 {INT("version", ip.version), INT("ttl", ip.ttl), INT("protocol", ip.proto),
                  INT("total_length", ip.len), INT("identification", ip.id), INT("fragment_offset", ip.offset)},
                 {TEXT("src", ip.src), TEXT("dst", ip.dst)}},
        KeyTable{"ipv6",
                 fill_ipv6,
                 &P::has_ip6,
                 {INT("version", ip6.version), INT("next_header", ip6.next_header), INT("hop_limit", ip6.hop_limit),
                  INT("flow_label", ip6.flow_label), INT("payload_length", ip6.len)},
                 {TEXT("src", ip6.src), TEXT("dst", ip6.dst)}},
        KeyTable{"tcp",
                 fill_tcp,
                 &P::has_tcp,
                 {INT("src_port", tcp.sport), INT("dst_port", tcp.dport), INT("seq", tcp.seq),
                  INT("ack_num", tcp.ack_num), INT("flags", tcp.flags), INT("window", tcp.win),
                  INT("urgent_pointer", tcp.urgent)},
                 {}},
        KeyTable{"udp",
                 fill_udp,
                 &P::has_udp,
                 {INT("src_port", udp.sport), INT("dst_port", udp.dport), INT("length", udp.len)},
                 {}},
        KeyTable{"dns",
                 fill_dns,
                 &P::has_dns,
                 {INT("flags", dns.flags), INT("response_code", dns.response_code),
                  INT("question_count", dns.question_count), INT("answer_count", dns.answer_count),
                  INT("authority_count", dns.authority_count), INT("additional_count", dns.additional_count)},
                 {}},
        KeyTable{"arp",
                 fill_arp,
                 &P::has_arp,
                 {INT("hw_type", arp.hw_type), INT("proto_type", arp.proto_type), INT("opcode", arp.opcode)},
                 {TEXT("sender_mac", arp.sender_mac), TEXT("sender_ip", arp.sender_ip),
                  TEXT("target_mac", arp.target_mac), TEXT("target_ip", arp.target_ip)}},
        KeyTable{"icmp", fill_icmp, &P::has_icmp,
                 {INT("type", icmp.type), INT("code", icmp.code), INT("checksum", icmp.checksum)}, {}},
        KeyTable{"icmpv6", fill_icmpv6, &P::has_icmp6,
                 {INT("type", icmp6.type), INT("code", icmp6.code), INT("checksum", icmp6.checksum)}, {}},
        KeyTable{"vlan",
                 fill_vlan,
                 &P::has_vlan,
                 {INT("vlan_id", vlan.vlan_id), INT("priority", vlan.priority), INT("dei", vlan.dei),
                  INT("ether_type", vlan.ether_type)},
                 {}},
        KeyTable{"linux_sll",
                 fill_linux_sll,
                 &P::has_sll,
                 {INT("packet_type", sll.packet_type), INT("arphrd_type", sll.arphrd_type),
                  INT("protocol", sll.protocol)},
                 {TEXT("addr", sll.addr)}},
        KeyTable{"linux_sll2",
                 fill_linux_sll2,
                 &P::has_sll2,
                 {INT("protocol_type", sll2.protocol_type), INT("interface_index", sll2.interface_index),
                  INT("arphrd_type", sll2.arphrd_type), INT("packet_type", sll2.packet_type)},
                 {TEXT("addr", sll2.addr)}},
        KeyTable{"gre",
                 fill_gre,
                 &P::has_gre,
                 {INT("flags", gre.flags), INT("protocol_type", gre.protocol_type), INT("checksum", gre.checksum),
                  INT("key", gre.key), INT("sequence", gre.sequence)},
                 {}},
        KeyTable{"vxlan", fill_vxlan, &P::has_vxlan, {INT("flags", vxlan.flags), INT("vni", vxlan.vni)}, {}},
        KeyTable{"mpls",
                 fill_mpls,
                 &P::has_mpls,
                 {INT("label", mpls.label), INT("tc", mpls.tc), INT("ttl", mpls.ttl),
                  INT("stack_depth", mpls.stack_depth)},
                 {}},
        KeyTable{"quic",
                 fill_quic,
                 &P::has_quic,
                 {INT("version", quic.version), INT("packet_type", quic.packet_type), INT("dcid_len", quic.dcid_len),
                  INT("scid_len", quic.scid_len), INT("token_len", quic.token_len)},
                 {TEXT("dcid", quic.dcid), TEXT("scid", quic.scid), TEXT("token", quic.token),
                  TEXT("sni", quic.sni), TEXT("version_str", quic.version_str),
                  TEXT("packet_type_str", quic.packet_type_str)}}),
    [](const auto& info) { return std::string(info.param.label); });

#undef INT
#undef TEXT

TEST(RecordFillers, EmptyMapRaisesThePresenceFlagOnly) {
    const std::pair<Filler, bool P::*> all[] = {
        {fill_ethernet, &P::has_eth},     {fill_ipv4, &P::has_ip},         {fill_ipv6, &P::has_ip6},
        {fill_tcp, &P::has_tcp},          {fill_udp, &P::has_udp},         {fill_dns, &P::has_dns},
        {fill_arp, &P::has_arp},          {fill_icmp, &P::has_icmp},       {fill_icmpv6, &P::has_icmp6},
        {fill_vlan, &P::has_vlan},        {fill_linux_sll, &P::has_sll},   {fill_linux_sll2, &P::has_sll2},
        {fill_gre, &P::has_gre},          {fill_vxlan, &P::has_vxlan},     {fill_mpls, &P::has_mpls},
        {fill_quic, &P::has_quic},
    };
    for (const auto& [filler, present] : all) {
        P pkt;
        run(filler, pkt, {});
        EXPECT_TRUE(pkt.*present);
        int raised = 0;
        // Each presence flag adds 0 or 1, so a total of 1 means that the filler's own flag is the
        // only one raised.
        for (const auto& [other_filler, other] : all) raised += pkt.*other;
        EXPECT_EQ(raised, 1);
        EXPECT_FALSE(pkt.gre.has_key || pkt.gre.has_checksum || pkt.gre.has_sequence);
        EXPECT_EQ(pkt.ip.flags, 0);
        EXPECT_TRUE(pkt.quic.is_long_header);  // absent keys keep the defaults
        EXPECT_EQ(pkt.ip.version, 4);
    }
}

struct Ipv4Flags {
    std::vector<std::pair<std::string, std::int64_t>> keys;
    std::int64_t expected;
};

TEST(RecordFillers, Ipv4FlagsComeOnlyFromThisHeader) {
    // Expected flags: df gives 2 and mf gives 1. A non-zero mf such as 5 counts as set, giving 3.
    // With neither key, the preset 3 becomes 0.
    const Ipv4Flags cases[] = {
        {{{"df", 1}, {"mf", 0}}, 2},
        {{{"df", 0}, {"mf", 1}}, 1},
        {{{"df", 1}, {"mf", 5}}, 3},
        {{}, 0},  // an outer header's bits are cleared
    };
    for (const auto& c : cases) {
        P pkt;
        pkt.ip.flags = 3;
        FieldMap fields;
        for (const auto& [k, v] : c.keys) fields[k] = v;
        run(fill_ipv4, pkt, fields);
        EXPECT_EQ(pkt.ip.flags, c.expected);
    }
}

TEST(RecordFillers, IpLengthsSetThePacketsIpLen) {
    P v4;
    run(fill_ipv4, v4, {{"total_length", std::int64_t{60}}});
    EXPECT_EQ(v4.ip.len, 60);
    // ip_len comes from total_length as written.
    EXPECT_EQ(v4.ip_len, 60);
    P v6;
    run(fill_ipv6, v6, {{"payload_length", std::int64_t{20}}});
    EXPECT_EQ(v6.ip6.len, 20);
    // IPv6 ip_len is the payload length plus the 40-byte fixed header: 20 + 40 = 60.
    EXPECT_EQ(v6.ip_len, 60);
    P absent;
    absent.ip_len = 77;
    run(fill_ipv6, absent, {});
    // Without payload_length, ip_len keeps its earlier value.
    EXPECT_EQ(absent.ip_len, 77);
}

struct TcpExtent {
    const char* label;
    FieldMap fields;
    std::uint64_t consumed, remaining;
    std::int64_t app_len, trans_len;
};

class TcpAfterPass : public testing::TestWithParam<TcpExtent> {};

TEST_P(TcpAfterPass, LengthsAndPayload) {
    const TcpExtent& c = GetParam();
    // Each byte equals its offset, so the expected payload is identified by where it starts.
    std::vector<std::uint8_t> data(200);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    P pkt;
    // Preset so that a run yielding no payload can be seen to keep the earlier payload.
    pkt.payload = "earlier";
    run(fill_tcp, pkt, c.fields, data.data(), c.consumed, c.remaining);
    EXPECT_EQ(pkt.app_len, c.app_len);
    EXPECT_EQ(pkt.trans_len, c.trans_len);
    if (c.app_len > 0)
        EXPECT_EQ(pkt.payload, std::string(reinterpret_cast<const char*>(data.data() + c.consumed),
                                           static_cast<std::size_t>(c.app_len)));
    else
        EXPECT_EQ(pkt.payload, "earlier");
}

INSTANTIATE_TEST_SUITE_P(
    Extents, TcpAfterPass,
    testing::Values(TcpExtent{"default_header_length", {}, 32, 132, 100, 120},
                    TcpExtent{"header_length_key", {{"header_length", std::int64_t{32}}}, 32, 132, 100, 132},
                    TcpExtent{"header_length_double", {{"header_length", 24.9}}, 24, 30, 6, 30},
                    TcpExtent{"no_payload", {{"header_length", std::int64_t{20}}}, 20, 20, 0, 20},
                    TcpExtent{"cap_below_header", {{"header_length", std::int64_t{40}}}, 40, 30, 0, 40}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RecordFillers, UdpAppLenFromExtentTransLenFromLengthKey) {
    P pkt;
    pkt.trans_len = 5;
    run(fill_udp, pkt, {}, nullptr, 8, 50);
    // app_len is remaining minus consumed: 50 - 8 = 42. With no length key, trans_len keeps 5.
    EXPECT_EQ(pkt.app_len, 42);
    EXPECT_EQ(pkt.trans_len, 5);
    // Remaining 4 is below consumed 8, so app_len is 0. The length key alone sets both trans_len
    // and udp.len.
    run(fill_udp, pkt, {{"length", std::int64_t{300}}}, nullptr, 8, 4);
    EXPECT_EQ(pkt.app_len, 0);
    EXPECT_EQ(pkt.trans_len, 300);
    EXPECT_EQ(pkt.udp.len, 300);
}

TEST(RecordFillers, GreOptionalFieldsFlagPresenceWhateverTheValue) {
    P pkt;
    // A present key raises its has_ flag even when its value is 0.
    run(fill_gre, pkt, {{"key", std::int64_t{0}}});
    EXPECT_TRUE(pkt.gre.has_key);
    EXPECT_EQ(pkt.gre.key, 0);
    EXPECT_FALSE(pkt.gre.has_checksum);
    EXPECT_FALSE(pkt.gre.has_sequence);
    // The text "x" still raises has_checksum, while the checksum member becomes 0.
    run(fill_gre, pkt, {{"checksum", std::string("x")}, {"sequence", std::int64_t{9}}});
    EXPECT_TRUE(pkt.gre.has_key);  // kept from the earlier layer
    EXPECT_TRUE(pkt.gre.has_checksum);
    EXPECT_EQ(pkt.gre.checksum, 0);
    EXPECT_TRUE(pkt.gre.has_sequence);
    EXPECT_EQ(pkt.gre.sequence, 9);
}

TEST(RecordFillers, LaterLayerOverwritesOnlyTheMembersItWrites) {
    P pkt;
    run(fill_vlan, pkt, {{"vlan_id", std::int64_t{10}}, {"priority", std::int64_t{3}}});
    // The second layer's map has no priority key, so priority keeps 3 from the first call.
    run(fill_vlan, pkt, {{"vlan_id", std::int64_t{20}}});
    EXPECT_EQ(pkt.vlan.vlan_id, 20);
    EXPECT_EQ(pkt.vlan.priority, 3);
}

}  // namespace
