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

// A word of a text's bytes for the quick hash.
inline std::uint64_t text_word(std::string_view s) {
    const TextEnds e = text_ends(s);
    return e.head ^ (e.tail << 29 | e.tail >> 35);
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
    // The first and last eight bytes of each text (they differ between the
    // addresses of one network), the lengths, the ports, protocol and VLAN,
    // mixed by multiplications that do not wait on each other.
    constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full, k3 = 0x165667B19E3779F9ull;
    const std::uint64_t ends = (std::uint64_t{first_port} << 48 | std::uint64_t{second_port} << 32 |
                                std::uint64_t{protocol} << 16 | vlan_id) ^
                               (first_ip.size() << 8 | second_ip.size());
    std::uint64_t q = text_word(first_ip) * k1 ^ text_word(second_ip) * k2 ^ ends * k3;
    quick = q ^ (q >> 29);
}

NativeFlowKey canonical_key(const NativeFlowKey& k) {
    return FlowKeyView(k.src_ip, k.src_port, k.dst_ip, k.dst_port, k.protocol, k.vlan_id).to_key();
}
