/*
 * Copies the field maps of generically decoded layers into the packet's typed records. Each
 * protocol has a table of key rules. fill_keys walks the layer's map once and, for each entry,
 * runs the setter of the first rule with the same key, which writes through member pointers into
 * one record. fill_record sets the record's presence flag before filling. TCP and UDP also derive
 * lengths from the bytes after the header. register_record_fillers binds each filler to its
 * protocol name in the engine's filler table, and the engine looks fillers up there by layer name.
 */
#include "engine/record_fillers.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/address_text.hpp"
#include "engine/tls_records.hpp"

namespace {

using P = NativeParsedPacket;

// Where a key's value goes. The TCP header length feeds the after-pass only;
// no record member holds it.
struct FillTarget {
    // The packet being filled; each setter writes one of its records.
    P& pkt;
    // The default of 20 stands when the layer has no header_length key, so trans_len then counts a
    // 20-byte header.
    std::int64_t tcp_header_length = 20;
};

using Setter = void (*)(FillTarget&, FieldValue&);
// Keys are compared exactly, and the first matching rule in a table wins.
struct KeyRule {
    std::string_view key;
    Setter set;
};

// One pass over the layer's entries; unknown keys are ignored.
template <std::size_t N>
void fill_keys(FillTarget& t, FieldMap& fields, const KeyRule (&rules)[N]) {
    // The cost is map entries times rules. A map key with no rule is ignored, and a rule whose key
    // is absent leaves its member as it was.
    for (auto& [key, value] : fields)
        for (const KeyRule& r : rules)
            if (key == r.key) {
                // Setters get the value as non-const; set_addr moves a text value out of it,
                // leaving the map entry moved-from after the fill.
                r.set(t, value);
                break;
            }
}

// Record points to a member record of the packet, and Member to a field of that record. As
// template arguments they turn each rule into a plain function pointer that fits in a constexpr
// table.
template <auto Record, auto Member>
void set_int(FillTarget& t, FieldValue& v) {
    (t.pkt.*Record).*Member = field_as_i64(v);
}
// Any nonzero value, negatives included, sets true.
template <auto Record, auto Member>
void set_flag(FillTarget& t, FieldValue& v) {
    (t.pkt.*Record).*Member = field_as_i64(v) != 0;
}
template <auto Record, auto Member>
void set_text(FillTarget& t, FieldValue& v) {
    (t.pkt.*Record).*Member = take_field_text(v);
}
// Cooked-capture addresses: a text is taken as it is, bytes are spelled as
// hex pairs; any other kind leaves the member alone.
template <auto Record, auto Member>
void set_addr(FillTarget& t, FieldValue& v) {
    // A text value is moved, not copied, into the member.
    if (auto* s = std::get_if<std::string>(&v))
        (t.pkt.*Record).*Member = std::move(*s);
    else if (auto* b = std::get_if<std::vector<std::uint8_t>>(&v))
        assign_hex_colon((t.pkt.*Record).*Member, b->data(), b->size());
}

// The key's presence, whatever its value, sets the optional field's flag.
template <auto Member, auto Present>
void set_gre_optional(FillTarget& t, FieldValue& v) {
    // The flag is only ever set here; an absent key leaves both the value and its flag untouched.
    t.pkt.gre.*Member = field_as_i64(v);
    t.pkt.gre.*Present = true;
}

// Unsigned arithmetic: a hostile length field must not overflow.
std::int64_t wrapping_add(std::int64_t a, std::uint64_t b) {
    // The sum is taken modulo 2^64 and converted back. For example, a = INT64_MAX and b = 1 gives
    // INT64_MIN rather than a signed overflow.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + b);
}

// A remaining below consumed gives 0 rather than a wrapped huge count. For example, remaining 50
// and consumed 20 give 30.
std::uint64_t bytes_after_header(const SlowFillContext& ctx) {
    return ctx.remaining >= ctx.consumed ? ctx.remaining - ctx.consumed : 0;
}

template <std::size_t N>
void fill_record(SlowFillContext& ctx, bool P::*present, const KeyRule (&rules)[N]) {
    // The flag is set before any key is read, so an empty map still marks the record present with
    // its members unchanged.
    ctx.packet->*present = true;
    FillTarget t{*ctx.packet};
    fill_keys(t, *ctx.fields, rules);
}

using Eth = NativeEthernetInfo;
using Ip = NativeIPInfo;
using Ip6 = NativeIP6Info;
using Tcp = NativeTCPInfo;
using Udp = NativeUDPInfo;
using Dns = NativeDNSInfo;
using Arp = NativeARPInfo;
using Vlan = NativeVLANInfo;
using Sll = NativeSLLInfo;
using Sll2 = NativeSLL2Info;
using Gre = NativeGREInfo;
using Vxlan = NativeVXLANInfo;
using Mpls = NativeMPLSInfo;
using Quic = NativeQUICInfo;

constexpr KeyRule kEthernet[] = {
    {"src", set_text<&P::eth, &Eth::src>},
    {"dst", set_text<&P::eth, &Eth::dst>},
    {"ether_type", set_int<&P::eth, &Eth::type>},
};

// total_length writes both the record's len and the packet-wide ip_len. df and mf only OR in bits
// 2 and 1, so a zero value clears nothing; this is why fill_ipv4 zeroes the flags before the pass.
constexpr KeyRule kIpv4[] = {
    {"src", set_text<&P::ip, &Ip::src>},
    {"dst", set_text<&P::ip, &Ip::dst>},
    {"version", set_int<&P::ip, &Ip::version>},
    {"ttl", set_int<&P::ip, &Ip::ttl>},
    {"protocol", set_int<&P::ip, &Ip::proto>},
    {"total_length", [](FillTarget& t, FieldValue& v) { t.pkt.ip.len = t.pkt.ip_len = field_as_i64(v); }},
    {"identification", set_int<&P::ip, &Ip::id>},
    {"fragment_offset", set_int<&P::ip, &Ip::offset>},
    {"df", [](FillTarget& t, FieldValue& v) { if (field_as_i64(v) != 0) t.pkt.ip.flags |= 2; }},
    {"mf", [](FillTarget& t, FieldValue& v) { if (field_as_i64(v) != 0) t.pkt.ip.flags |= 1; }},
};

// payload_length excludes the fixed header, so the setter adds 40: a payload_length of 1460 gives
// an ip_len of 1500.
constexpr KeyRule kIpv6[] = {
    {"src", set_text<&P::ip6, &Ip6::src>},
    {"dst", set_text<&P::ip6, &Ip6::dst>},
    {"version", set_int<&P::ip6, &Ip6::version>},
    {"next_header", set_int<&P::ip6, &Ip6::next_header>},
    {"hop_limit", set_int<&P::ip6, &Ip6::hop_limit>},
    {"flow_label", set_int<&P::ip6, &Ip6::flow_label>},
    // ip_len counts the 40-byte fixed header, as the IPv4 total length does.
    {"payload_length",
     [](FillTarget& t, FieldValue& v) {
         t.pkt.ip6.len = field_as_i64(v);
         t.pkt.ip_len = wrapping_add(t.pkt.ip6.len, 40);
     }},
};

// header_length goes into FillTarget, not the record; fill_tcp reads it after the pass to compute
// trans_len.
constexpr KeyRule kTcp[] = {
    {"src_port", set_int<&P::tcp, &Tcp::sport>},
    {"dst_port", set_int<&P::tcp, &Tcp::dport>},
    {"seq", set_int<&P::tcp, &Tcp::seq>},
    {"ack_num", set_int<&P::tcp, &Tcp::ack_num>},
    {"flags", set_int<&P::tcp, &Tcp::flags>},
    {"window", set_int<&P::tcp, &Tcp::win>},
    {"urgent_pointer", set_int<&P::tcp, &Tcp::urgent>},
    {"header_length", [](FillTarget& t, FieldValue& v) { t.tcp_header_length = field_as_i64(v); }},
};

// length writes both udp.len and the packet-wide trans_len; fill_udp sets no other trans_len.
constexpr KeyRule kUdp[] = {
    {"src_port", set_int<&P::udp, &Udp::sport>},
    {"dst_port", set_int<&P::udp, &Udp::dport>},
    {"length", [](FillTarget& t, FieldValue& v) { t.pkt.udp.len = t.pkt.trans_len = field_as_i64(v); }},
};

constexpr KeyRule kDns[] = {
    {"flags", set_int<&P::dns, &Dns::flags>},
    {"response_code", set_int<&P::dns, &Dns::response_code>},
    {"question_count", set_int<&P::dns, &Dns::question_count>},
    {"answer_count", set_int<&P::dns, &Dns::answer_count>},
    {"authority_count", set_int<&P::dns, &Dns::authority_count>},
    {"additional_count", set_int<&P::dns, &Dns::additional_count>},
};

// Hardware and protocol addresses are taken through set_text.
constexpr KeyRule kArp[] = {
    {"hw_type", set_int<&P::arp, &Arp::hw_type>},
    {"proto_type", set_int<&P::arp, &Arp::proto_type>},
    {"opcode", set_int<&P::arp, &Arp::opcode>},
    {"sender_mac", set_text<&P::arp, &Arp::sender_mac>},
    {"sender_ip", set_text<&P::arp, &Arp::sender_ip>},
    {"target_mac", set_text<&P::arp, &Arp::target_mac>},
    {"target_ip", set_text<&P::arp, &Arp::target_ip>},
};

constexpr KeyRule kIcmp[] = {
    {"type", set_int<&P::icmp, &NativeICMPInfo::type>},
    {"code", set_int<&P::icmp, &NativeICMPInfo::code>},
    {"checksum", set_int<&P::icmp, &NativeICMPInfo::checksum>},
};

constexpr KeyRule kIcmpv6[] = {
    {"type", set_int<&P::icmp6, &NativeICMP6Info::type>},
    {"code", set_int<&P::icmp6, &NativeICMP6Info::code>},
    {"checksum", set_int<&P::icmp6, &NativeICMP6Info::checksum>},
};

constexpr KeyRule kVlan[] = {
    {"vlan_id", set_int<&P::vlan, &Vlan::vlan_id>},
    {"priority", set_int<&P::vlan, &Vlan::priority>},
    {"dei", set_int<&P::vlan, &Vlan::dei>},
    {"ether_type", set_int<&P::vlan, &Vlan::ether_type>},
};

// The address goes through set_addr: text is kept as is, and raw bytes become colon-separated hex.
constexpr KeyRule kLinuxSll[] = {
    {"packet_type", set_int<&P::sll, &Sll::packet_type>},
    {"arphrd_type", set_int<&P::sll, &Sll::arphrd_type>},
    {"protocol", set_int<&P::sll, &Sll::protocol>},
    {"addr", set_addr<&P::sll, &Sll::addr>},
};

constexpr KeyRule kLinuxSll2[] = {
    {"protocol_type", set_int<&P::sll2, &Sll2::protocol_type>},
    {"interface_index", set_int<&P::sll2, &Sll2::interface_index>},
    {"arphrd_type", set_int<&P::sll2, &Sll2::arphrd_type>},
    {"packet_type", set_int<&P::sll2, &Sll2::packet_type>},
    {"addr", set_addr<&P::sll2, &Sll2::addr>},
};

// checksum, key and sequence set their has_ flags only when the key is present in the map.
constexpr KeyRule kGre[] = {
    {"flags", set_int<&P::gre, &Gre::flags>},
    {"protocol_type", set_int<&P::gre, &Gre::protocol_type>},
    {"checksum", set_gre_optional<&Gre::checksum, &Gre::has_checksum>},
    {"key", set_gre_optional<&Gre::key, &Gre::has_key>},
    {"sequence", set_gre_optional<&Gre::sequence, &Gre::has_sequence>},
};

constexpr KeyRule kVxlan[] = {
    {"flags", set_int<&P::vxlan, &Vxlan::flags>},
    {"vni", set_int<&P::vxlan, &Vxlan::vni>},
};

// bottom_of_stack goes through set_flag, so any nonzero value is true.
constexpr KeyRule kMpls[] = {
    {"label", set_int<&P::mpls, &Mpls::label>},
    {"tc", set_int<&P::mpls, &Mpls::tc>},
    {"ttl", set_int<&P::mpls, &Mpls::ttl>},
    {"stack_depth", set_int<&P::mpls, &Mpls::stack_depth>},
    {"bottom_of_stack", set_flag<&P::mpls, &Mpls::bottom_of_stack>},
};

// Keys for a QUIC layer decoded from its definition; the built-in QUIC fast parser writes the same
// record directly.
constexpr KeyRule kQuic[] = {
    {"version", set_int<&P::quic, &Quic::version>},
    {"packet_type", set_int<&P::quic, &Quic::packet_type>},
    {"dcid_len", set_int<&P::quic, &Quic::dcid_len>},
    {"scid_len", set_int<&P::quic, &Quic::scid_len>},
    {"token_len", set_int<&P::quic, &Quic::token_len>},
    {"is_long_header", set_flag<&P::quic, &Quic::is_long_header>},
    {"spin_bit", set_flag<&P::quic, &Quic::spin_bit>},
    {"dcid", set_text<&P::quic, &Quic::dcid>},
    {"scid", set_text<&P::quic, &Quic::scid>},
    {"token", set_text<&P::quic, &Quic::token>},
    {"sni", set_text<&P::quic, &Quic::sni>},
    {"version_str", set_text<&P::quic, &Quic::version_str>},
    {"packet_type_str", set_text<&P::quic, &Quic::packet_type_str>},
};

}  // namespace

