#include "filter/raw_summary.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/byte_reader.hpp"
#include "engine/loopback_family.hpp"

namespace {

enum class Network { none, ipv4, ipv6, arp };

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr std::uint16_t kEtherArp = 0x0806;
constexpr std::uint16_t kEtherVlan = 0x8100;

Network by_ethertype(std::uint16_t type) {
    switch (type) {
        case kEtherIpv4: return Network::ipv4;
        case kEtherIpv6: return Network::ipv6;
        case kEtherArp: return Network::arp;
        default: return Network::none;
    }
}

Network by_version_nibble(std::uint8_t first) {
    switch (first >> 4) {
        case 4: return Network::ipv4;
        case 6: return Network::ipv6;
        default: return Network::none;
    }
}

// The family forms the loopback decoder accepts, so that no packet it would
// decode is dropped here first.
Network by_loopback_family(const ByteReader& r) {
    switch (loopback_network(loopback_family(r.data()))) {
        case LoopbackNetwork::ipv4: return Network::ipv4;
        case LoopbackNetwork::ipv6: return Network::ipv6;
        case LoopbackNetwork::other: break;
    }
    return Network::none;
}

struct LinkResult {
    Network net = Network::none;
    std::size_t offset = 0;  // start of the network layer
    std::size_t size = SIZE_MAX;  // its length when the link layer bounds it
};

// NFLOG (LINKTYPE_NFLOG): a 4-byte header, then TLVs with little-endian
// 16-bit length (header included) and type; type 9 holds the packet.
//   +--------+--------+--------+--------+
//   | family |version |  resource id    |   then TLVs from offset 4
//   +--------+--------+--------+--------+
LinkResult nflog_payload(const ByteReader& r) {
    std::size_t pos = 4;
    while (r.size() >= pos + 4) {
        const std::size_t len = r.at(pos) | (std::size_t{r.at(pos + 1)} << 8);
        const unsigned type = (r.at(pos + 2) | (unsigned{r.at(pos + 3)} << 8)) & 0x7FFF;
        if (len < 4) return {};
        if (type == 9) {
            const std::size_t value = pos + 4;
            // The record may claim more than was captured: use what is there.
            if (len == 4 || value >= r.size()) return {};
            return {by_version_nibble(r.at(value)), value, std::min(len - 4, r.size() - value)};
        }
        pos += (len + 3) & ~std::size_t{3};
    }
    return {};
}

LinkResult link_layer(const ByteReader& r, std::uint32_t link_type) {
    const std::size_t n = r.size();
    switch (link_type) {
        case 0:    // BSD loopback (NULL): the writer's byte order
        case 108:  // OpenBSD loopback (LOOP): network order, though not every writer keeps to it
            if (n < 4) return {};
            return {by_loopback_family(r), 4};
        case 1: {  // Ethernet II; 802.1Q tags are skipped, nothing else is
            if (n < 14) return {};
            std::size_t type_at = 12;
            while (r.be16_at(type_at) == kEtherVlan && type_at + 6 <= n) type_at += 4;
            return {by_ethertype(r.be16_at(type_at)), type_at + 2};
        }
        case 101:  // raw IP
            return {by_version_nibble(r.at(0)), 0};
        case 113:  // Linux cooked capture: protocol at 14 of a 16-byte header
            if (n < 16) return {};
            return {by_ethertype(r.be16_at(14)), 16};
        case 276:  // Linux cooked capture v2: protocol at 0 of a 20-byte header
            if (n < 20) return {};
            return {by_ethertype(r.be16_at(0)), 20};
        case 228:  // raw IPv4
            return {Network::ipv4, 0};
        case 229:  // raw IPv6
            return {Network::ipv6, 0};
        case 239:
            if (n < 8) return {};
            return nflog_payload(r);
        default:
            return {};
    }
}

// IPv4 (RFC 791) and IPv6 (RFC 8200), the fields read:
//   IPv4: byte 0 low nibble IHL, 9 protocol, 12-15 source, 16-19 destination
//   IPv6: byte 6 next header, 8-23 source, 24-39 destination
// TCP and UDP ports are the four bytes right after the header: after IHL
// words for IPv4 (20 when IHL says less), after the 40-byte fixed header for
// IPv6. Options, extension headers and fragments are not looked at.
// The version is a template argument so that each form compiles to fixed
// offsets and unrolled copies: this runs for every packet of a pass.
template <bool v4>
void read_ip(ByteReader ip, RawPacketSummary& s) {
    constexpr std::size_t fixed = v4 ? 20 : 40;
    constexpr std::uint8_t addr_len = v4 ? 4 : 16;
    constexpr std::size_t src_at = v4 ? 12 : 8;
    if (ip.size() < fixed) return;
    s.ip_version = v4 ? 4 : 6;
    s.has_ip = true;
    s.addr_len = addr_len;
    s.ip_protocol = ip.at(v4 ? 9 : 6);
    ip.seek(src_at);
    const auto src = ip.bytes(addr_len);  // inside `fixed`, checked above
    const auto dst = ip.bytes(addr_len);
    std::memcpy(s.src_addr, src.data(), src.size());
    std::memcpy(s.dst_addr, dst.data(), dst.size());
    const std::size_t hlen =
        v4 ? std::max<std::size_t>(fixed, static_cast<std::size_t>(ip.at(0) & 0x0F) * 4) : fixed;
    if (ip.size() >= hlen + 4 && (s.ip_protocol == 6 || s.ip_protocol == 17)) {
        s.src_port = ip.be16_at(hlen);
        s.dst_port = ip.be16_at(hlen + 2);
        s.has_ports = true;
    }
}

}  // namespace

RawPacketSummary summarize_raw_packet(const std::uint8_t* data, std::size_t length,
                                      std::uint32_t link_type) {
    RawPacketSummary s;
    if (data == nullptr || length == 0) return s;
    ByteReader r(data, length);
    const LinkResult link = link_layer(r, link_type);
    if (link.offset > length) return s;
    ByteReader net(data + link.offset, std::min(link.size, length - link.offset));
    switch (link.net) {
        case Network::ipv4: read_ip<true>(net, s); break;
        case Network::ipv6: read_ip<false>(net, s); break;
        case Network::arp: s.is_arp = true; break;
        case Network::none: break;
    }
    return s;
}
