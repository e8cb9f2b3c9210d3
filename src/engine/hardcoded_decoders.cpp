#include "engine/hardcoded_decoders.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "engine/loopback_family.hpp"

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Domain name in the wire form of RFC 1035 section 4.1.4: length-prefixed
// labels ending in a zero byte, or in a two-byte pointer (top bits 11) to an
// earlier name in the message.
std::uint64_t decode_dns_name(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available, FieldMap& map,
                              const std::uint8_t* message, std::uint64_t message_len) {
    if (available == 0) {
        map.insert_or_assign(f.name, std::string());
        return 0;
    }
    // Pointers resolve inside the message only when the field lies in it;
    // otherwise the field's own bytes are the message.
    const std::less<const std::uint8_t*> before;
    if (!message || before(bytes, message) || before(message + message_len, bytes + available)) {
        message = bytes;
        message_len = available;
    }
    const std::uint8_t* const msg_end = message + message_len;
    const std::uint8_t* const layer_end = bytes + available;

    std::string name;
    const std::uint8_t* cursor = bytes;
    int jumps = 0;
    bool pointer_met = false;
    std::uint64_t after_pointer = 0;  // offset past the first pointer
    bool zero_met = false;
    std::uint64_t after_zero = 0;  // offset past the terminating zero
    std::uint64_t stopped_at = 0;  // where the walk stopped otherwise

    for (;;) {
        const std::uint8_t b = *cursor;
        if (b == 0) {
            if (!pointer_met) {
                zero_met = true;
                after_zero = static_cast<std::uint64_t>(cursor - bytes) + 1;
            }
            break;
        }
        if ((b & 0xC0) == 0xC0) {
            if (cursor + 1 >= msg_end) {
                if (!pointer_met) stopped_at = static_cast<std::uint64_t>(cursor - bytes);
                break;
            }
            if (!pointer_met) {
                pointer_met = true;
                after_pointer = static_cast<std::uint64_t>(cursor - bytes) + 2;
            }
            const std::uint64_t target = (static_cast<std::uint64_t>(b & 0x3F) << 8) | cursor[1];
            if (target >= message_len) break;
            cursor = message + target;
            ++jumps;
        } else {
            // 0x40..0xBF are taken as label lengths too.
            if (b > msg_end - cursor - 1) {
                if (!pointer_met) stopped_at = static_cast<std::uint64_t>(cursor - bytes) + 1;
                break;
            }
            if (!name.empty()) name.push_back('.');
            name.append(reinterpret_cast<const char*>(cursor + 1), b);
            cursor += 1 + b;
        }
        // 64 pointers end the name, so a pointer loop cannot spin forever.
        if (!std::less<const std::uint8_t*>{}(cursor, layer_end) || jumps >= 64) {
            if (!pointer_met) stopped_at = static_cast<std::uint64_t>(cursor - bytes);
            break;
        }
    }
    map.insert_or_assign(f.name, std::move(name));
    const std::uint64_t took = pointer_met ? after_pointer : zero_met ? after_zero : stopped_at;
    return std::min(took, available);
}

// NFLOG (Linux netfilter log): a 4-byte header, then attributes of a
// little-endian 16-bit length and type, padded to 4 bytes. Type 9 carries
// the logged packet.
std::uint64_t decode_nflog_payload(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available,
                                   FieldMap& map) {
    constexpr std::uint16_t kPayloadAttribute = 9;
    if (available < 8) return available;
    std::uint64_t pos = 4;
    while (pos + 4 <= available) {
        const std::uint64_t length = le16(bytes + pos);
        if (length < 4) return available;
        if ((le16(bytes + pos + 2) & 0x7FFF) == kPayloadAttribute) {
            const std::uint64_t v = pos + 4;
            const std::uint64_t n = std::min(length - 4, available - v);
            map.insert_or_assign(f.name, std::vector<std::uint8_t>(bytes + v, bytes + v + n));
            map.insert_or_assign("_nflog_payload_offset", static_cast<std::int64_t>(v));
            return v + n;
        }
        pos += (length + 3) & ~std::uint64_t{3};
    }
    return available;
}

// BSD loopback (DLT_NULL): a 4-byte address family in the capturing host's
// byte order, mapped to the EtherType of the payload.
std::uint64_t decode_bsd_loopback_af(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available,
                                     FieldMap& map) {
    if (available < 4) {
        map.insert_or_assign(f.name, std::int64_t{0});
        return 0;
    }
    const std::uint32_t family = loopback_family(bytes);
    std::int64_t value = family;
    switch (loopback_network(family)) {
        case LoopbackNetwork::ipv4: value = 0x0800; break;
        case LoopbackNetwork::ipv6: value = 0x86DD; break;
        case LoopbackNetwork::other: break;
    }
    map.insert_or_assign(f.name, value);
    return 4;
}

}  // namespace

std::uint64_t decode_hardcoded(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available, FieldMap& map,
                               const std::uint8_t* message, std::uint64_t message_len) {
    if (f.parser == "dns_name") return decode_dns_name(f, bytes, available, map, message, message_len);
    if (f.parser == "nflog_payload") return decode_nflog_payload(f, bytes, available, map);
    if (f.parser == "bsd_loopback_af") return decode_bsd_loopback_af(f, bytes, available, map);
    return 0;
}
