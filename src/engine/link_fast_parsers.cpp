// Fast parsers of the link and network layers.
#include <algorithm>
#include <string_view>

#include "engine/address_text.hpp"
#include "engine/byte_reader.hpp"
#include "engine/loopback_family.hpp"
#include "engine/fast_parsers.hpp"

namespace {

using namespace std::string_view_literals;

const std::string kEthernet = "ethernet";
const std::string kVlan = "vlan";
const std::string kLinuxSll = "linux_sll";
const std::string kLinuxSll2 = "linux_sll2";
const std::string kIpv4 = "ipv4";
const std::string kIpv6 = "ipv6";
const std::string kGre = "gre";

// EtherTypes shared by Ethernet and 802.1Q tags.
std::string_view ethertype_next(std::uint16_t type) {
    switch (type) {
        case 0x0800: return "ipv4"sv;
        case 0x86DD: return "ipv6"sv;
        case 0x0806: return "arp"sv;
        case 0x8100: return "vlan"sv;
        case 0x8847:
        case 0x8848: return "mpls"sv;
        default: return {};
    }
}

// The cooked captures name only the IP versions and ARP themselves.
std::string_view cooked_next(std::uint16_t protocol) {
    switch (protocol) {
        case 0x86DD: return "ipv6"sv;
        case 0x0806: return "arp"sv;
        case 0x0800: return "ipv4"sv;
        default: return {};
    }
}

// IP protocol numbers (IPv4 protocol, IPv6 next header).
std::string_view ip_protocol_next(std::uint8_t proto) {
    switch (proto) {
        case 1: return "icmp"sv;
        case 6: return "tcp"sv;
        case 17: return "udp"sv;
        case 47: return "gre"sv;
        case 58: return "icmpv6"sv;
        default: return {};
    }
}

// The high nibble of an IP header's first byte.
std::string_view ip_version_next(std::uint8_t first) {
    switch (first >> 4) {
        case 4: return "ipv4"sv;
        case 6: return "ipv6"sv;
        default: return {};
    }
}

bool is_ipv6_extension(std::uint8_t nh) {
    return nh == 0 || nh == 43 || nh == 44 || nh == 51 || nh == 60;
}

}  // namespace

// Ethernet II (IEEE 802.3):
//   0      6      12   14
//   | dst  | src  |type|
FastResult fast_parse_ethernet(const YamlLoader& loader, const std::uint8_t* data, std::size_t len,
                               std::size_t, NativeParsedPacket& pkt) {
    if (len < 14) return {};
    const ByteReader r(data, len);
    pkt.has_eth = true;
    assign_mac(pkt.eth.dst, data);
    assign_mac(pkt.eth.src, data + 6);
    const std::uint16_t type = r.be16_at(12);
    pkt.eth.type = type;
    // 802.3 length values and 802.1ad (0x88A8) are left to the definition.
    return {14, next_or_mapped(ethertype_next(type), loader, kEthernet, type), false};
}

// IEEE 802.1Q tag (the 4 bytes after the outer EtherType):
//   | PCP:3 DEI:1 VID:12 | inner EtherType:16 |
FastResult fast_parse_vlan(const YamlLoader& loader, const std::uint8_t* data, std::size_t len,
                           std::size_t, NativeParsedPacket& pkt) {
    if (len < 4) return {};
    const ByteReader r(data, len);
    pkt.has_vlan = true;
    pkt.vlan.priority = data[0] >> 5;
    pkt.vlan.dei = (data[0] >> 4) & 1;
    pkt.vlan.vlan_id = ((data[0] & 0x0F) << 8) | data[1];
    const std::uint16_t inner = r.be16_at(2);
    pkt.vlan.ether_type = inner;
    // 0x8100 again names "vlan": stacked tags are walked one by one.
    return {4, next_or_mapped(ethertype_next(inner), loader, kVlan, inner), false};
}

