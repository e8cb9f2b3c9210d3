// Process-wide cache of the Python package's packet classes and a few
// constants, filled by the packet converter on first use and released from
// the interpreter's exit handlers.
#pragma once

#include <array>
#include <cstddef>

#include <Python.h>

namespace zelvorin::python {

// Slots in fill order: the 20 classes of zelvorin.core.packet, then the
// constants.
enum PacketClassSlot : std::size_t {
    kParsedPacket,
    kEthernetInfo,
    kIPInfo,
    kIP6Info,
    kTCPInfo,
    kUDPInfo,
    kTLSInfo,
    kDNSInfo,
    kARPInfo,
    kICMPInfo,
    kICMP6Info,
    kVLANInfo,
    kSLLInfo,
    kSLL2Info,
    kGREInfo,
    kVXLANInfo,
    kMPLSInfo,
    kDHCPInfo,
    kDHCPv6Info,
    kQUICInfo,
    kEmptyBytes,
    kNone,
    kTrue,
    kFalse,
    kMinusOne,
    kPacketClassSlots,
};

struct PacketClassCache {
    static constexpr std::size_t kClasses = kEmptyBytes;
    static constexpr std::size_t kSlots = kPacketClassSlots;
    std::array<PyObject*, kSlots> slots{};
    bool ready = false;  // guard: every slot is filled
};

PacketClassCache& packet_class_cache();

// Imports zelvorin.core.packet and fills every slot unless the guard is set.
// A failure raises the pending Python error (pybind11::error_already_set) or
// pybind11's allocation error and leaves the guard clear, so the next call
// starts over. Needs the interpreter lock.
PacketClassCache& filled_packet_class_cache();

// Drops every reference, last slot first, and clears the guard so that a
// later conversion fills the cache again. Needs the interpreter lock.
void release_packet_class_cache();

}  // namespace zelvorin::python
