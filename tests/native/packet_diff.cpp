/*
 * Compares two packet records member by member and returns the dotted path of each member that
 * differs, in the order the checks run. Most members go through the EQ macro, which turns the
 * member expression into both the path text and the two values handed to Diff::eq. CRYPTO
 * fragments are compared by offset and data only. Extra layers are compared by name over the names
 * found in either record.
 */
#include "packet_diff.hpp"

#include <algorithm>
#include <set>

namespace {

using P = NativeParsedPacket;

// Holds references to both records, so a Diff must not outlive the call that builds it; out
// gathers the paths in the order they are checked.
struct Diff {
    const P& a;
    const P& b;
    std::vector<std::string> out;

    // Both values are the same member of the same type, so T is deduced consistently.
    template <class T>
    void eq(const char* path, const T& x, const T& y) {
        // Only operator== is used, negated, so a member type needs equality and nothing else.
        if (!(x == y)) out.emplace_back(path);
    }
};

// The four-iterator std::equal also fails on a length difference; any fragment member other than
// offset and data is ignored.
bool same_fragments(const std::vector<CryptoFragment>& x, const std::vector<CryptoFragment>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const CryptoFragment& f, const CryptoFragment& g) {
        return f.offset == g.offset && f.data == g.data;
    });
}

}  // namespace

// For EQ(ip6.next_header), #member gives the path text "ip6.next_header" and the values read are
// d.a.ip6.next_header and d.b.ip6.next_header.
#define EQ(member) d.eq(#member, d.a.member, d.b.member)

std::vector<std::string> differences(const P& a, const P& b) {
    Diff d{a, b, {}};
    EQ(timestamp); EQ(raw_data); EQ(link_layer_type); EQ(caplen); EQ(wirelen);
    EQ(ip_len); EQ(trans_len); EQ(app_len);
    EQ(has_eth); EQ(eth.src); EQ(eth.dst); EQ(eth.type);
    EQ(has_ip); EQ(ip.version); EQ(ip.src); EQ(ip.dst); EQ(ip.proto); EQ(ip.ttl); EQ(ip.len); EQ(ip.id);
    EQ(ip.flags); EQ(ip.offset); EQ(ip.options);
    EQ(has_ip6); EQ(ip6.version); EQ(ip6.src); EQ(ip6.dst); EQ(ip6.next_header); EQ(ip6.hop_limit);
    EQ(ip6.flow_label); EQ(ip6.len); EQ(ip6.ext_headers);
    EQ(has_tcp); EQ(tcp.sport); EQ(tcp.dport); EQ(tcp.seq); EQ(tcp.ack_num); EQ(tcp.flags); EQ(tcp.win);
    EQ(tcp.urgent); EQ(tcp.options);
    EQ(has_udp); EQ(udp.sport); EQ(udp.dport); EQ(udp.len);
    EQ(has_tls); EQ(tls.version); EQ(tls.content_type); EQ(tls.handshake_type); EQ(tls.sni);
    EQ(tls.cipher_suites); EQ(tls.cipher_suite); EQ(tls.record_length); EQ(tls.alpn);
    EQ(tls.signature_algorithms); EQ(tls.supported_groups); EQ(tls.handshake_types); EQ(tls.certificates);
    EQ(has_dns); EQ(dns.queries); EQ(dns.response_code); EQ(dns.question_count); EQ(dns.answer_count);
    EQ(dns.authority_count); EQ(dns.additional_count); EQ(dns.flags);
    EQ(has_arp); EQ(arp.hw_type); EQ(arp.proto_type); EQ(arp.opcode); EQ(arp.sender_mac); EQ(arp.sender_ip);
    EQ(arp.target_mac); EQ(arp.target_ip);
    EQ(has_icmp); EQ(icmp.type); EQ(icmp.code); EQ(icmp.checksum); EQ(icmp.rest_data);
    EQ(has_icmp6); EQ(icmp6.type); EQ(icmp6.code); EQ(icmp6.checksum); EQ(icmp6.rest_data);
    EQ(has_vlan); EQ(vlan.vlan_id); EQ(vlan.priority); EQ(vlan.dei); EQ(vlan.ether_type);
    EQ(has_sll); EQ(sll.packet_type); EQ(sll.arphrd_type); EQ(sll.addr); EQ(sll.protocol);
    EQ(has_sll2); EQ(sll2.protocol_type); EQ(sll2.interface_index); EQ(sll2.arphrd_type); EQ(sll2.packet_type);
    EQ(sll2.addr);
    EQ(has_gre); EQ(gre.flags); EQ(gre.protocol_type); EQ(gre.checksum); EQ(gre.key); EQ(gre.sequence);
    EQ(gre.has_checksum); EQ(gre.has_key); EQ(gre.has_sequence);
    EQ(has_vxlan); EQ(vxlan.flags); EQ(vxlan.vni);
    EQ(has_mpls); EQ(mpls.label); EQ(mpls.tc); EQ(mpls.ttl); EQ(mpls.stack_depth); EQ(mpls.bottom_of_stack);
    EQ(has_dhcp); EQ(dhcp.op); EQ(dhcp.htype); EQ(dhcp.xid); EQ(dhcp.ciaddr); EQ(dhcp.yiaddr); EQ(dhcp.siaddr);
    EQ(dhcp.giaddr); EQ(dhcp.chaddr); EQ(dhcp.options_raw);
    EQ(has_dhcpv6); EQ(dhcpv6.msg_type); EQ(dhcpv6.transaction_id); EQ(dhcpv6.options_raw);
    EQ(has_quic); EQ(quic.is_long_header); EQ(quic.packet_type); EQ(quic.version); EQ(quic.dcid); EQ(quic.scid);
    EQ(quic.dcid_len); EQ(quic.scid_len); EQ(quic.token); EQ(quic.token_len); EQ(quic.spin_bit); EQ(quic.sni);
    EQ(quic.alpn); EQ(quic.cipher_suites); EQ(quic.version_str); EQ(quic.packet_type_str);
    // Any fragment difference is reported once, under one path, not per fragment.
    if (!same_fragments(a.quic.crypto_fragments, b.quic.crypto_fragments)) d.out.emplace_back("quic.crypto_fragments");
    EQ(is_client_to_server); EQ(packet_index); EQ(flow_index); EQ(payload); EQ(raw_frame); EQ(tls_bytes_consumed);
    // A sorted set of the names from both records, so each name is checked once and the reported
    // order is alphabetical.
    std::set<std::string> names;
    for (const auto& [name, _] : a.extra_layers) names.insert(name);
    for (const auto& [name, _] : b.extra_layers) names.insert(name);
    for (const auto& name : names) {
        const auto x = a.extra_layers.find(name);
        const auto y = b.extra_layers.find(name);
        // A layer present in only one record counts as a difference, the same as unequal contents.
        if (x == a.extra_layers.end() || y == b.extra_layers.end() || !(x->second == y->second))
            d.out.push_back("extra_layers." + name);
    }
    // Empty only when every check above passed.
    return d.out;
}

#undef EQ