// Linux cooked capture v1 (LINKTYPE_LINUX_SLL):
//   0        2          4        6          14        16
//   | pkttype | ARPHRD   | addrlen | addr (8) | protocol |
FastResult fast_parse_linux_sll(const YamlLoader& loader, const std::uint8_t* data,
                                std::size_t len, std::size_t, NativeParsedPacket& pkt) {
    if (len < 16) return {};
    const ByteReader r(data, len);
    pkt.has_sll = true;
    pkt.sll.packet_type = r.be16_at(0);
    pkt.sll.arphrd_type = r.be16_at(2);
    const std::size_t addr_len = std::min<std::size_t>(r.be16_at(4), 8);
    assign_hex_colon(pkt.sll.addr, data + 6, addr_len);
    const std::uint16_t protocol = r.be16_at(14);
    pkt.sll.protocol = protocol;
    return {16, next_or_mapped(cooked_next(protocol), loader, kLinuxSll, protocol), false};
}

// Linux cooked capture v2 (LINKTYPE_LINUX_SLL2):
//   0         2          4         8         10       11       12         20
//   | protocol | reserved | ifindex | ARPHRD  | pkttype | addrlen | addr (8) |
FastResult fast_parse_linux_sll2(const YamlLoader& loader, const std::uint8_t* data,
                                 std::size_t len, std::size_t, NativeParsedPacket& pkt) {
    if (len < 20) return {};
    const ByteReader r(data, len);
    pkt.has_sll2 = true;
    const std::uint16_t protocol = r.be16_at(0);
    pkt.sll2.protocol_type = protocol;
    pkt.sll2.interface_index = r.be32_at(4);
    pkt.sll2.arphrd_type = r.be16_at(8);
    pkt.sll2.packet_type = data[10];
    const std::size_t addr_len = std::min<std::size_t>(data[11], 8);
    assign_hex_colon(pkt.sll2.addr, data + 12, addr_len);
    return {20, next_or_mapped(cooked_next(protocol), loader, kLinuxSll2, protocol), false};
}

// Raw IP (LINKTYPE_RAW and friends): no header; the IP version picks the
// protocol, which then decodes from the same byte.
FastResult fast_parse_raw_ip(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                             std::size_t, NativeParsedPacket&) {
    if (len < 1) return {};
    const std::string_view next = ip_version_next(data[0]);
    if (next.empty()) return {};
    return {0, std::string(next), false};
}

// BSD loopback (LINKTYPE_NULL / LINKTYPE_LOOP): a 4-byte address family in
// the capturing host's byte order (NULL) or in network order (LOOP).
FastResult fast_parse_bsd_loopback(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                                   std::size_t, NativeParsedPacket&) {
    if (len < 4) return {};
    FastResult res{4, {}, false};
    switch (loopback_network(loopback_family(data))) {
        case LoopbackNetwork::ipv4: res.next_protocol = "ipv4"; break;
        case LoopbackNetwork::ipv6: res.next_protocol = "ipv6"; break;
        case LoopbackNetwork::other: break;  // accepted, and the walk ends
    }
    return res;
}

// NFLOG (LINKTYPE_NFLOG): a 4-byte header, then type-length-value entries
// whose 16-bit length (header included) and type are little-endian and
// which are padded to 4 bytes. Type 9 carries the logged packet.
FastResult fast_parse_nflog(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                            std::size_t, NativeParsedPacket&) {
    if (len < 8) return {};
    // value: where the current entry's value starts, just after its header.
    for (std::size_t value = 8; value <= len;) {
        const std::size_t entry_len = data[value - 4] | (data[value - 3] << 8);
        const unsigned type = (data[value - 2] | (data[value - 1] << 8)) & 0x7FFF;
        if (entry_len <= 3) return {};
        if (type != 9) {
            value += (entry_len + 3) & ~std::size_t{3};
            continue;
        }
        if (entry_len == 4 || value == len) return {};  // no payload byte
        const std::string_view next = ip_version_next(data[value]);
        if (next.empty()) return {};
        return {value, std::string(next), false};
    }
    return {};
}

