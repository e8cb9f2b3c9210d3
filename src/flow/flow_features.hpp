// Per-flow features: statistics of a flow's per-packet sequences.
#pragma once

#include <cstdint>
#include <vector>

#include "flow/array_stats.hpp"

struct NativeFlowFeatures {
    ArrayStats packet_lengths;
    ArrayStats ip_lengths;
    ArrayStats trans_lengths;
    ArrayStats app_lengths;
    ArrayStats iats;
    ArrayStats payload_bytes;
    ArrayStats tcp_flags;
    ArrayStats tcp_window;
    // Each has_ flag tells whether the matching ArrayStats was filled; when it is false, that
    // statistics field keeps its default value.
    bool has_packet_lengths = false;
    bool has_ip_lengths = false;
    bool has_trans_lengths = false;
    bool has_app_lengths = false;
    bool has_iats = false;
    bool has_payload_bytes = false;
    bool has_tcp_flags = false;
    bool has_tcp_window = false;
    std::vector<double> iat_values;  // successive timestamp differences
    double duration = 0.0;           // end_time - start_time, never negative
    // These two totals are copied from the flow's metrics, not counted from the stored packets.
    std::int64_t packet_count = 0;
    std::int64_t total_bytes = 0;
};
