#include "flow/flow_key.hpp"

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

inline std::uint64_t fnv_byte(std::uint64_t h, std::uint8_t b) { return (h ^ b) * kFnvPrime; }

inline std::uint64_t fnv_text(std::uint64_t h, std::string_view s) {
    for (unsigned char c : s) h = fnv_byte(h, c);
    return h;
}

inline std::uint64_t fnv_u16(std::uint64_t h, std::uint16_t v) {
    h = fnv_byte(h, static_cast<std::uint8_t>(v & 0xff));
    return fnv_byte(h, static_cast<std::uint8_t>(v >> 8));
}

// True when endpoint a sorts strictly before endpoint b: texts as unsigned
// bytes, then ports.
inline bool endpoint_less(std::string_view a_ip, std::uint16_t a_port, std::string_view b_ip,
                          std::uint16_t b_port) {
    int c = compare_text(a_ip, b_ip);
    return c < 0 || (c == 0 && a_port < b_port);
}

}  // namespace

std::uint64_t flow_key_hash(std::string_view first_ip, std::string_view second_ip,
                            std::uint16_t first_port, std::uint16_t second_port,
                            std::uint8_t protocol, std::uint16_t vlan_id) {
    std::uint64_t h = kFnvOffset;
    h = fnv_text(h, first_ip);
    h = fnv_text(h, second_ip);
    h = fnv_u16(h, first_port);
    h = fnv_u16(h, second_port);
    h = fnv_byte(h, protocol);
    return fnv_u16(h, vlan_id);
}

FlowKeyView::FlowKeyView(std::string_view src_ip, std::uint16_t src_port, std::string_view dst_ip,
                         std::uint16_t dst_port, std::uint8_t proto, std::uint16_t vlan)
    : protocol(proto), vlan_id(vlan) {
    if (endpoint_less(dst_ip, dst_port, src_ip, src_port)) {
        first_ip = dst_ip;
        first_port = dst_port;
        second_ip = src_ip;
        second_port = src_port;
    } else {
        first_ip = src_ip;
        first_port = src_port;
        second_ip = dst_ip;
        second_port = dst_port;
    }
    hash = flow_key_hash(first_ip, second_ip, first_port, second_port, protocol, vlan_id);
}

NativeFlowKey canonical_key(const NativeFlowKey& k) {
    return FlowKeyView(k.src_ip, k.src_port, k.dst_ip, k.dst_port, k.protocol, k.vlan_id).to_key();
}