// IPv4 (RFC 791):
//   0     1     2       4    6          8   9     10    12    16    20
//   |V|IHL| TOS | total | id | flags+off | TTL | proto | csum | src | dst |
FastResult fast_parse_ipv4(const YamlLoader& loader, const std::uint8_t* data, std::size_t len,
                           std::size_t, NativeParsedPacket& pkt) {
    if (len < 20) return {};
    const ByteReader r(data, len);
    pkt.has_ip = true;
    pkt.ip.version = data[0] >> 4;
    const unsigned ihl = data[0] & 0x0F;
    pkt.ip.len = r.be16_at(2);
    pkt.ip_len = pkt.ip.len;
    pkt.ip.id = r.be16_at(4);
    pkt.ip.flags = (data[6] >> 5) & 3;  // DF, MF; the reserved bit is dropped
    pkt.ip.offset = r.be16_at(6) & 0x1FFF;
    pkt.ip.ttl = data[8];
    const std::uint8_t proto = data[9];
    pkt.ip.proto = proto;
    assign_ipv4(pkt.ip.src, data + 12);
    assign_ipv4(pkt.ip.dst, data + 16);

    // An IHL below 5 is taken as 5; a header longer than the bytes keeps
    // what is there.
    const std::size_t header = ihl >= 6 ? ihl * 4u : 20u;
    const std::size_t consumed = std::min(header, len);
    if (consumed > 20) overwrite_bytes(pkt.ip.options, data + 20, consumed - 20);

    FastResult res;
    res.consumed = consumed;
    res.clamp_to_ip_len = true;
    // A later fragment carries no transport header.
    if (pkt.ip.offset > 0) return res;
    res.next_protocol = next_or_mapped(ip_protocol_next(proto), loader, kIpv4, proto);
    return res;
}

// IPv6 (RFC 8200): a 40-byte fixed header, then the extension headers,
// which are walked here.
//   0          4        6    7     8     24    40
//   |V|TC|flow | paylen | NH | hop | src | dst |
FastResult fast_parse_ipv6(const YamlLoader& loader, const std::uint8_t* data, std::size_t len,
                           std::size_t, NativeParsedPacket& pkt) {
    if (len < 40) return {};
    const ByteReader r(data, len);
    pkt.has_ip6 = true;
    pkt.ip6.version = data[0] >> 4;
    pkt.ip6.flow_label = ((data[1] & 0x0F) << 16) | (data[2] << 8) | data[3];
    const std::size_t payload_len = r.be16_at(4);
    pkt.ip6.len = static_cast<std::int64_t>(payload_len);
    pkt.ip_len = static_cast<std::int64_t>(payload_len + 40);
    std::uint8_t nh = data[6];
    pkt.ip6.hop_limit = data[7];
    assign_ipv6(pkt.ip6.src, data + 8);
    assign_ipv6(pkt.ip6.dst, data + 24);

    // ESP (50) is not walked: what follows it is encrypted.
    const std::size_t end = std::min(payload_len + 40, len);
    std::size_t pos = 40;
    while (is_ipv6_extension(nh) && pos + 2 <= end) {
        std::size_t size;
        if (nh == 44) size = 8;                                 // fragment
        else if (nh == 51) size = (data[pos + 1] + 2u) * 4u;    // AH, RFC 4302
        else size = (data[pos + 1] + 1u) * 8u;                  // hop-by-hop, routing, dest opts
        if (pos + size > end) break;
        nh = data[pos];
        pkt.ip6.ext_headers.append(reinterpret_cast<const char*>(data) + pos, size);
        pos += size;
    }
    pkt.ip6.next_header = nh;

    return {pos, next_or_mapped(ip_protocol_next(nh), loader, kIpv6, nh), true};
}