void fill_ethernet(SlowFillContext& ctx) { fill_record(ctx, &P::has_eth, kEthernet); }

void fill_ipv4(SlowFillContext& ctx) {
    // Flags come only from this header's df and mf, never from an outer one.
    ctx.packet->ip.flags = 0;
    fill_record(ctx, &P::has_ip, kIpv4);
}

void fill_ipv6(SlowFillContext& ctx) { fill_record(ctx, &P::has_ip6, kIpv6); }

void fill_tcp(SlowFillContext& ctx) {
    P& pkt = *ctx.packet;
    pkt.has_tcp = true;
    FillTarget t{pkt};
    fill_keys(t, *ctx.fields, kTcp);
    const std::uint64_t payload = bytes_after_header(ctx);
    // trans_len is the header length plus the bytes after the header, overwriting any value a UDP
    // layer set earlier. For example, remaining 100, consumed 32 and header_length 32 give
    // trans_len 100 and app_len 68.
    pkt.trans_len = wrapping_add(t.tcp_header_length, payload);
    pkt.app_len = static_cast<std::int64_t>(payload);
    // The payload starts right after the header, at ctx.data + consumed, and is copied only when
    // non-empty.
    if (payload > 0) pkt.payload.assign(reinterpret_cast<const char*>(ctx.data + ctx.consumed), payload);
}

