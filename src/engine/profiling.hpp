// Process-wide profiling counters: where decoding time goes.
//
// Writers add only while `enabled` reads true at the moment of the update.
// Counters are atomic so that no addition is lost; they only ever grow until
// reset.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "engine/protocol_def.hpp"

// The order in which the per-primitive counters are reported.
enum class ProfiledPrimitive : std::size_t {
    fixed,
    bitfield,
    computed,
    length_prefixed,
    hardcoded,
    tlv,
    counted_list,
    rest,
    prefixed_list,
    repeat,
    ext_list,  // no such field type loads; reported as zero
    count_
};

inline constexpr std::size_t kProfiledPrimitiveCount = static_cast<std::size_t>(ProfiledPrimitive::count_);

struct PrimitiveCounters {
    std::atomic<std::uint64_t> ns{0};
    std::atomic<std::uint64_t> calls{0};
};

struct ProfilingCounters {
    std::atomic<bool> enabled{false};  // relaxed reads: a plain flag, minus the data race
    std::atomic<std::uint64_t> total_ns{0};
    std::atomic<std::uint64_t> parse_layer_ns{0};
    std::atomic<std::uint64_t> fill_struct_ns{0};
    std::atomic<std::uint64_t> next_proto_ns{0};
    std::atomic<std::uint64_t> total_packets{0};
    std::atomic<std::uint64_t> total_layers{0};
    PrimitiveCounters primitives[kProfiledPrimitiveCount];
};

extern ProfilingCounters g_profiling;

inline bool profiling_on() { return g_profiling.enabled.load(std::memory_order_relaxed); }

inline void profiling_add(std::atomic<std::uint64_t>& counter, std::uint64_t v) {
    counter.fetch_add(v, std::memory_order_relaxed);
}

inline std::uint64_t monotonic_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Counter slot of a field type; types outside the ten give count_.
ProfiledPrimitive profiled_primitive(PrimitiveType type);

// Sets the flag, then zeroes every counter.
void profiling_enable();
// Clears the flag; counters keep their values.
void profiling_disable();
// Zeroes every counter; the flag is unchanged.
void profiling_reset();
