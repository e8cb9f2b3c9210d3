/*
 * Decodes the field kinds of a protocol definition from a layer's bytes into a FieldMap. Each
 * decoder gets the bytes at the field's start and how many are available, writes its values under
 * their names (replacing an earlier value of the same name), and returns the bytes consumed, most
 * of them 0 when their fixed minimum does not fit. The nesting kinds call engine.parse_layer on a
 * sub-range, passing the whole message along, and merge or flatten that layer's fields into the
 * map. decode_computed reads only the map, so it sees just the fields decoded before it.
 */
#include "engine/field_primitives.hpp"

#include <algorithm>
#include <utility>

#include "engine/address_text.hpp"
#include "engine/expression.hpp"
#include "engine/protocol_engine.hpp"

namespace {

// A type value: the big-endian read kept to its low 32 bits, signed.
std::int32_t type_value(const std::uint8_t* p, std::uint64_t t) {
    // A 4-byte ff ff ff ff gives -1, and wider reads keep only their low 32 bits.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_be(p, static_cast<std::int64_t>(t))));
}

std::vector<std::uint8_t> byte_vector(const std::uint8_t* p, std::uint64_t n) { return {p, p + n}; }

bool is_bytes_format(const std::string& format) { return format.empty() || format == "bytes"; }

std::int64_t as_signed(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

void merge_fields(FieldMap& into, FieldMap&& from) {
    // Moving the nodes over avoids copying names and values.
    while (!from.empty()) {
        auto node = from.extract(from.begin());
        auto it = into.find(node.key());
        // A key already present takes the moved value; `from` ends empty.
        if (it != into.end())
            it->second = std::move(node.mapped());
        else
            into.insert(std::move(node));
    }
}

std::uint64_t decode_fixed(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available, FieldMap& map) {
    const std::uint64_t s = def_size(f.size);
    // Too few bytes: nothing is written and nothing consumed.
    if (available < s) return 0;
    const std::string& fmt = f.format;
    FieldValue value;
    // The text formats apply only at their natural size; "ipv4" on a 2-byte field falls through to
    // the integer read.
    if (fmt == "ipv4" && s == 4) {
        value = format_ipv4(bytes);
    } else if (fmt == "ipv6" && s == 16) {
        value = format_ipv6(bytes);
    } else if (fmt == "mac" && s == 6) {
        value = format_mac(bytes);
    } else if (fmt == "bytes" || fmt == "hex") {
        value = byte_vector(bytes, s);
    } else {
        const auto k = static_cast<std::int64_t>(s);
        // Any endian other than "big" reads little-endian.
        std::uint64_t v = f.endian == "big" ? read_be(bytes, k) : read_le(bytes, k);
        // Sign extension for "int" below 8 bytes: a 2-byte 0xfffe has bit 15 set, so the high bits
        // are filled and the value is -2.
        if (fmt == "int" && s >= 1 && s <= 7 && ((v >> (8 * s - 1)) & 1)) v |= ~0ull << (8 * s);
        // Other formats keep the 64-bit pattern, so an 8-byte value above INT64_MAX appears
        // negative.
        value = as_signed(v);
    }
    map.insert_or_assign(f.name, std::move(value));
    return s;
}

std::uint64_t decode_bitfield(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available,
                              FieldMap& map) {
    const std::uint64_t g = def_size(f.group_size);
    if (available < g) return 0;
    const std::uint64_t v = read_be(bytes, static_cast<std::int64_t>(g));
    // Entries take the group's bits from the most significant end. Shift
    // counts are taken modulo 64 and widths of 64 bits or more keep the whole
    // value, so entries that overrun the group still give defined values.
    std::int64_t shift = static_cast<std::int64_t>(8 * g);
    // With a 1-byte group 0x45 and two 4-bit entries, the first takes (0x45 >> 4) & 0xf = 4 and
    // the second takes 0x45 & 0xf = 5.
    for (const auto& e : f.bitfield_fields) {
        shift -= e.bits;
        const unsigned sh = static_cast<unsigned>(static_cast<std::uint64_t>(shift) & 63);
        const std::uint64_t mask = e.bits >= 64 ? ~0ull : e.bits <= 0 ? 0 : (1ull << e.bits) - 1;
        map.insert_or_assign(e.name, as_signed((v >> sh) & mask));
    }
    return g;
}

std::uint64_t decode_length_prefixed(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                                     std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                                     std::uint64_t message_len) {
    const std::uint64_t k = def_size(f.length_size);
    if (available < k) return 0;
    const std::uint64_t claimed = read_be(bytes, static_cast<std::int64_t>(k));
    const std::uint64_t n = std::min(claimed, available - k);  // a prefix claiming too much takes the rest
    const std::uint8_t* body = bytes + k;
    if (!f.sub_protocol.empty()) {
        // The sub-layer's fields are merged without a prefix, and exactly n bytes are consumed
        // whatever the sub-layer consumed.
        merge_fields(map, engine.parse_layer(f.sub_protocol, body, n, message, message_len).fields);
    } else if (is_bytes_format(f.format)) {
        map.insert_or_assign(f.name, byte_vector(body, n));
    } else if (f.format == "string") {
        map.insert_or_assign(f.name, std::string(reinterpret_cast<const char*>(body), n));
    } else {
        // Formats other than bytes and string store the body length itself.
        map.insert_or_assign(f.name, as_signed(n));
    }
    return k + n;
}

void decode_computed(const FieldDef& f, FieldMap& map) {
    // Without a compiled expression the field is 0.
    const std::int64_t v = f.compiled ? expr_evaluate_tree(f.compiled->root.get(), map) : 0;
    map.insert_or_assign(f.name, v);
}

std::uint64_t decode_tlv(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                         std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                         std::uint64_t message_len) {
    const std::uint64_t t = def_size(f.type_size);
    const std::uint64_t m = def_size(f.tlv_length_size);
    // The zero-size guard matters: with no header bytes each pass would leave pos where it was,
    // and the loop would never end.
    if (available < t + m || t + m == 0) return 0;
    std::uint64_t pos = 0;
    while (pos + t + m <= available) {
        const std::int32_t type = type_value(bytes + pos, t);
        const std::uint64_t len = read_be(bytes + pos + t, static_cast<std::int64_t>(m));
        const std::uint64_t h = pos + t + m;
        // Entries with unmapped types are still consumed; trailing bytes shorter than an entry
        // header are left unconsumed.
        if (len > available - h) return h;  // the value does not fit: stop after its header
        auto mapped = f.type_mapping.find(type);
        if (mapped != f.type_mapping.end())
            merge_fields(map, engine.parse_layer(mapped->second, bytes + h, len, message, message_len).fields);
        pos = h + len;
    }
    return pos;
}

std::uint64_t decode_counted_list(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                                  std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                                  std::uint64_t message_len) {
    auto it = map.find(f.count_field);
    if (it == map.end()) return 0;
    const std::size_t kind = it->second.index();
    // The count must be an integer or float field decoded earlier; anything else consumes nothing.
    if (kind < 1 || kind > 3) return 0;
    const std::int64_t count = field_as_i64(it->second);
    if (count < 1) return 0;

    if (!f.item_protocol.empty()) {
        // Items are walked for their length only; their fields are dropped.
        std::uint64_t pos = 0;
        for (std::int64_t i = 0;; ++i) {
            const std::uint64_t took =
                engine.parse_layer(f.item_protocol, bytes + pos, available - pos, message, message_len).consumed;
            pos += took;
            // At least one item is tried; the walk stops on an item that consumes nothing, at the
            // count, or when the bytes run out.
            if (took == 0 || i + 1 >= count || pos >= available) break;
        }
        return pos;
    }

    if (f.size < 1) return 0;
    const auto s = static_cast<std::uint64_t>(f.size);
    std::vector<std::int64_t> items;
    // Capped by what can fit: a count of 1000000 over 8 available bytes with 2-byte items reserves
    // 4.
    items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), available / s)));
    std::uint64_t pos = 0;
    // Trailing bytes too few for a whole item are not consumed.
    for (std::int64_t i = 0; i < count && pos + s <= available; ++i) {
        items.push_back(as_signed(read_be(bytes + pos, f.size)));
        pos += s;
    }
    map.insert_or_assign(f.name, std::move(items));
    return pos;
}

