// Small packet records for the flow tests.
#pragma once

#include <cstdint>
#include <string>

#include "engine/packet.hpp"

// Which transport record make_packet fills; none fills neither TCP nor UDP.
enum class L4 { none, tcp, udp };

struct PacketSpec {
    std::string src = "10.0.0.1";
    std::string dst = "10.0.0.2";
    std::int64_t sport = 1234;
    std::int64_t dport = 80;
    L4 l4 = L4::tcp;
    bool ipv6 = false;
    double ts = 0.0;
    std::int64_t wirelen = 60;
    std::int64_t flags = 0x10;
    std::int64_t win = 1000;
    std::int64_t seq = 0;
    std::int64_t app_len = 0;
    std::int64_t proto = -1;  // -1: from l4 (6, 17, or 1 without ports)
    std::int64_t vlan = -1;   // -1: no VLAN record
};

inline NativeParsedPacket make_packet(const PacketSpec& s) {
    NativeParsedPacket p;
    p.timestamp = s.ts;
    p.wirelen = p.caplen = s.wirelen;
    // Assumes a 14-byte link header before IP, so the default 60 gives 46; anything under 14 gives
    // 0 rather than a negative length.
    p.ip_len = s.wirelen >= 14 ? s.wirelen - 14 : 0;
    p.app_len = s.app_len;
    std::int64_t proto = s.proto;
    if (proto < 0) proto = s.l4 == L4::tcp ? 6 : s.l4 == L4::udp ? 17 : 1;
    if (s.ipv6) {
        p.has_ip6 = true;
        p.ip6.src = s.src;
        p.ip6.dst = s.dst;
        p.ip6.next_header = proto;
    } else {
        p.has_ip = true;
        p.ip.src = s.src;
        p.ip.dst = s.dst;
        p.ip.proto = proto;
    }
    if (s.l4 == L4::tcp) {
        p.has_tcp = true;
        p.tcp.sport = s.sport;
        p.tcp.dport = s.dport;
        p.tcp.flags = s.flags;
        p.tcp.win = s.win;
        p.tcp.seq = s.seq;
        // A 20-byte TCP header plus the application bytes; only TCP gets a payload, app_len copies
        // of 'x'.
        p.trans_len = 20 + s.app_len;
        p.payload.assign(static_cast<std::size_t>(s.app_len), 'x');
    } else if (s.l4 == L4::udp) {
        p.has_udp = true;
        p.udp.sport = s.sport;
        p.udp.dport = s.dport;
        // An 8-byte UDP header plus app_len, but the payload stays empty.
        p.trans_len = 8 + s.app_len;
    }
    if (s.vlan >= 0) {
        p.has_vlan = true;
        p.vlan.vlan_id = s.vlan;
    }
    return p;
}

// The same packet sent the other way.
inline PacketSpec reply(PacketSpec s) {
    // Only addresses and ports change sides; timestamp, flags, sequence and the rest are kept.
    std::swap(s.src, s.dst);
    std::swap(s.sport, s.dport);
    return s;
}
