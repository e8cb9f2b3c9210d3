// Built-in fast parsers: fixed header layouts decoded straight into the
// packet's records, without the generic field loop.
//
// Every parser takes the loader of the engine that registered it (for the
// mapping fallback), the layer's bytes, their length, the limit that the
// layer may treat as its extent for payload lengths (only tcp and udp read
// it), and the packet. A parser that finds fewer bytes than its minimum
// declines (consumed 0, no next protocol) and writes nothing; the walk then
// decodes the layer from its definition. Where a parser has a record it sets
// the record's presence flag as soon as the minimum is met.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/packet.hpp"
#include "engine/protocol_engine.hpp"
#include "engine/yaml_loader.hpp"

using FastResult = ProtocolEngine::FastResult;

// The shape of every fast parser: (loader, layer bytes, length, limit, packet).
using FastParseFn = FastResult(const YamlLoader& loader, const std::uint8_t* data, std::size_t len,
                               std::size_t limit, NativeParsedPacket& pkt);

// Link and network layers.
FastParseFn fast_parse_ethernet;
FastParseFn fast_parse_vlan;
FastParseFn fast_parse_linux_sll;
FastParseFn fast_parse_linux_sll2;
FastParseFn fast_parse_raw_ip;
FastParseFn fast_parse_bsd_loopback;
FastParseFn fast_parse_nflog;
FastParseFn fast_parse_ipv4;
FastParseFn fast_parse_ipv6;
FastParseFn fast_parse_arp;
FastParseFn fast_parse_gre;
FastParseFn fast_parse_vxlan;
FastParseFn fast_parse_mpls;

// Transport and application layers.
FastParseFn fast_parse_tcp;
FastParseFn fast_parse_udp;
FastParseFn fast_parse_icmp;
FastParseFn fast_parse_icmpv6;
FastParseFn fast_parse_dns;
FastParseFn fast_parse_dhcp;
FastParseFn fast_parse_dhcpv6;

// Fills the engine's fast-parser table, in the fixed registration order.
void register_fast_parsers(ProtocolEngine& engine);

// The protocol that the definition of `protocol` maps `key` to through its
// next-protocol mapping, or "" when there is no such definition, part or
// entry. The fallback of the parsers whose built-in table has no answer.
std::string mapped_next_protocol(const YamlLoader& loader, const std::string& protocol,
                                 std::int64_t key);
// The same with the definition already looked up (null gives "").
std::string mapped_next_protocol(const ProtocolDef* def, std::int64_t key);

// The built-in table's answer when there is one (not empty), else the
// mapping fallback.
inline std::string next_or_mapped(std::string_view builtin, const YamlLoader& loader,
                                  const std::string& protocol, std::int64_t key) {
    return !builtin.empty() ? std::string(builtin) : mapped_next_protocol(loader, protocol, key);
}
