/*
 * Decodes one layer from its ProtocolDef. Each field goes in order to its primitive decoder, and
 * the offset moves on by the bytes that field took. After the fields, the header size field may
 * lengthen the header, and the next protocol is chosen by mapping, then heuristics, then the
 * default. resolve memoizes the fast parser, filler and definition for a name, keyed on the
 * tables' generations and the definition count. A thread-local counter bounds re-entrant
 * sub-protocol parses, and timing is recorded only while profiling is on.
 */
#include "engine/protocol_engine.hpp"

#include <algorithm>
#include <cstring>

#include "engine/fast_parsers.hpp"
#include "engine/field_primitives.hpp"
#include "engine/hardcoded_decoders.hpp"
#include "engine/profiling.hpp"
#include "engine/record_fillers.hpp"
#include "engine/repeat_primitive.hpp"

namespace {

// Counts the parse_layer calls active on this thread. Sub-protocol decoders re-enter parse_layer,
// so a definition that refers to itself makes this grow.
thread_local int t_layer_nesting = 0;

// The guard is non-copyable, so each guard pairs exactly one increment with one decrement on every
// exit path.
struct NestingGuard {
    NestingGuard() { ++t_layer_nesting; }
    ~NestingGuard() { --t_layer_nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    // Checked after the increment, so with kMaxLayerNesting at 64 the 65th nested parse returns an
    // empty result.
    bool too_deep() const { return t_layer_nesting > kMaxLayerNesting; }
};

// Returns the bytes the field took, which parse_layer clamps to `available`. A computed field
// reads only fields already in the map and takes 0 bytes; a rest field takes everything left.
std::uint64_t dispatch(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                       std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                       std::uint64_t message_len) {
    switch (f.type) {
        case PrimitiveType::fixed: return decode_fixed(f, bytes, available, map);
        case PrimitiveType::bitfield: return decode_bitfield(f, bytes, available, map);
        case PrimitiveType::length_prefixed:
            return decode_length_prefixed(engine, f, bytes, available, map, message, message_len);
        case PrimitiveType::computed: decode_computed(f, map); return 0;
        case PrimitiveType::tlv: return decode_tlv(engine, f, bytes, available, map, message, message_len);
        case PrimitiveType::counted_list:
            return decode_counted_list(engine, f, bytes, available, map, message, message_len);
        case PrimitiveType::rest: decode_rest(f, bytes, available, map); return available;
        case PrimitiveType::hardcoded: return decode_hardcoded(f, bytes, available, map, message, message_len);
        case PrimitiveType::prefixed_list:
            return decode_prefixed_list(engine, f, bytes, available, map, message, message_len);
        case PrimitiveType::repeat: return decode_repeat(engine, f, bytes, available, map, message, message_len);
    }
    // Reached only for a value outside the enumerators; the field takes no bytes.
    return 0;
}

// The offset counts from `rest`. Each byte test checks offset < remaining first, so an offset past
// the data fails the test instead of reading past the end.
bool condition_holds(const HeuristicCondition& c, const std::uint8_t* rest, std::uint64_t remaining) {
    switch (c.kind) {
        case ConditionKind::byte_in:
            return c.offset < remaining &&
                   std::find(c.byte_in.begin(), c.byte_in.end(), rest[c.offset]) != c.byte_in.end();
        case ConditionKind::byte_eq: return c.offset < remaining && rest[c.offset] == c.byte_eq;
        case ConditionKind::byte_le: return c.offset < remaining && rest[c.offset] <= c.byte_le;
        case ConditionKind::prefix_in:
            // Prefixes are compared at the first byte after the header; the
            // offset plays no part.
            for (const auto& p : c.prefix_in)
                if (p.size() <= remaining && std::memcmp(rest, p.data(), p.size()) == 0) return true;
            return false;
    }
    // Reached only for a kind outside the enumerators; such a condition never blocks a match.
    return true;
}

// Mapping by the first candidate field whose value maps, then heuristics on
// the bytes after the header, then the default.
void choose_next_protocol(const NextProtocolDef& np, LayerResult& r, const std::uint8_t* data, std::uint64_t len) {
    for (const auto& name : np.field_names) {
        auto it = r.fields.find(name);
        if (it == r.fields.end()) continue;
        // The value is cut to 32 bits and then read as signed. For example, 0x100000006 keys as 6,
        // and 0xFFFFFFFF keys as -1.
        const auto key = static_cast<std::int32_t>(static_cast<std::uint32_t>(field_as_i64(it->second)));
        auto m = np.mapping.find(key);
        if (m != np.mapping.end()) {
            r.next_protocol = m->second;
            return;
        }
    }
    // Heuristics run only when bytes follow the header; if consumed equals len they are skipped.
    if (!np.heuristics.empty() && r.consumed < len) {
        const std::uint8_t* rest = data + r.consumed;
        const std::uint64_t remaining = len - r.consumed;
        for (const auto& h : np.heuristics) {
            // For example, a min_length of 5 with 4 bytes remaining skips this heuristic.
            if (h.min_length > remaining) continue;
            const bool match = std::all_of(h.conditions.begin(), h.conditions.end(),
                                           [&](const HeuristicCondition& c) { return condition_holds(c, rest, remaining); });
            if (!match) continue;
            if (!h.protocol.empty()) {
                r.next_protocol = h.protocol;
                return;
            }
            break;  // a match naming no protocol ends the search; the default decides
        }
    }
    // Also reached when no field maps and no heuristic names a protocol. An empty default leaves
    // next_protocol empty, which ends the walk.
    if (!np.default_protocol.empty()) r.next_protocol = np.default_protocol;
}

}  // namespace

ProtocolEngine::ProtocolEngine(const YamlLoader& l) : loader(l) {
    fast_parsers.max_load_factor(1.0f);
    slow_fillers.max_load_factor(1.0f);
    // The 21 fast parsers first, then the 22 fillers.
    register_fast_parsers(*this);
    register_record_fillers(*this);
}

ProtocolEngine::Resolved ProtocolEngine::resolve(const std::string& name) const {
    // A memo is valid only for this state. Any change to either table's generation, or a new
    // definition, empties the index at the next find.
    const IndexedState state{fast_parsers.generation(), slow_fillers.generation(), loader.protocols.size()};
    // find clears the index and returns null when the state has changed, so the first lookup after
    // a change always resolves afresh.
    if (const Resolved* known = index_.find(name, state)) return *known;
    Resolved r;
    if (const auto f = fast_parsers.find(name); f != fast_parsers.end()) r.fast = &f->second;
    if (const auto f = slow_fillers.find(name); f != slow_fillers.end()) r.filler = &f->second;
    r.def = loader.get_protocol(name);
    r.transport = name == "tcp" || name == "udp";
    // insert skips the name when the index is full (192 entries) or the name is empty; such names
    // are resolved again on every call.
    index_.insert(name, r);
    return r;
}

LayerResult ProtocolEngine::parse_layer(const std::string& protocol, const std::uint8_t* data, std::size_t len,
                                        const std::uint8_t* message, std::size_t message_len) const {
    return parse_layer(loader.get_protocol(protocol), data, len, message, message_len);
}

LayerResult ProtocolEngine::parse_layer(const ProtocolDef* def, const std::uint8_t* data, std::size_t len,
                                        const std::uint8_t* message, std::size_t message_len) const {
    LayerResult r;
    if (!def) return r;
    // The guard increments before the check, so its decrement still runs when too_deep ends the
    // parse early.
    NestingGuard nesting;
    if (nesting.too_deep()) return r;

    std::uint64_t offset = 0;
    for (const FieldDef& f : def->fields) {
        // Once the bytes run out, the first non-computed field ends the loop, so any computed
        // fields after it are skipped too.
        if (offset >= len && f.type != PrimitiveType::computed) break;
        // Cannot wrap, because offset only grows by amounts clamped to `available` and so never
        // exceeds len. It may be 0 for a computed field.
        const std::uint64_t available = len - offset;
        PrimitiveCounters* counters = nullptr;
        std::uint64_t started = 0;
        if (profiling_on()) {
            const auto slot = profiled_primitive(f.type);
            // count_ means the type has no profiling slot; counters stays null and no time is
            // recorded for it.
            if (slot != ProfiledPrimitive::count_) {
                counters = &g_profiling.primitives[static_cast<std::size_t>(slot)];
                profiling_add(counters->calls, 1);
                started = monotonic_ns();
            }
        }
        std::uint64_t took = 0;
        try {
            // Decoders write into r.fields and read earlier fields from it. message and
            // message_len pass through unchanged for nested parses.
            took = dispatch(*this, f, data + offset, available, r.fields, message, message_len);
        } catch (...) {
            // Keep what was stored, drop this field's bytes, end the layer.
            if (counters && profiling_on()) profiling_add(counters->ns, monotonic_ns() - started);
            break;
        }
        // profiling_on is checked again, so switching profiling off during a field adds no time.
        if (counters && profiling_on()) profiling_add(counters->ns, monotonic_ns() - started);
        // The clamp holds offset at or below len even if a decoder reports more than it had. For
        // example, took 30 with 20 available advances the offset by 20.
        offset += std::min(took, available);
    }
    r.consumed = offset;

    // The header size can lengthen the header, never shorten it below what
    // the fields took, and never past the layer.
    if (!def->header_size_field.empty()) {
        auto it = r.fields.find(def->header_size_field);
        if (it != r.fields.end()) {
            // A negative value becomes a huge unsigned number and fails u <= len. For example,
            // with fields taking 20 bytes and len 100: a header size of 24 gives consumed 24,
            // while 16 or 200 leave it at 20.
            const auto u = static_cast<std::uint64_t>(field_as_i64(it->second));
            if (offset < u && u <= len) r.consumed = u;
        }
    }

    // Zero means profiling was off at this point; no next-protocol time is then added, even if
    // profiling turns on meanwhile.
    const std::uint64_t next_started = profiling_on() ? monotonic_ns() : 0;
    if (def->next_protocol) choose_next_protocol(*def->next_protocol, r, data, len);
    // A non-first fragment carries no header of the next protocol.
    if (!r.next_protocol.empty() && (def->name == "ipv4" || def->name == "ipv6")) {
        auto it = r.fields.find("fragment_offset");
        // Only a positive fragment_offset clears the choice; a first fragment, at offset 0, keeps
        // it.
        if (it != r.fields.end() && field_as_i64(it->second) > 0) r.next_protocol.clear();
    }
    if (next_started && profiling_on()) profiling_add(g_profiling.next_proto_ns, monotonic_ns() - next_started);
    return r;
}

// For example, a total length of 60 gives 60 with 100 bytes remaining, and 40 with 40 remaining.
std::uint64_t apply_total_length_cap(const ProtocolDef* def, const FieldMap& fields, std::uint64_t remaining) {
    if (!def || def->total_length_field.empty()) return remaining;
    auto it = fields.find(def->total_length_field);
    if (it == fields.end()) return remaining;
    return std::min(static_cast<std::uint64_t>(field_as_i64(it->second)), remaining);
}
