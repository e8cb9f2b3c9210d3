#include "engine/packet_reset.hpp"

#include <concepts>
#include <tuple>
#include <type_traits>

namespace {

// Each record's members, in declaration order, as a tuple of references.
// The structured binding names every member: a member added to or removed
// from a record stops this from compiling until its list is brought up to
// date, so no member can be left out of the reset.
#define RECORD_MEMBERS(Record, ...)                               \
    template <class R>                                            \
        requires std::same_as<std::remove_const_t<R>, Record>     \
    auto members(R& r) {                                          \
        auto& [__VA_ARGS__] = r;                                  \
        return std::tie(__VA_ARGS__);                             \
    }

RECORD_MEMBERS(NativeEthernetInfo, src, dst, type)
RECORD_MEMBERS(NativeIPInfo, version, src, dst, proto, ttl, len, id, flags, offset, options)
RECORD_MEMBERS(NativeIP6Info, version, src, dst, next_header, hop_limit, flow_label, len, ext_headers)
RECORD_MEMBERS(NativeTCPInfo, sport, dport, seq, ack_num, flags, win, urgent, options)
RECORD_MEMBERS(NativeUDPInfo, sport, dport, len)
RECORD_MEMBERS(NativeTLSInfo, version, content_type, handshake_type, sni, cipher_suites, cipher_suite,
               record_length, alpn, signature_algorithms, supported_groups, handshake_types, certificates)
RECORD_MEMBERS(NativeDNSInfo, queries, response_code, question_count, answer_count, authority_count,
               additional_count, flags)
RECORD_MEMBERS(NativeARPInfo, hw_type, proto_type, opcode, sender_mac, sender_ip, target_mac, target_ip)
RECORD_MEMBERS(NativeICMPInfo, type, code, checksum, rest_data)
RECORD_MEMBERS(NativeICMP6Info, type, code, checksum, rest_data)
RECORD_MEMBERS(NativeVLANInfo, vlan_id, priority, dei, ether_type)
RECORD_MEMBERS(NativeSLLInfo, packet_type, arphrd_type, addr, protocol)
RECORD_MEMBERS(NativeSLL2Info, protocol_type, interface_index, arphrd_type, packet_type, addr)
RECORD_MEMBERS(NativeGREInfo, flags, protocol_type, checksum, key, sequence, has_checksum, has_key, has_sequence)
RECORD_MEMBERS(NativeVXLANInfo, flags, vni)
RECORD_MEMBERS(NativeMPLSInfo, label, tc, ttl, stack_depth, bottom_of_stack)
RECORD_MEMBERS(NativeDHCPInfo, op, htype, xid, ciaddr, yiaddr, siaddr, giaddr, chaddr, options_raw)
RECORD_MEMBERS(NativeDHCPv6Info, msg_type, transaction_id, options_raw)
RECORD_MEMBERS(NativeQUICInfo, is_long_header, packet_type, version, dcid, scid, dcid_len, scid_len, token,
               token_len, spin_bit, sni, alpn, cipher_suites, version_str, packet_type_str, crypto_fragments)
RECORD_MEMBERS(NativeParsedPacket, timestamp, raw_data, link_layer_type, caplen, wirelen, ip_len, trans_len,
               app_len, eth, ip, ip6, tcp, udp, tls, dns, arp, icmp, icmp6, vlan, sll, sll2, gre, vxlan, mpls,
               dhcp, dhcpv6, quic, has_eth, has_ip, has_ip6, has_tcp, has_udp, has_tls, has_dns, has_arp,
               has_icmp, has_icmp6, has_vlan, has_sll, has_sll2, has_gre, has_vxlan, has_mpls, has_dhcp,
               has_dhcpv6, has_quic, is_client_to_server, packet_index, flow_index, payload, raw_frame,
               tls_bytes_consumed, extra_layers)

#undef RECORD_MEMBERS

template <class T>
concept Record = requires(T& t) { members(t); };

template <class T>
concept Container = requires(T& t) {
    t.clear();
    t.empty();
};

template <Record R>
void reset_record(R& r, const R& defaults);

template <class T>
[[gnu::noinline, gnu::cold]] void assign_default(T& m, const T& defaults) {
    m = defaults;
}

// `defaults` is the member of a default-constructed record.
template <class T>
void reset_member(T& m, const T& defaults) {
    if constexpr (Record<T>) {
        reset_record(m, defaults);
    } else if constexpr (Container<T>) {
        // clear() keeps the capacity. Every default of this kind is empty; one
        // with contents would still be restored, off the common path.
        m.clear();
        if (!defaults.empty()) [[unlikely]] assign_default(m, defaults);
    } else {
        static_assert(std::is_arithmetic_v<T>, "a record member of a kind the reset does not know");
        m = defaults;
    }
}

template <Record R>
void reset_record(R& r, const R& defaults) {
    std::apply(
        [&](auto&... m) {
            std::apply([&](const auto&... d) { (reset_member(m, d), ...); }, members(defaults));
        },
        members(r));
}

// A member of the packet itself: a layer record only when the mask names it.
template <class T>
void reset_packet_member(T& m, const T& defaults, std::uint64_t layers) {
    constexpr int bit = layer_bit<T>();
    if constexpr (bit >= 0) {
        if (layers >> bit & 1) reset_record(m, kDefaultLayer<T>);
    } else {
        reset_member(m, defaults);
    }
}

}  // namespace

void reset_packet(NativeParsedPacket& pkt, std::uint64_t layers) {
    static const NativeParsedPacket kDefaults{};
    std::apply(
        [&](auto&... m) {
            std::apply([&](const auto&... d) { (reset_packet_member(m, d, layers), ...); }, members(kDefaults));
        },
        members(pkt));
}
