// Registration of the fast parsers and their shared mapping fallback.
#include "engine/fast_parsers.hpp"

#include <limits>

#include "engine/quic_fast_parser.hpp"

// Looks the definition up by name; the other overload handles the lookup's result, a null one
// included.
std::string mapped_next_protocol(const YamlLoader& loader, const std::string& protocol,
                                 std::int64_t key) {
    return mapped_next_protocol(loader.get_protocol(protocol), key);
}

std::string mapped_next_protocol(const ProtocolDef* def, std::int64_t key) {
    if (!def || !def->next_protocol) return {};
    const auto& mapping = def->next_protocol->mapping;
    // Mapping keys are 32-bit, so a key outside that range gives "" instead of being truncated:
    // 0x100000800 would otherwise match the entry for 0x800.
    if (key < std::numeric_limits<std::int32_t>::min() || key > std::numeric_limits<std::int32_t>::max())
        return {};
    const auto it = mapping.find(static_cast<std::int32_t>(key));
    return it == mapping.end() ? std::string() : it->second;
}

namespace {

// Each entry refers back to the engine, whose loader the fallback reads.
template <FastParseFn* Parse>
void add(ProtocolEngine& engine, const char* name) {
    // The entries keep this address, so they dangle once the engine is moved or destroyed.
    const ProtocolEngine* self = &engine;
    engine.fast_parsers.emplace(
        name, [self](const std::uint8_t* data, std::size_t len, std::size_t limit,
                     NativeParsedPacket& pkt) { return Parse(self->loader, data, len, limit, pkt); });
}

}  // namespace

// Each name is bound to one parser, and each parser except quic is wrapped so that it reads the
// registering engine's loader at call time.
void register_fast_parsers(ProtocolEngine& engine) {
    add<fast_parse_ethernet>(engine, "ethernet");
    add<fast_parse_ipv4>(engine, "ipv4");
    add<fast_parse_ipv6>(engine, "ipv6");
    add<fast_parse_tcp>(engine, "tcp");
    add<fast_parse_udp>(engine, "udp");
    add<fast_parse_arp>(engine, "arp");
    add<fast_parse_icmp>(engine, "icmp");
    add<fast_parse_icmpv6>(engine, "icmpv6");
    add<fast_parse_raw_ip>(engine, "raw_ip");
    add<fast_parse_bsd_loopback>(engine, "bsd_loopback");
    add<fast_parse_nflog>(engine, "nflog");
    add<fast_parse_vlan>(engine, "vlan");
    add<fast_parse_linux_sll>(engine, "linux_sll");
    add<fast_parse_linux_sll2>(engine, "linux_sll2");
    add<fast_parse_gre>(engine, "gre");
    add<fast_parse_vxlan>(engine, "vxlan");
    add<fast_parse_mpls>(engine, "mpls");
    add<fast_parse_dhcp>(engine, "dhcp");
    add<fast_parse_dhcpv6>(engine, "dhcpv6");
    add<fast_parse_dns>(engine, "dns");
    engine.fast_parsers.emplace("quic", fast_parse_quic);  // reads no definition
}
