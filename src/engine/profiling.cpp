/*
 * Holds the process's single counters instance and maps loaded field types to counter slots.
 * Enabling stores the flag before zeroing, so additions made between the two steps are wiped.
 * Resetting zeroes the counters one at a time, not as a group, so a concurrent writer can leave
 * some counters holding a partial total.
 */
#include "engine/profiling.hpp"

ProfilingCounters g_profiling;

// Maps by name, since the report order differs (computed comes before length_prefixed there).
// ext_list is never returned, so its slot stays zero; count_ is no valid slot and must not index
// primitives.
ProfiledPrimitive profiled_primitive(PrimitiveType type) {
    switch (type) {
        case PrimitiveType::fixed: return ProfiledPrimitive::fixed;
        case PrimitiveType::bitfield: return ProfiledPrimitive::bitfield;
        case PrimitiveType::length_prefixed: return ProfiledPrimitive::length_prefixed;
        case PrimitiveType::computed: return ProfiledPrimitive::computed;
        case PrimitiveType::tlv: return ProfiledPrimitive::tlv;
        case PrimitiveType::counted_list: return ProfiledPrimitive::counted_list;
        case PrimitiveType::rest: return ProfiledPrimitive::rest;
        case PrimitiveType::hardcoded: return ProfiledPrimitive::hardcoded;
        case PrimitiveType::prefixed_list: return ProfiledPrimitive::prefixed_list;
        case PrimitiveType::repeat: return ProfiledPrimitive::repeat;
    }
    return ProfiledPrimitive::count_;
}

void profiling_reset() {
    auto& p = g_profiling;
    // Each counter is zeroed separately; writers running meanwhile keep adding.
    for (auto* c : {&p.total_ns, &p.parse_layer_ns, &p.fill_struct_ns, &p.next_proto_ns, &p.total_packets,
                    &p.total_layers})
        c->exchange(0);
    for (auto& prim : p.primitives) {
        prim.ns.exchange(0);
        prim.calls.exchange(0);
    }
}

void profiling_enable() {
    g_profiling.enabled.store(true, std::memory_order_relaxed);
    profiling_reset();
}

void profiling_disable() { g_profiling.enabled.store(false, std::memory_order_relaxed); }
