/*
 * Turns native statistics and flow features into Python dicts and arrays. array_stats_to_dict
 * builds the 21-key statistics dict, deriving range as hi - lo. features_to_dict nests one such
 * dict for each feature that is present, then adds flow-level totals: these come from the
 * packet_lengths statistics when present, otherwise from the feature record's own fields.
 * compute_all_features_dicts applies this to every flow of a manager. compute_array_stats and
 * compute_batch_stats take any array-like input, converted to contiguous doubles, and return {}
 * for an empty input or skip it.
 */
#include "flow/stats_dicts.hpp"

#include <string>
#include <vector>

#include "engine/field_value.hpp"

namespace py = pybind11;

py::dict array_stats_to_dict(const ArrayStats& s) {
    py::dict d;
    d["mean"] = s.mean;
    d["std"] = s.std_val;
    d["var"] = s.var;
    d["min"] = s.lo;
    d["max"] = s.hi;
    // Range is derived rather than stored: lo 3 and hi 10 give 7.
    d["range"] = s.hi - s.lo;
    d["median"] = s.median;
    d["sum"] = s.total;
    d["up_mean"] = s.up_mean;
    d["up_std"] = s.up_std;
    d["up_min"] = s.up_lo;
    d["up_max"] = s.up_hi;
    d["up_sum"] = s.up_total;
    d["up_count"] = s.n_up;
    d["down_mean"] = s.dn_mean;
    d["down_std"] = s.dn_std;
    d["down_min"] = s.dn_lo;
    d["down_max"] = s.dn_hi;
    d["down_sum"] = s.dn_total;
    d["down_count"] = s.n_dn;
    d["count"] = s.n;
    return d;
}

py::dict features_to_dict(const NativeFlowFeatures& f) {
    py::dict d;
    // The table holds references into f, so it is valid only while f is, and it is used only
    // inside this call.
    const struct {
        const char* name;
        bool has;
        const ArrayStats& stats;
    } members[] = {
        {"packet_lengths", f.has_packet_lengths, f.packet_lengths},
        {"ip_lengths", f.has_ip_lengths, f.ip_lengths},
        {"trans_lengths", f.has_trans_lengths, f.trans_lengths},
        {"app_lengths", f.has_app_lengths, f.app_lengths},
        {"iats", f.has_iats, f.iats},
        {"payload_bytes", f.has_payload_bytes, f.payload_bytes},
        {"tcp_flags", f.has_tcp_flags, f.tcp_flags},
        {"tcp_window", f.has_tcp_window, f.tcp_window},
    };
    // A feature whose has flag is clear gets no key at all, not an empty dict.
    for (const auto& m : members)
        if (m.has) d[m.name] = array_stats_to_dict(m.stats);

    if (f.has_packet_lengths) {
        const ArrayStats& pl = f.packet_lengths;
        d["packet_count"] = pl.n;
        d["total_bytes"] = truncate_to_i64(pl.total);
        // With n_up 6 and n_dn 3 this gives 2.0; with no downstream packets it gives 0.0 instead
        // of dividing by zero.
        d["up_down_pkt_ratio"] =
            pl.n_dn > 0 ? static_cast<double>(pl.n_up) / static_cast<double>(pl.n_dn) : 0.0;
        // The byte totals are doubles, so this is a true quotient; a zero downstream total gives
        // 0.0.
        d["up_down_byte_ratio"] = pl.dn_total > 0 ? pl.up_total / pl.dn_total : 0.0;
    } else {
        // Without packet lengths, the count and bytes come from the record's own fields, and both
        // ratios read 0.0.
        d["packet_count"] = f.packet_count;
        d["total_bytes"] = f.total_bytes;
        d["up_down_pkt_ratio"] = 0.0;
        d["up_down_byte_ratio"] = 0.0;
    }
    // Duration is the sum of inter-arrival times when they exist, otherwise the stored duration.
    d["duration"] = f.has_iats ? f.iats.total : f.duration;
    return d;
}

py::dict compute_features_dict(const NativeFlow& flow) { return features_to_dict(flow.compute_features()); }

py::list compute_all_features_dicts(const NativeFlowManager& manager) {
    const auto flows = manager.get_all_flows();
    py::list out(flows.size());
    // Filling by index into a presized list keeps get_all_flows order.
    for (std::size_t i = 0; i < flows.size(); ++i) out[i] = compute_features_dict(*flows[i]);
    return out;
}

py::dict compute_array_stats(const StatsInputArray& arr) {
    // An empty array returns {} before compute_stats ever sees zero elements.
    if (arr.size() == 0) return py::dict();
    return array_stats_to_dict(compute_stats(arr.data(), static_cast<std::size_t>(arr.size())));
}

py::tuple compute_batch_stats(const py::dict& named_arrays) {
    // A snapshot of the items holds strong references, so a conversion that
    // runs Python code (an __array__ method) cannot free what we iterate.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(named_arrays.ptr()));
    // A null result means Python has set an error; throwing error_already_set passes that error
    // on.
    if (!items) throw py::error_already_set();

    std::vector<std::string> names;
    std::vector<ArrayStats> stats;
    for (py::handle item : items) {
        auto pair = item.cast<py::tuple>();
        py::object value = pair[1];
        // Constructing the array force-casts the value to C-ordered doubles, and it throws if the
        // value cannot be converted.
        StatsInputArray arr(value);
        // Skipping empty arrays keeps names and stats parallel, so row i always belongs to
        // names[i].
        if (arr.size() == 0) continue;
        // A key that is not a str fails the cast and aborts the whole call.
        names.push_back(py::cast<std::string>(pair[0]));
        stats.push_back(compute_stats(arr.data(), static_cast<std::size_t>(arr.size())));
    }

    // The result is one flat buffer of kStatsWidth values per kept name, with row i starting at i
    // * kStatsWidth; three kept arrays fill 3 * kStatsWidth doubles.
    py::array_t<double> out(static_cast<py::ssize_t>(stats.size() * kStatsWidth));
    double* dst = out.mutable_data();
    for (std::size_t i = 0; i < stats.size(); ++i) write_stats_row(stats[i], dst + i * kStatsWidth);
    py::list name_list(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) name_list[i] = py::str(names[i]);
    return py::make_tuple(name_list, out);
}
