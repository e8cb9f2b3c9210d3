// Fast parsers of the transport and application layers.
#include <algorithm>
#include <string_view>

#include "engine/address_text.hpp"
#include "engine/byte_reader.hpp"
#include "engine/fast_parsers.hpp"

namespace {

using namespace std::string_view_literals;

const std::string kTcp = "tcp";
const std::string kUdp = "udp";

// Destination first, then source: the server's port names the protocol in
// either direction. The definition is looked up once for both ports.
std::string port_mapped(const YamlLoader& loader, const std::string& protocol, std::int64_t dport,
                        std::int64_t sport) {
    const ProtocolDef* def = loader.get_protocol(protocol);
    std::string next = mapped_next_protocol(def, dport);
    if (next.empty()) next = mapped_next_protocol(def, sport);
    return next;
}

std::string_view udp_port_next(std::uint16_t port, bool destination) {
    switch (port) {
        case 53: return "dns"sv;
        case 67:
        case 68: return "dhcp"sv;
        case 546:
        case 547: return "dhcpv6"sv;
        case 4789: return destination ? "vxlan"sv : std::string_view();  // by destination only
        default: return {};
    }
}

bool is_quic_version(std::uint32_t v) { return v == 0x00000001 || v == 0x6B3343CF; }

// ICMP and ICMPv6 share the first four bytes: | type | code | checksum |.
template <class Record>
void fill_icmp(Record& rec, const std::uint8_t* data, std::size_t len) {
    rec.type = data[0];
    rec.code = data[1];
    rec.checksum = (data[2] << 8) | data[3];
    if (len > 4) rec.rest_data.assign(reinterpret_cast<const char*>(data) + 4, len - 4);
}

// A question name read against the DNS message. `wire_len` is the name's
// length inside the question: up to its zero byte, or up to its first
// compression pointer.
struct DnsName {
    bool ok = false;
    std::size_t wire_len = 0;
};

constexpr int kMaxNameSteps = 63;  // labels, pointers and the zero byte

// RFC 1035 section 4.1.4. Every label, pointer and the terminating zero is
// one step; a name that needs more fails, which ends pointer loops.
DnsName read_dns_name(const std::uint8_t* msg, std::size_t len, std::size_t start,
                      std::string& out) {
    DnsName res;
    std::size_t pos = start;
    bool jumped = false;
    for (int step = 1; step <= kMaxNameSteps; ++step) {
        const std::uint8_t b = msg[pos];  // pos < len holds on every step
        if (b == 0) {
            if (!jumped) res.wire_len = pos - start + 1;
            res.ok = true;
            return res;
        }
        if (b < 0x40) {
            if (pos + 1 + b > len) return res;
            if (!out.empty()) out.push_back('.');
            out.append(reinterpret_cast<const char*>(msg) + pos + 1, b);
            if (!jumped) res.wire_len = pos + 1 + b - start;
            pos += 1 + b;
            if (pos == len) {  // the layer ends with the label
                res.ok = true;
                return res;
            }
            continue;
        }
        if (b >= 0xC0) {
            if (pos + 1 >= len) return res;
            const std::size_t target = ((b & 0x3F) << 8) | msg[pos + 1];
            if (target >= len) return res;
            if (!jumped) res.wire_len = pos + 2 - start;
            jumped = true;
            pos = target;
            continue;
        }
        return res;  // 0x40-0xBF: extended label types are not names
    }
    return res;
}

constexpr std::size_t kMaxQuestions = 32;

}  // namespace

// TCP (RFC 9293):
//   0     2     4     8     12        13      14     16     18     20
//   | src | dst | seq | ack | off:4 . | flags | win | csum | urg | options...
FastResult fast_parse_tcp(const YamlLoader& loader, const std::uint8_t* data, std::size_t len,
                          std::size_t limit, NativeParsedPacket& pkt) {
    if (len < 20) return {};
    const ByteReader r(data, len);
    limit = std::min(limit, len);
    pkt.has_tcp = true;
    const std::uint16_t sport = r.be16_at(0);
    const std::uint16_t dport = r.be16_at(2);
    pkt.tcp.sport = sport;
    pkt.tcp.dport = dport;
    pkt.tcp.seq = r.be32_at(4);
    pkt.tcp.ack_num = r.be32_at(8);
    const unsigned data_offset = data[12] >> 4;
    pkt.tcp.flags = data[13];
    pkt.tcp.win = r.be16_at(14);
    pkt.tcp.urgent = r.be16_at(18);

    const std::size_t header = data_offset >= 6 ? data_offset * 4u : 20u;
    const std::size_t consumed = std::min(header, len);
    if (consumed > 20)
        overwrite_bytes(pkt.tcp.options, data + 20, consumed - 20);

    const std::size_t payload_len = limit > consumed ? limit - consumed : 0;
    pkt.trans_len = static_cast<std::int64_t>(consumed + payload_len);
    pkt.app_len = static_cast<std::int64_t>(payload_len);
    const std::uint8_t* payload = data + consumed;
    if (payload_len > 0) overwrite_bytes(pkt.payload, payload, payload_len);

    // A TLS record header (content type 20-23, version 3.x with x <= 4)
    // wins over any port.
    if (payload_len >= 5 && (payload[0] & 0xFC) == 0x14 && payload[1] == 3 && payload[2] <= 4)
        return {consumed, "tls_stream", false};
    return {consumed, port_mapped(loader, kTcp, dport, sport), false};
}

