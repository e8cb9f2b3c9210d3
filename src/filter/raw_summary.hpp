// The few header fields that raw matching reads from link-layer bytes,
// before (and instead of) any decoding.
#pragma once

#include <cstddef>
#include <cstdint>

struct RawPacketSummary {
    std::uint8_t ip_version = 0;   // 4 or 6; 0 without an IP header
    std::uint8_t ip_protocol = 0;  // IPv4 protocol or the IPv6 fixed header's next header
    std::uint8_t src_addr[16] = {};
    std::uint8_t dst_addr[16] = {};
    std::uint8_t addr_len = 0;  // 4 or 16; 0 without IP
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    bool has_ip = false;
    bool has_ports = false;
    bool is_arp = false;
};

// Reads only within the `length` bytes at `data`; truncated or unknown link
// layers leave the summary (partly) empty.
RawPacketSummary summarize_raw_packet(const std::uint8_t* data, std::size_t length,
                                      std::uint32_t link_type);
