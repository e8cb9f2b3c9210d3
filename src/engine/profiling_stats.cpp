/*
 * Copies the global profiling counters into a nested Python dict. Each counter is read on its own
 * with a relaxed atomic load, so while parsing goes on the figures need not agree with one
 * another.
 */
#include "engine/profiling_stats.hpp"

#include "engine/profiling.hpp"

namespace py = pybind11;

py::dict profiling_get_stats() {
    // Name i labels g_profiling.primitives[i], so this list must follow the slot order. That order
    // differs from the PrimitiveType numbering: here computed comes before length_prefixed.
    static constexpr const char* kPrimitiveNames[kProfiledPrimitiveCount] = {
        "fixed", "bitfield", "computed", "length_prefixed", "hardcoded", "tlv",
        "counted_list", "rest", "prefixed_list", "repeat", "ext_list"};
    const auto& p = g_profiling;
    auto read = [](const std::atomic<std::uint64_t>& c) { return py::int_(c.load(std::memory_order_relaxed)); };
    py::dict out;
    out["total_ns"] = read(p.total_ns);
    out["parse_layer_ns"] = read(p.parse_layer_ns);
    out["fill_struct_ns"] = read(p.fill_struct_ns);
    out["next_proto_ns"] = read(p.next_proto_ns);
    out["total_packets"] = read(p.total_packets);
    out["total_layers"] = read(p.total_layers);
    py::dict prims;
    for (std::size_t i = 0; i < kProfiledPrimitiveCount; ++i) {
        py::dict one;
        one["ns"] = read(p.primitives[i].ns);
        one["count"] = read(p.primitives[i].calls);
        prims[kPrimitiveNames[i]] = one;
    }
    out["primitives"] = prims;
    return out;
}