// UDP (RFC 768): | src | dst | length | checksum |.
FastResult fast_parse_udp(const YamlLoader& loader, const std::uint8_t* data, std::size_t len,
                          std::size_t limit, NativeParsedPacket& pkt) {
    if (len < 8) return {};
    const ByteReader r(data, len);
    limit = std::min(limit, len);
    pkt.has_udp = true;
    const std::uint16_t sport = r.be16_at(0);
    const std::uint16_t dport = r.be16_at(2);
    pkt.udp.sport = sport;
    pkt.udp.dport = dport;
    pkt.udp.len = r.be16_at(4);
    pkt.trans_len = pkt.udp.len;  // the header's own field, not clamped
    const std::size_t app_len = limit > 8 ? limit - 8 : 0;
    pkt.app_len = static_cast<std::int64_t>(app_len);

    std::string_view next = udp_port_next(dport, true);
    if (next.empty()) next = udp_port_next(sport, false);
    if (!next.empty()) return {8, std::string(next), false};
    // A QUIC long header of a known version (RFC 9000, RFC 9369).
    if (app_len >= 5 && (data[8] & 0x80) && is_quic_version(r.be32_at(9)))
        return {8, "quic", false};
    return {8, port_mapped(loader, kUdp, dport, sport), false};
}

FastResult fast_parse_icmp(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                           std::size_t, NativeParsedPacket& pkt) {
    if (len < 4) return {};
    pkt.has_icmp = true;
    fill_icmp(pkt.icmp, data, len);
    return {len, {}, false};
}

FastResult fast_parse_icmpv6(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                             std::size_t, NativeParsedPacket& pkt) {
    if (len < 4) return {};
    pkt.has_icmp6 = true;
    fill_icmp(pkt.icmp6, data, len);
    return {len, {}, false};
}

// DNS (RFC 1035): a 12-byte header, then the questions. Only the question
// names are read; the layer's first byte is offset 0 of every compression
// pointer.
//   0    2       4    6    8    10   12
//   | id | flags | QD | AN | NS | AR | questions...
FastResult fast_parse_dns(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                          std::size_t, NativeParsedPacket& pkt) {
    if (len < 12) return {};
    const ByteReader r(data, len);
    pkt.has_dns = true;
    pkt.dns.flags = r.be16_at(2);
    pkt.dns.response_code = data[3] & 0x0F;
    const std::size_t questions = r.be16_at(4);
    pkt.dns.question_count = static_cast<std::int64_t>(questions);
    pkt.dns.answer_count = r.be16_at(6);
    pkt.dns.authority_count = r.be16_at(8);
    pkt.dns.additional_count = r.be16_at(10);

    // Each name is read straight into its place in the list and dropped
    // again when it fails, is cut short, or is the root.
    auto& queries = pkt.dns.queries;
    std::size_t start = 12;
    const std::size_t n = std::min(questions, kMaxQuestions);
    for (std::size_t i = 0; i < n && start < len; ++i) {
        std::string& name = queries.emplace_back();
        const DnsName got = read_dns_name(data, len, start, name);
        const std::size_t next = start + got.wire_len + 4;  // QTYPE, QCLASS
        if (!got.ok || next > len) {
            queries.pop_back();
            break;
        }
        if (name.empty()) queries.pop_back();
        start = next;
    }
    return {len, {}, false};
}

// DHCP (RFC 2131) in the BOOTP layout; the magic cookie at 236 is not
// checked.
//   0    1     4     12      16      20      24      28      44     236    240
//   | op | htype.. | xid .. | ciaddr | yiaddr | siaddr | giaddr | chaddr ... | cookie | options
FastResult fast_parse_dhcp(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                           std::size_t, NativeParsedPacket& pkt) {
    if (len < 240) return {};
    const ByteReader r(data, len);
    pkt.has_dhcp = true;
    pkt.dhcp.op = data[0];
    pkt.dhcp.htype = data[1];
    pkt.dhcp.xid = r.be32_at(4);
    assign_ipv4(pkt.dhcp.ciaddr, data + 12);
    assign_ipv4(pkt.dhcp.yiaddr, data + 16);
    assign_ipv4(pkt.dhcp.siaddr, data + 20);
    assign_ipv4(pkt.dhcp.giaddr, data + 24);
    assign_mac(pkt.dhcp.chaddr, data + 28);  // whatever the hardware address length
    if (len > 240) pkt.dhcp.options_raw.assign(data + 240, data + len);
    return {len, {}, false};
}

// DHCPv6 (RFC 8415): | msg-type:8 | transaction-id:24 | options...
FastResult fast_parse_dhcpv6(const YamlLoader&, const std::uint8_t* data, std::size_t len,
                             std::size_t, NativeParsedPacket& pkt) {
    if (len < 4) return {};
    const ByteReader r(data, len);
    pkt.has_dhcpv6 = true;
    pkt.dhcpv6.msg_type = data[0];
    pkt.dhcpv6.transaction_id = r.be32_at(0) & 0xFFFFFF;
    if (len > 4) pkt.dhcpv6.options_raw.assign(data + 4, data + len);
    return {len, {}, false};
}