// ARP for Ethernet/IPv4 (RFC 826); the address lengths are not read.
//   0     2       4      6    8       14      18      24      28
//   | HTYPE | PTYPE | lens | op | SHA | SPA | THA | TPA |
FastResult fast_parse_arp(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                          std::size_t, NativeParsedPacket& pkt) {
    if (len < 28) return {};
    const ByteReader r(data, len);
    pkt.has_arp = true;
    pkt.arp.hw_type = r.be16_at(0);
    pkt.arp.proto_type = r.be16_at(2);
    pkt.arp.opcode = r.be16_at(6);
    assign_mac(pkt.arp.sender_mac, data + 8);
    assign_ipv4(pkt.arp.sender_ip, data + 14);
    assign_mac(pkt.arp.target_mac, data + 18);
    assign_ipv4(pkt.arp.target_ip, data + 24);
    return {28, {}, false};
}

// GRE (RFC 2784, RFC 2890; the enhanced form of RFC 2637 shares the start):
//   | C R K S ... ver:16 | protocol:16 | [checksum:16 reserved:16] [key:32] [seq:32]
FastResult fast_parse_gre(const YamlLoader& loader, const std::uint8_t* data, std::size_t len,
                          std::size_t, NativeParsedPacket& pkt) {
    if (len < 4) return {};
    const ByteReader r(data, len);
    pkt.has_gre = true;
    pkt.gre.flags = r.be16_at(0);
    const std::uint16_t protocol = r.be16_at(2);
    pkt.gre.protocol_type = protocol;
    std::size_t pos = 4;
    // A cut-off optional field ends the walk after the bytes read so far.
    if (data[0] & 0x80) {
        if (len < 8) return {4, {}, false};
        pkt.gre.checksum = r.be16_at(4);
        pkt.gre.has_checksum = true;
        pos = 8;
    }
    if (data[0] & 0x20) {
        if (pos + 4 > len) return {pos, {}, false};
        pkt.gre.key = r.be32_at(pos);
        pkt.gre.has_key = true;
        pos += 4;
    }
    if (data[0] & 0x10) {
        if (pos + 4 > len) return {pos, {}, false};
        pkt.gre.sequence = r.be32_at(pos);
        pkt.gre.has_sequence = true;
        pos += 4;
    }
    std::string_view next;
    switch (protocol) {
        case 0x0800: next = "ipv4"sv; break;
        case 0x86DD: next = "ipv6"sv; break;
        case 0x0806: next = "arp"sv; break;
        case 0x6558: next = "ethernet"sv; break;  // transparent Ethernet bridging
        case 0x8847:
        case 0x8848: next = "mpls"sv; break;
        default: break;
    }
    return {pos, next_or_mapped(next, loader, kGre, protocol), false};
}

// VXLAN (RFC 7348): | flags:8 reserved:24 | VNI:24 reserved:8 |, then an
// Ethernet frame. The I flag is not checked.
FastResult fast_parse_vxlan(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                            std::size_t, NativeParsedPacket& pkt) {
    if (len < 8) return {};
    const ByteReader r(data, len);
    pkt.has_vxlan = true;
    pkt.vxlan.flags = data[0];
    pkt.vxlan.vni = r.be32_at(4) >> 8;
    return {8, "ethernet", false};
}

// MPLS label stack (RFC 3032): 32-bit entries | label:20 TC:3 S:1 TTL:8 |
// down to the one with the bottom-of-stack bit. The record keeps the last
// entry read; the payload's IP version names what follows.
FastResult fast_parse_mpls(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                           std::size_t, NativeParsedPacket& pkt) {
    if (len < 4) return {};
    const ByteReader r(data, len);
    pkt.has_mpls = true;
    std::size_t pos = 0;
    std::int64_t depth = 0;
    while (pos + 4 <= len) {
        const std::uint32_t entry = r.be32_at(pos);
        pkt.mpls.label = entry >> 12;
        pkt.mpls.tc = (entry >> 9) & 7;
        pkt.mpls.bottom_of_stack = (entry >> 8) & 1;
        pkt.mpls.ttl = entry & 0xFF;
        ++depth;
        pos += 4;
        if (pkt.mpls.bottom_of_stack) break;
    }
    pkt.mpls.stack_depth = depth;
    FastResult res{pos, {}, false};
    if (pos < len) {
        res.next_protocol = ip_version_next(data[pos]);
    }
    return res;
}
