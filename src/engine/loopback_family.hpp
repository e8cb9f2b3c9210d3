// The 4-byte address family that starts a BSD loopback frame (LINKTYPE_NULL
// and LINKTYPE_LOOP). Writers disagree on its byte order (the capturing
// host's, or network order) and on its values, so both orders and every
// known value are accepted, by the decoder and by raw filter matching alike.
#pragma once

#include <cstdint>

enum class LoopbackNetwork { other, ipv4, ipv6 };

// The family as written: read little-endian, and big-endian when that gives
// no value that fits one byte (families are small numbers).
inline std::uint32_t loopback_family(const std::uint8_t* p) {
    const std::uint32_t le = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                             (std::uint32_t{p[3]} << 24);
    if (le < 256) return le;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline LoopbackNetwork loopback_network(std::uint32_t family) {
    switch (family) {
        case 2:       // AF_INET
        case 0x0800:  // an EtherType in place of the family
            return LoopbackNetwork::ipv4;
        case 10:  // AF_INET6: Linux
        case 24:  // NetBSD, OpenBSD
        case 28:  // FreeBSD
        case 30:  // macOS
        case 0x86DD:
            return LoopbackNetwork::ipv6;
        default:
            return LoopbackNetwork::other;
    }
}
