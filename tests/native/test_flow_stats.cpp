// Array statistics and per-flow features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "flow/array_stats.hpp"
#include "flow/flow.hpp"
#include "flow/flow_features.hpp"
#include "flow_packets.hpp"

namespace {

ArrayStats stats(const std::vector<double>& v) { return compute_stats(v.data(), v.size()); }

// Median by sorting, independent of the selection in compute_stats.
double sorted_median(std::vector<double> v) {
    // compute_stats takes its median over magnitudes, as the {3, -4, 0} case (median 3 of 0, 3, 4)
    // shows. So the reference drops signs before sorting.
    for (double& x : v) x = std::fabs(x);
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    // For an even count, the median is the mean of the two middle values.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

TEST(ArrayStats, Cases) {
    // The overall fields are over magnitudes, and variance is the population form E[x²] - mean².
    // For {3, -4, 0}: total 7, mean 7/3, var 25/3 - 49/9. Positives form the up block and
    // negatives, by magnitude, the down block, while zeros count in neither. So {0, 0} has n 2 but
    // empty blocks, and {-2, -4, -6} gives a down std of sqrt(8/3).
    struct Case {
        std::vector<double> in;
        double mean, var, lo, hi, median, total;
        std::int64_t n_up;
        double up_mean, up_std, up_lo, up_hi, up_total;
        std::int64_t n_dn;
        double dn_mean, dn_std, dn_lo, dn_hi, dn_total;
    } cases[] = {
        {{}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {{5}, 5, 0, 5, 5, 5, 5, 1, 5, 0, 5, 5, 5, 0, 0, 0, 0, 0, 0},
        {{3, -4, 0}, 7.0 / 3, 25.0 / 3 - 49.0 / 9, 0, 4, 3, 7, 1, 3, 0, 3, 3, 3, 1, 4, 0, 4, 4, 4},
        {{1, 2, 3, 4}, 2.5, 1.25, 1, 4, 2.5, 10, 4, 2.5, std::sqrt(1.25), 1, 4, 10, 0, 0, 0, 0, 0, 0},
        {{4, 1, 3}, 8.0 / 3, 26.0 / 3 - 64.0 / 9, 1, 4, 3, 8, 3, 8.0 / 3, std::sqrt(26.0 / 3 - 64.0 / 9),
         1, 4, 8, 0, 0, 0, 0, 0, 0},
        {{2, 4, 4, 4, 5, 5, 7, 9}, 5, 4, 2, 9, 4.5, 40, 8, 5, 2, 2, 9, 40, 0, 0, 0, 0, 0, 0},
        {{-2, -4, -6, 1}, 13.0 / 4, 57.0 / 4 - 169.0 / 16, 1, 6, 3, 13, 1, 1, 0, 1, 1, 1, 3, 4,
         std::sqrt(8.0 / 3), 2, 6, 12},
        {{0, 0}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ArrayStats s = stats(c.in);
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(s.n, static_cast<std::int64_t>(c.in.size()));
        EXPECT_DOUBLE_EQ(s.mean, c.mean);
        // Variances are differences of nearby quantities, so they are compared within a tolerance
        // rather than exactly.
        EXPECT_NEAR(s.var, c.var, 1e-12);
        EXPECT_NEAR(s.std_val, std::sqrt(c.var), 1e-12);
        EXPECT_EQ(s.lo, c.lo);
        EXPECT_EQ(s.hi, c.hi);
        EXPECT_DOUBLE_EQ(s.median, c.median);
        EXPECT_DOUBLE_EQ(s.total, c.total);
        EXPECT_EQ(s.n_up, c.n_up);
        EXPECT_DOUBLE_EQ(s.up_mean, c.up_mean);
        EXPECT_NEAR(s.up_std, c.up_std, 1e-12);
        EXPECT_EQ(s.up_lo, c.up_lo);
        EXPECT_EQ(s.up_hi, c.up_hi);
        EXPECT_DOUBLE_EQ(s.up_total, c.up_total);
        EXPECT_EQ(s.n_dn, c.n_dn);
        EXPECT_DOUBLE_EQ(s.dn_mean, c.dn_mean);
        EXPECT_NEAR(s.dn_std, c.dn_std, 1e-12);
        EXPECT_EQ(s.dn_lo, c.dn_lo);
        EXPECT_EQ(s.dn_hi, c.dn_hi);
        EXPECT_DOUBLE_EQ(s.dn_total, c.dn_total);
    }
}

TEST(ArrayStats, MedianAgreesWithSorting) {
    std::mt19937 rng(7);
    // Integers from -50 to 50 produce many ties and zeros, and the fixed seed keeps every trial
    // reproducible.
    std::uniform_int_distribution<int> len(1, 60), val(-50, 50);
    for (int trial = 0; trial < 500; ++trial) {
        std::vector<double> v(len(rng));
        for (double& x : v) x = val(rng);  // many ties
        EXPECT_DOUBLE_EQ(stats(v).median, sorted_median(v)) << testing::PrintToString(v);
    }
}

TEST(ArrayStats, NanStaysInsideTheSelection) {
    const double nan = std::nan("");
    ArrayStats s = stats({nan, 3, nan, 1, 2, nan, 5});
    // The NaNs count in n but in neither block, so n_up is 4 and n_dn 0, and the mean becomes NaN.
    EXPECT_EQ(s.n, 7);
    EXPECT_EQ(s.n_up, 4);
    EXPECT_EQ(s.n_dn, 0);
    EXPECT_TRUE(std::isnan(s.mean));
    EXPECT_EQ(s.median, 5);  // NaNs order last: 1 2 3 5 nan nan nan
    // Four values average positions 1 and 2 of 1, 2, NaN, NaN, giving (2 + NaN) / 2, which is NaN.
    EXPECT_TRUE(std::isnan(stats({1, 2, nan, nan}).median));
}

TEST(ArrayStats, FlatRowOrder) {
    ArrayStats s = stats({3, -4, 0, 10});
    double row[kStatsWidth];
    write_stats_row(s, row);
    // The row is mean, std, var, lo, hi, range, median and total, then the up block and its count,
    // then the down block and its count, and finally n. For {3, -4, 0, 10}, the counts are 2 up (3
    // and 10), 1 down and 4 overall, stored as doubles.
    const double expected[kStatsWidth] = {s.mean,     s.std_val,  s.var,    s.lo,     s.hi,
                                          s.hi - s.lo, s.median,  s.total,  s.up_mean, s.up_std,
                                          s.up_lo,    s.up_hi,    s.up_total, 2.0,     s.dn_mean,
                                          s.dn_std,   s.dn_lo,    s.dn_hi,  s.dn_total, 1.0,
                                          4.0};
    for (std::size_t i = 0; i < kStatsWidth; ++i) EXPECT_EQ(row[i], expected[i]) << i;
}

TEST(FlowFeatures, FromSequences) {
    NativeFlow f;
    f.key = {"10.0.0.1", "10.0.0.2", 1234, 80, 6, 0};
    f.start_time = f.end_time = 1.0;
    // The first three packets come from the key's source, so they are upstream. Their timestamps
    // are added out of order.
    for (double t : {1.0, 3.0, 2.0}) f.add_packet(make_packet({.ts = t, .wirelen = 100}));
    f.add_packet(make_packet(reply(PacketSpec{.ts = 2.5, .wirelen = 40})));

    NativeFlowFeatures x = f.compute_features();
    // Inter-arrival times are differences in the order packets were added, not sorted: 1→3 gives
    // 2, 3→2 gives -1 and 2→2.5 gives 0.5. Their total is 3.5.
    EXPECT_EQ(x.iat_values, (std::vector<double>{2.0, -1.0, 0.5}));
    EXPECT_TRUE(x.has_iats);
    EXPECT_DOUBLE_EQ(x.iats.total, 3.5);
    // The duration is end_time 3 minus start_time 1. total_bytes is 3 × 100 + 40.
    EXPECT_DOUBLE_EQ(x.duration, 2.0);
    EXPECT_EQ(x.packet_count, 4);
    EXPECT_EQ(x.total_bytes, 340);
    EXPECT_TRUE(x.has_packet_lengths && x.has_ip_lengths && x.has_trans_lengths &&
                x.has_app_lengths && x.has_payload_bytes && x.has_tcp_flags && x.has_tcp_window);
    EXPECT_EQ(x.packet_lengths.n_up, 3);
    EXPECT_EQ(x.packet_lengths.n_dn, 1);
    EXPECT_DOUBLE_EQ(x.packet_lengths.dn_total, 40);
    EXPECT_DOUBLE_EQ(x.tcp_window.mean, 1000);
}

TEST(FlowFeatures, EmptyAndSinglePacketAndUdp) {
    NativeFlowFeatures none = NativeFlow().compute_features();
    EXPECT_FALSE(none.has_packet_lengths || none.has_iats || none.has_tcp_flags);
    EXPECT_EQ(none.packet_lengths.n, 0);

    NativeFlow one;
    one.add_packet(make_packet({.l4 = L4::udp}));
    NativeFlowFeatures x = one.compute_features();
    EXPECT_TRUE(x.has_packet_lengths);
    // Inter-arrival statistics need at least two packets, so a single packet has lengths but no
    // IATs. Being UDP, it also has no TCP statistics.
    EXPECT_FALSE(x.has_iats);
    EXPECT_TRUE(x.iat_values.empty());
    EXPECT_FALSE(x.has_tcp_flags);
    EXPECT_FALSE(x.has_tcp_window);
    EXPECT_EQ(x.tcp_flags.n, 0);

    NativeFlow backwards;
    backwards.start_time = 10;
    backwards.end_time = 4;
    // An end_time before start_time yields a duration of 0 rather than -6.
    EXPECT_EQ(backwards.compute_features().duration, 0.0);
}
