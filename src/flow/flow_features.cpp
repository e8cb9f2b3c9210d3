/*
 * Turns a flow's per-packet sequences into summary statistics. Each integer sequence is copied
 * into one reused double buffer and passed to compute_stats, and a has_ flag records whether it
 * had any values. Inter-arrival times are the differences of consecutive timestamps, kept in
 * iat_values and summarised only when there are at least two timestamps.
 */
#include "flow/flow_features.hpp"

#include "flow/flow.hpp"

namespace {

// Statistics of an integer sequence; false (and `out` untouched) when empty.
bool stats_of(const std::vector<std::int64_t>& seq, std::vector<double>& scratch, ArrayStats& out) {
    if (seq.empty()) return false;
    // Reusing the caller's buffer lets one allocation serve all seven sequences.
    scratch.assign(seq.begin(), seq.end());
    out = compute_stats(scratch.data(), scratch.size());
    return true;
}

}  // namespace

NativeFlowFeatures NativeFlow::compute_features() const {
    NativeFlowFeatures f;
    f.packet_count = metrics.packet_count;
    f.total_bytes = metrics.byte_count;
    // When end_time is not after start_time, duration is 0.
    f.duration = end_time > start_time ? end_time - start_time : 0.0;

    std::vector<double> scratch;
    f.has_packet_lengths = stats_of(seq_packet_lengths(), scratch, f.packet_lengths);
    f.has_ip_lengths = stats_of(seq_ip_lengths(), scratch, f.ip_lengths);
    f.has_trans_lengths = stats_of(seq_trans_lengths(), scratch, f.trans_lengths);
    f.has_app_lengths = stats_of(seq_app_lengths(), scratch, f.app_lengths);
    f.has_payload_bytes = stats_of(seq_payload_bytes(), scratch, f.payload_bytes);
    f.has_tcp_flags = stats_of(seq_tcp_flags(), scratch, f.tcp_flags);
    f.has_tcp_window = stats_of(seq_tcp_windows(), scratch, f.tcp_window);

    const std::vector<double>& times = seq_timestamps();
    // For example, timestamps 1.0, 1.5 and 3.0 give iat_values 0.5 and 1.5.
    if (times.size() >= 2) {
        f.iat_values.reserve(times.size() - 1);
        for (std::size_t i = 1; i < times.size(); ++i) f.iat_values.push_back(times[i] - times[i - 1]);
        f.iats = compute_stats(f.iat_values.data(), f.iat_values.size());
        f.has_iats = true;
    }
    return f;
}