void fill_udp(SlowFillContext& ctx) {
    fill_record(ctx, &P::has_udp, kUdp);
    // app_len counts every byte after the header and ignores the UDP length field.
    ctx.packet->app_len = static_cast<std::int64_t>(bytes_after_header(ctx));
}

void fill_dns(SlowFillContext& ctx) { fill_record(ctx, &P::has_dns, kDns); }
void fill_arp(SlowFillContext& ctx) { fill_record(ctx, &P::has_arp, kArp); }
void fill_icmp(SlowFillContext& ctx) { fill_record(ctx, &P::has_icmp, kIcmp); }
void fill_icmpv6(SlowFillContext& ctx) { fill_record(ctx, &P::has_icmp6, kIcmpv6); }
void fill_vlan(SlowFillContext& ctx) { fill_record(ctx, &P::has_vlan, kVlan); }
void fill_linux_sll(SlowFillContext& ctx) { fill_record(ctx, &P::has_sll, kLinuxSll); }
void fill_linux_sll2(SlowFillContext& ctx) { fill_record(ctx, &P::has_sll2, kLinuxSll2); }
void fill_gre(SlowFillContext& ctx) { fill_record(ctx, &P::has_gre, kGre); }
void fill_vxlan(SlowFillContext& ctx) { fill_record(ctx, &P::has_vxlan, kVxlan); }
void fill_mpls(SlowFillContext& ctx) { fill_record(ctx, &P::has_mpls, kMpls); }
void fill_quic(SlowFillContext& ctx) { fill_record(ctx, &P::has_quic, kQuic); }

