// Peak speed over an edge window: the shortest interval of the window, and
// the window checks at their exact boundaries (edges not yet arrived: -1000;
// first edge already overwritten: -1006), returned to the caller, which posts
// them. The window is a look-up on one tach record, tested on a record of its
// own; which record it reads is tested on a tach bank.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "naro_resample.h"
#include "support/tach_parts.h"
#include "tach/tach.h"

namespace {

using naro::tach_fifo_channel;

// The speed record on its own, at ppr pulses per revolution.
struct PeakRecord {
    std::int32_t ppr;
    tach_fifo_channel r;
    explicit PeakRecord(std::int32_t pulses_per_rev)
        : ppr(pulses_per_rev), r(narotest::tach_record(narotest::angle_of(pulses_per_rev), false)) {}
    std::int32_t window(std::uint64_t window_edges, std::uint64_t window_end, double *speed) const {
        return naro::speed_window_stats(&r, ppr, window_edges, window_end, speed);
    }
    void add(const std::vector<double> &times) {
        for (double t : times) EXPECT_TRUE(naro::store_edge(&r, t));
    }
};

TEST(PeakSpeed, ShortestIntervalOfTheWindow) {
    struct Case {
        const char *name;
        std::int32_t ppr;
        std::vector<double> times;
        std::uint64_t window_edges, window_end;
        double expected;
    };
    const double kInf = std::numeric_limits<double>::infinity();
    const Case table[] = {
        {"0.010, 0.008, 0.012", 1, {0.0, 0.010, 0.018, 0.030}, 4, 4, 1.0 / (0.018 - 0.010)},
        {"even spacing, 4 pulses per rev", 4, {1.0, 1.25, 1.5, 1.75, 2.0}, 5, 5, 1.0},
        {"only the window counts", 1, {0.0, 0.001, 0.5, 1.0, 1.25, 1.5}, 3, 6, 4.0},
        {"first interval is the shortest", 1, {0.0, 0.25, 1.0, 2.0}, 4, 4, 4.0},
        {"two edges", 2, {3.0, 3.5}, 2, 2, 1.0},
        {"equal times give infinity", 1, {0.0, 0.5, 0.5, 1.0}, 4, 4, kInf},
    };
    for (const Case &c : table) {
        PeakRecord p(c.ppr);
        p.add(c.times);
        double speed = -1.0;
        ASSERT_EQ(p.window(c.window_edges, c.window_end, &speed), 0) << c.name;
        EXPECT_DOUBLE_EQ(speed, c.expected) << c.name;
    }
}

// An interval that is not a number leaves the minimum as it is.
TEST(PeakSpeed, NotANumberIntervalIsSkipped) {
    PeakRecord p(1);
    p.add({0.0, 0.5, 0.75, 1.0});
    p.r.edges[2] = std::numeric_limits<double>::quiet_NaN();
    double speed = -1.0;
    ASSERT_EQ(p.window(4, 4, &speed), 0);
    EXPECT_EQ(speed, 2.0);
}

// The speed reference record of a two-channel bank is the one that is not
// the phase reference; the window reads that record, not the phase one.
TEST(PeakSpeed, UsesTheSpeedReferenceRecord) {
    naro::tach_bank bank;
    narotest::make_bank(bank, 2, 0, 10);
    for (double t : {0.0, 1.0, 2.0}) EXPECT_TRUE(naro::store_edge(&bank.records[0], t));  // once per revolution
    // 10 per revolution: shortest 0.025 s.
    for (double t : {0.0, 0.05, 0.1, 0.125}) EXPECT_TRUE(naro::store_edge(&bank.records[1], t));
    double speed = -1.0;
    ASSERT_EQ(naro::speed_window_stats(&bank.speed(), 10, 4, 4, &speed), 0);
    EXPECT_DOUBLE_EQ(speed, 4.0);
    EXPECT_EQ(naro::speed_window_stats(&bank.speed(), 10, 4, 5, &speed), NARO_E_NO_TACH_DATA);
}

TEST(PeakSpeed, WindowBoundaries) {
    PeakRecord p(1);
    std::vector<double> times;
    for (int k = 0; k < 40000; ++k) times.push_back(0.001 * k);
    p.add(std::vector<double>(times.begin(), times.begin() + 32768));
    double speed = -1.0;
    // Exactly 32768 edges: nothing is overwritten yet.
    EXPECT_EQ(p.window(32768, 32768, &speed), 0);
    // window_end = edge_count is accepted, one more is -1000.
    speed = -1.0;
    EXPECT_EQ(p.window(10, 32769, &speed), NARO_E_NO_TACH_DATA);
    EXPECT_EQ(speed, -1.0);

    p.add(std::vector<double>(times.begin() + 32768, times.end()));  // retained: 7232 ... 39999
    ASSERT_EQ(naro::oldest_edge(&p.r), 7232u);
    struct Case {
        std::uint64_t window_edges, window_end;
        std::int32_t rc;
    };
    const Case table[] = {
        {10, 40000, 0},
        {10, 40001, NARO_E_NO_TACH_DATA},
        {10, 7242, 0},                        // starts at 7232, the oldest retained edge
        {10, 7241, NARO_E_TACH_FIFO_OVERFLOW}, // starts at 7231
        {32768, 40000, 0},
        {32769, 40000, NARO_E_TACH_FIFO_OVERFLOW},
    };
    for (const Case &c : table) {
        speed = -1.0;
        EXPECT_EQ(p.window(c.window_edges, c.window_end, &speed), c.rc)
            << c.window_edges << " edges ending at " << c.window_end;
        if (c.rc == 0) {
            EXPECT_NEAR(speed, 1000.0, 1e-6);
        } else {
            EXPECT_EQ(speed, -1.0);
        }
    }
}

}  // namespace
