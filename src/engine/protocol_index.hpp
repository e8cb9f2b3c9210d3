// What a protocol name resolves to (a definition; the engine's fast parser,
// filler and definition), resolved once and kept by name, so that a walk
// pays one cheap lookup per layer instead of a tree or hash-table lookup
// for each table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/protocol_def.hpp"
#include "engine/text_compare.hpp"

template <class FastParser, class SlowFiller>
struct ResolvedProtocol {
    const FastParser* fast = nullptr;    // null: no fast parser
    const SlowFiller* filler = nullptr;  // null: no record filler
    const ProtocolDef* def = nullptr;    // null: no definition
    bool transport = false;              // "tcp" or "udp": the application-layer rule starts after it
};

// What the index was built against: the generations of the two tables and
// the number of definitions (definitions are added or replaced in place and
// never removed, so a definition pointer stays valid and a name without one
// can gain one only when the count grows).
struct IndexedState {
    std::uint64_t fast_generation = 0;
    std::uint64_t filler_generation = 0;
    std::size_t definitions = 0;
    bool operator==(const IndexedState&) const = default;
};

template <class Resolved>
class ProtocolIndex {
public:
    ProtocolIndex() = default;
    // A copy starts empty: the entries point into the tables of the object
    // that owns the original.
    ProtocolIndex(const ProtocolIndex&) {}
    ProtocolIndex& operator=(const ProtocolIndex&) {
        clear();
        return *this;
    }

    // The entry for `name`, or null when it is not indexed. An index built
    // against another state is emptied first.
    const Resolved* find(const std::string& name, const IndexedState& state) {
        if (!(state == state_)) {
            clear();
            state_ = state;
            return nullptr;
        }
        if (name.empty()) return nullptr;  // an empty name marks a free slot
        for (std::size_t i = hash(name) & kMask;; i = (i + 1) & kMask) {
            const Slot& s = slots_[i];
            if (s.name.empty()) return nullptr;
            if (same_text(s.name, name)) return &s.resolved;
        }
    }

    // Keeps `resolved` for `name` (not indexed yet) while there is room;
    // names past the room, and the empty name, are resolved again on every
    // lookup.
    void insert(const std::string& name, const Resolved& resolved) {
        if (used_ >= kMaxUsed || name.empty()) return;
        std::size_t i = hash(name) & kMask;
        while (!slots_[i].name.empty()) i = (i + 1) & kMask;
        slots_[i].resolved = resolved;
        slots_[i].name = name;
        ++used_;
    }

private:
    void clear() {
        for (Slot& s : slots_) s.name.clear();
        used_ = 0;
    }

    static constexpr std::size_t kSlots = 256;
    static constexpr std::size_t kMask = kSlots - 1;
    static constexpr std::size_t kMaxUsed = kSlots * 3 / 4;  // probes stay short, and end

    // Protocol names are a few bytes long: their first and last eight (or
    // four) bytes and their length, mixed by multiplication, spread them
    // well enough, without a loop over the bytes.
    static std::size_t hash(const std::string& name) {
        const TextEnds e = text_ends(name);
        std::uint64_t h = (e.head ^ (e.tail * 0x9E3779B97F4A7C15ull)) + name.size();
        h *= 0xFF51AFD7ED558CCDull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }

    struct Slot {
        Resolved resolved;
        std::string name;  // empty: free
    };
    std::array<Slot, kSlots> slots_{};
    std::size_t used_ = 0;
    IndexedState state_;
};
