// Process-wide cache of the Python package's packet classes and a few
// constants, filled by the packet converter on first use and released from
// the interpreter's exit handlers.
#pragma once

#include <array>

#include <Python.h>

namespace zelvorin::python {

struct PacketClassCache {
    // Slots in fill order: the 20 classes of zelvorin.core.packet, then the
    // empty bytes object, None, True, False and the integer -1.
    static constexpr std::size_t kClasses = 20;
    static constexpr std::size_t kSlots = kClasses + 5;
    std::array<PyObject*, kSlots> slots{};
    bool ready = false;  // guard: every slot is filled
};

PacketClassCache& packet_class_cache();

// Drops every reference, last slot first, and clears the guard so that a
// later conversion fills the cache again. Needs the interpreter lock.
void release_packet_class_cache();

}  // namespace zelvorin::python