std::uint64_t decode_rest(const FieldDef& f, const std::uint8_t* bytes, std::uint64_t available, FieldMap& map) {
    if (is_bytes_format(f.format))
        map.insert_or_assign(f.name, byte_vector(bytes, available));
    else
        map.insert_or_assign(f.name, as_signed(available));
    // Every available byte is consumed, even for a format that stores only the count.
    return available;
}

std::uint64_t decode_prefixed_list(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                                   std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                                   std::uint64_t message_len) {
    const std::uint64_t p = def_size(f.list_length_size);
    if (available < p) return 0;
    const std::uint64_t total = read_be(bytes, static_cast<std::int64_t>(p));
    // end counts the prefix too; a total that claims more than is left is clamped to the available
    // bytes.
    const std::uint64_t end = total > available - p ? available : p + total;

    if (f.type_size < 1) {
        // Plain items: a length prefix and that many bytes, kept as texts
        // whatever item_format says.
        std::vector<std::string> items;
        if (f.item_length_size >= 1) {
            const auto k = static_cast<std::uint64_t>(f.item_length_size);
            std::uint64_t pos = p;
            // With 1-byte prefixes, bytes 05 03 'a' 'b' 'c' 00 give end 6 and the items "abc" and
            // "".
            while (pos + k <= end) {
                const std::uint64_t n = read_be(bytes + pos, f.item_length_size);
                if (n > end - pos - k) break;
                items.emplace_back(reinterpret_cast<const char*>(bytes + pos + k), n);
                pos += k + n;
            }
        }
        map.insert_or_assign(f.name, std::move(items));
        // Returns end even when an item overran it or no item length was defined, so the whole
        // list is always skipped.
        return end;
    }

    // Typed items: the fields of each mapped item land under
    // "<protocol>.<field>".
    const auto t = static_cast<std::uint64_t>(f.type_size);
    const std::uint64_t k = def_size(f.item_length_size);
    std::uint64_t pos = p;
    while (pos + t + k <= end) {
        const std::int32_t type = type_value(bytes + pos, t);
        const std::uint64_t n = read_be(bytes + pos + t, static_cast<std::int64_t>(k));
        const std::uint64_t value_at = pos + t + k;
        if (n > end - value_at) break;
        auto mapped = f.type_mapping.find(type);
        if (mapped != f.type_mapping.end()) {
            const std::string& proto = mapped->second;
            LayerResult item = engine.parse_layer(proto, bytes + value_at, n, message, message_len);
            for (auto& [key, value] : item.fields) {
                std::string flat;
                flat.reserve(proto.size() + 1 + key.size());
                flat.append(proto).append(1, '.').append(key);
                // Item "opt" with field "code" lands as "opt.code"; a later item of the same
                // protocol overwrites an earlier one's values.
                map.insert_or_assign(std::move(flat), std::move(value));
            }
        }
        pos = value_at + n;
    }
    // Bytes after an item that does not fit are skipped up to end.
    return end;
}
