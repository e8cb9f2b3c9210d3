/*
 * Computes summary statistics of a direction-signed sequence in one pass. Each value's magnitude
 * feeds the overall sums and extremes and is copied for the median. Positive values go to an "up"
 * Side and negative magnitudes to a "down" Side. compute_stats then selects the median, and
 * write_stats_row flattens the result into the fixed kStatsWidth layout.
 */
#include "flow/array_stats.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A strict weak order even with NaNs (they sort last), so the selection
// below stays within its range whatever the input holds.
bool magnitude_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

double clamp_variance(double v) { return v < 0.0 ? 0.0 : v; }

// Running count, sum, sum of squares and extremes for one direction; lo and hi stay 0 until the
// first value arrives.
struct Side {
    std::int64_t n = 0;
    double total = 0.0;
    double sum_sq = 0.0;
    double lo = 0.0;
    double hi = 0.0;

    void add(double m) {
        if (n == 0) {
            lo = hi = m;
        } else {
            if (m < lo) lo = m;
            if (m > hi) hi = m;
        }
        ++n;
        total += m;
        sum_sq += m * m;
    }
    // An empty side reports a mean of 0 instead of dividing by zero.
    double mean() const { return n >= 2 ? total / static_cast<double>(n) : (n == 1 ? total : 0.0); }
    double std_dev() const {
        if (n < 2) return 0.0;
        double mu = total / static_cast<double>(n);
        // E[m²]−μ² can round slightly below zero when all values are equal; clamping keeps sqrt
        // from returning NaN.
        return std::sqrt(clamp_variance(sum_sq / static_cast<double>(n) - mu * mu));
    }
};

}  // namespace

ArrayStats compute_stats(const double* values, std::size_t count) {
    ArrayStats s;
    s.n = static_cast<std::int64_t>(count);
    if (count == 0) return s;

    std::vector<double> mags(count);
    Side up, dn;
    double sum = 0.0, sum_sq = 0.0;
    // Seeding from the first magnitude is sound because the early return guarantees count > 0.
    double lo = std::fabs(values[0]), hi = lo;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = values[i];
        const double m = std::fabs(v);
        sum += m;
        sum_sq += m * m;
        if (m < lo) lo = m;
        if (m > hi) hi = m;
        mags[i] = m;
        // Zeros and NaNs fail both tests, so they join neither side.
        if (v > 0) up.add(v);
        else if (v < 0) dn.add(m);
    }

    const double n = static_cast<double>(count);
    s.mean = sum / n;
    s.var = clamp_variance(sum_sq / n - s.mean * s.mean);
    s.std_val = std::sqrt(s.var);
    s.total = sum;
    s.lo = lo;
    s.hi = hi;

    const std::size_t mid = count / 2;
    std::nth_element(mags.begin(), mags.begin() + mid, mags.end(), magnitude_less);
    // With magnitudes {3,1,2,5}, mid is 2, index 2 holds 3, the largest element left of it is 2,
    // and the median is 2.5.
    if (count % 2 == 1) {
        s.median = mags[mid];
    } else {
        // The lower middle is the largest of the elements left of mid.
        double below = *std::max_element(mags.begin(), mags.begin() + mid, magnitude_less);
        s.median = (below + mags[mid]) / 2.0;
    }

    s.n_up = up.n;
    s.up_total = up.total;
    s.up_lo = up.lo;
    s.up_hi = up.hi;
    s.up_mean = up.mean();
    s.up_std = up.std_dev();
    s.n_dn = dn.n;
    s.dn_total = dn.total;
    s.dn_lo = dn.lo;
    s.dn_hi = dn.hi;
    s.dn_mean = dn.mean();
    s.dn_std = dn.std_dev();
    return s;
}

void write_stats_row(const ArrayStats& s, double* out) {
    // The range slot is derived here as hi − lo rather than stored in ArrayStats.
    const double row[kStatsWidth] = {
        s.mean,    s.std_val, s.var,     s.lo,
        s.hi,      s.hi - s.lo, s.median, s.total,
        s.up_mean, s.up_std,  s.up_lo,   s.up_hi,
        s.up_total, static_cast<double>(s.n_up), s.dn_mean, s.dn_std,
        s.dn_lo,   s.dn_hi,   s.dn_total, static_cast<double>(s.n_dn),
        static_cast<double>(s.n),
    };
    std::copy(row, row + kStatsWidth, out);
}