// Called by the engine's constructor after the fast parsers are registered. Each filler is keyed
// by the protocol name the walk resolves.
void register_record_fillers(ProtocolEngine& engine) {
    auto& table = engine.slow_fillers;
    table.emplace("ethernet", fill_ethernet);
    table.emplace("ipv4", fill_ipv4);
    table.emplace("ipv6", fill_ipv6);
    table.emplace("tcp", fill_tcp);
    table.emplace("udp", fill_udp);
    table.emplace("dns", fill_dns);
    table.emplace("arp", fill_arp);
    table.emplace("icmp", fill_icmp);
    table.emplace("icmpv6", fill_icmpv6);
    table.emplace("vlan", fill_vlan);
    table.emplace("linux_sll", fill_linux_sll);
    table.emplace("linux_sll2", fill_linux_sll2);
    table.emplace("gre", fill_gre);
    table.emplace("vxlan", fill_vxlan);
    table.emplace("mpls", fill_mpls);
    table.emplace("tls_stream", fill_tls_stream);
    // The five TLS layers share one callable: each parks its map for the
    // builder that runs after the walk.
    for (const char* name : {"tls_record", "tls_handshake", "tls_client_hello", "tls_server_hello", "tls_certificate"})
        table.emplace(name, stash_tls_layer);
    // QUIC layers decoded from a definition are filled here.
    table.emplace("quic", fill_quic);
}
