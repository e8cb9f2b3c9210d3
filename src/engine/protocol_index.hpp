// A protocol name's entries in the engine's tables and the loader, resolved
// once and kept by name, so that the walk pays one cheap lookup per layer
// instead of a hash-table lookup for each table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/protocol_def.hpp"

template <class FastParser, class SlowFiller>
struct ResolvedProtocol {
    const FastParser* fast = nullptr;    // null: no fast parser
    const SlowFiller* filler = nullptr;  // null: no record filler
    const ProtocolDef* def = nullptr;    // null: no definition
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
    // The entry for `name`, or null when it is not indexed. An index built
    // against another state is emptied first.
    const Resolved* find(const std::string& name, const IndexedState& state) {
        if (!(state == state_)) {
            for (Slot& s : slots_) s.used = false;
            used_ = 0;
            state_ = state;
            return nullptr;
        }
        for (std::size_t i = hash(name) & kMask;; i = (i + 1) & kMask) {
            const Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.name == name) return &s.resolved;
        }
    }

    // Keeps `resolved` for `name` (not indexed yet) while there is room;
    // names past the room are resolved again on every lookup.
    void insert(const std::string& name, const Resolved& resolved) {
        if (used_ >= kMaxUsed) return;
        std::size_t i = hash(name) & kMask;
        while (slots_[i].used) i = (i + 1) & kMask;
        slots_[i].name = name;
        slots_[i].resolved = resolved;
        slots_[i].used = true;
        ++used_;
    }

private:
    static constexpr std::size_t kSlots = 256;
    static constexpr std::size_t kMask = kSlots - 1;
    static constexpr std::size_t kMaxUsed = kSlots * 3 / 4;  // probes stay short, and end

    // FNV-1a: protocol names are a few bytes long.
    static std::size_t hash(const std::string& name) {
        std::uint64_t h = 14695981039346656037ull;
        for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    struct Slot {
        std::string name;
        Resolved resolved;
        bool used = false;
    };
    std::array<Slot, kSlots> slots_{};
    std::size_t used_ = 0;
    IndexedState state_;
};
