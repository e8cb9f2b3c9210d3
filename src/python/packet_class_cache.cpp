/*
 * Keeps one process-wide table of strong references: the packet classes looked up by name in
 * zelvorin.core.packet, then an empty bytes object, None, True, False and -1. packet_class_cache
 * hands out the single static table. filled_packet_class_cache fills it on first use and marks it
 * ready only after every slot is stored. release_packet_class_cache drops every reference and
 * clears ready, so a later call fills the table again.
 */
#include "python/packet_class_cache.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace zelvorin::python {

namespace {

// Slot i receives the class named at index i, so this order is the slot order.
constexpr std::array<const char*, PacketClassCache::kClasses> kClassNames = {
    "ParsedPacket", "EthernetInfo", "IPInfo",    "IP6Info",   "TCPInfo",    "UDPInfo",  "TLSInfo",
    "DNSInfo",      "ARPInfo",      "ICMPInfo",  "ICMP6Info", "VLANInfo",   "SLLInfo",  "SLL2Info",
    "GREInfo",      "VXLANInfo",    "MPLSInfo",  "DHCPInfo",  "DHCPv6Info", "QUICInfo",
};

// Stores a new reference, releasing whatever an earlier (failed or
// concurrent) fill left in the slot.
void store(PacketClassCache& cache, std::size_t slot, PyObject* value) { Py_XSETREF(cache.slots[slot], value); }

}  // namespace

PacketClassCache& packet_class_cache() {
    static PacketClassCache cache;
    return cache;
}

PacketClassCache& filled_packet_class_cache() {
    auto& cache = packet_class_cache();
    // Once ready, later calls return without any Python lookups.
    if (cache.ready) return cache;

    // The interpreter's table of loaded modules keeps the module itself.
    py::module_ mod = py::module_::import("zelvorin.core.packet");
    for (std::size_t i = 0; i < kClassNames.size(); ++i) {
        PyObject* cls = PyObject_GetAttrString(mod.ptr(), kClassNames[i]);
        // A missing class raises while ready is still false; the slots stored so far stay, and the
        // next fill replaces them through store.
        if (!cls) throw py::error_already_set();
        store(cache, i, cls);
    }
    PyObject* empty = PyBytes_FromStringAndSize(nullptr, 0);
    if (!empty) py::pybind11_fail("Could not allocate bytes object!");
    store(cache, kEmptyBytes, empty);
    store(cache, kNone, Py_NewRef(Py_None));
    store(cache, kTrue, Py_NewRef(Py_True));
    store(cache, kFalse, Py_NewRef(Py_False));
    PyObject* minus_one = PyLong_FromLong(-1);
    if (!minus_one) py::pybind11_fail("Could not allocate int object!");
    store(cache, kMinusOne, minus_one);
    // Set only after every slot is stored, so a partial fill is never reported as ready.
    cache.ready = true;
    return cache;
}

void release_packet_class_cache() {
    auto& cache = packet_class_cache();
    // Py_CLEAR nulls each slot, so a second release, or a later refill, finds empty slots.
    for (auto it = cache.slots.rbegin(); it != cache.slots.rend(); ++it) {
        Py_CLEAR(*it);
    }
    cache.ready = false;
}

}  // namespace zelvorin::python
