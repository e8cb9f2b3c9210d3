// Summary statistics of a sequence whose signs carry direction: overall
// statistics over the magnitudes, "up" over the positive values and "down"
// over the magnitudes of the negative ones. Variances are population
// variances.
#pragma once

#include <cstddef>
#include <cstdint>

struct ArrayStats {
    double mean = 0.0;
    double std_val = 0.0;
    double var = 0.0;
    double lo = 0.0;
    double hi = 0.0;
    double median = 0.0;
    double total = 0.0;
    double up_mean = 0.0;
    double up_std = 0.0;
    double up_lo = 0.0;
    double up_hi = 0.0;
    double up_total = 0.0;
    double dn_mean = 0.0;
    double dn_std = 0.0;
    double dn_lo = 0.0;
    double dn_hi = 0.0;
    double dn_total = 0.0;
    std::int64_t n = 0;
    std::int64_t n_up = 0;
    std::int64_t n_dn = 0;
};

// One pass plus a linear-time selection for the median. Zeros and NaNs
// count in n and in the overall statistics only.
ArrayStats compute_stats(const double* values, std::size_t count);

// The 21 values of the flat statistics layout, in the order of the
// statistics dict: mean, std, var, min, max, range, median, sum, up_mean,
// up_std, up_min, up_max, up_sum, up_count, down_mean, down_std, down_min,
// down_max, down_sum, down_count, count.
constexpr std::size_t kStatsWidth = 21;
void write_stats_row(const ArrayStats& s, double* out);
