// Resample positions: where each point of a record lies in a FIFO level, in
// edge mode (at the tachometer edges) and in order mode (equal shaft-angle
// steps through each edge's quadratic angle model), with the point times and
// the position dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "resample/resample.h"
#include "support/machine_parts.h"
#include "support/naro_test.h"
#include "support/tach_parts.h"
#include "support/temp_dir.h"
#include "tach/tach.h"

namespace {

using naro::tach_fifo_channel;

constexpr double kSentinel = -7777.0;
constexpr std::int64_t kIndexSentinel = -777777;

// The parts of a session after its order setup (one channel at 51200 samples
// per second), reached through the speed reference's tach record.
struct Bench {
    narotest::MachineParts parts;
    naro::record_sink sink;  // the caller's arrays of one process call
    Bench(int32_t pulses_per_rev, double order_resolution, double max_order)
        : parts(args(pulses_per_rev), order_resolution, max_order) {}
    static narotest::InitArgs args(int32_t ppr) {
        narotest::InitArgs a;
        a.pulses_per_rev = ppr;
        return a;
    }
    naro::machine_config &cfg() { return parts.cfg; }
    tach_fifo_channel *tach() { return &parts.tach.speed(); }
    naro::resample_buffer &buffer() { return parts.records; }
    // Stores edges as the tachometer path does, coefficients included.
    void store(const std::vector<double> &times) { narotest::add_edges(*tach(), times); }
    void fill_index_sentinels() {
        for (int32_t i = 0; i < buffer().resample_length; ++i) {
            buffer().resample_index[i] = kIndexSentinel;
            buffer().resample_frac[i] = kSentinel;
        }
    }
    std::vector<int32_t> errors() const { return parts.posted(); }
};

std::vector<double> even_edges(int count, double spacing) {
    std::vector<double> t;
    for (int k = 0; k < count; ++k) t.push_back(k * spacing);
    return t;
}

// The positions of a record triggered at trigger_time, located as the record
// production locates it (a trigger that cannot be located starts at edge 0).
naro::positions_outcome order_positions_at(std::uint64_t window_edges, Bench &b, double trigger_time, double period,
                                           double offset) {
    std::uint64_t edge = 0;
    double pulses = 0.0;
    naro::locate_angle_on(b.tach(), trigger_time, &edge, &pulses);
    return naro::order_positions(window_edges, naro::record_job_of(b.parts.machine()), b.sink, edge, pulses, period,
                                 offset);
}

naro::positions_outcome edge_positions_at(Bench &b, double trigger_time, double period, double offset) {
    std::uint64_t edge = 0;
    double pulses = 0.0;
    naro::locate_angle_on(b.tach(), trigger_time, &edge, &pulses);
    return naro::edge_positions(naro::record_job_of(b.parts.machine()), b.sink, edge, period, offset);
}

// Exact sample position of point i, recovered from its index and fraction.
double position_of(Bench &b, int32_t i) {
    return static_cast<double>(b.buffer().resample_index[i] + 4) + (1.0 - b.buffer().resample_frac[i]);
}

// ---------------------------------------------------------------------------
// Edge mode

struct EdgeCase {
    const char *name;
    double offset;
    std::int64_t index_base;  // index of point k is 16 (L + k) + index_base
    double frac;
};

TEST(EdgePositions, IndexAndFractionAtEveryEdge) {
    // Edge k at k/64 s and 1024 samples per second: edge k lies 16 k samples in.
    const EdgeCase cases[] = {
        {"half sample", 31.5, 27, 0.5},
        {"exact integer position", 32.0, 28, 1.0},
        {"quarter past", 0.25, -4, 0.75},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(8, 1.0, 0.0);  // edge mode, 8 points per record
        ASSERT_EQ(b.cfg().record_length, 8);
        b.store(even_edges(20, 1.0 / 64.0));
        const std::uint64_t L = 5;
        ASSERT_EQ(edge_positions_at(b, (L + 0.3) / 64.0, 1.0 / 1024.0, c.offset), naro::positions_outcome::placed);
        for (int32_t k = 0; k < 8; ++k) {
            EXPECT_EQ(b.buffer().resample_index[k], 16 * static_cast<std::int64_t>(L + k) + c.index_base) << k;
            EXPECT_EQ(b.buffer().resample_frac[k], c.frac) << k;
        }
        EXPECT_TRUE(b.errors().empty());
    }
}

TEST(EdgePositions, NeedsTheEdgeAfterTheRecord) {
    // The record's last edge is L + 7; edge L + 8 must already be stored.
    struct Case {
        int edges;
        naro::positions_outcome result;
    } const cases[] = {{13, naro::positions_outcome::edges_missing}, {14, naro::positions_outcome::placed}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.edges);
        Bench b(8, 1.0, 0.0);
        b.store(even_edges(c.edges, 1.0 / 64.0));
        b.fill_index_sentinels();
        const std::uint64_t L = 5;  // L + record_length = 13
        EXPECT_EQ(edge_positions_at(b, L / 64.0, 1.0 / 1024.0, 31.5), c.result);
        if (c.result != naro::positions_outcome::placed) {
            EXPECT_TRUE(b.errors().empty());  // returned, not posted: the record's caller posts it
            for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(b.buffer().resample_index[k], kIndexSentinel);
        } else {
            EXPECT_EQ(b.buffer().resample_index[7], 16 * 12 + 27);
        }
    }
}

TEST(PointTimes, EachArrayWrittenOnlyWhenPresentAtItsRecordsBlock) {
    // Record number 2 of a call with 512 points: entries 1024 ... 1535.
    struct Case {
        bool seconds, fraction;
    } const cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + std::to_string(c.fraction));
        Bench b(512, 1.0, 0.0);
        ASSERT_EQ(b.cfg().record_length, 512);
        b.store(even_edges(600, 1.0 / 64.0));
        std::vector<double> secs(2048, kSentinel), fracs(2048, kSentinel);
        b.sink.point_seconds = c.seconds ? secs.data() : nullptr;
        b.sink.point_fraction = c.fraction ? fracs.data() : nullptr;
        b.sink.records_done = 2;
        b.parts.clock.origin_seconds = 100.0;
        b.parts.clock.origin_fraction = 0.25;
        const std::uint64_t L = 40;
        ASSERT_EQ(edge_positions_at(b, L / 64.0, 1.0 / 1024.0, 31.5), naro::positions_outcome::placed);
        for (int i = 0; i < 2048; ++i) {
            const bool in_block = i >= 1024 && i < 1536;
            if (!in_block || !c.seconds) {
                EXPECT_EQ(secs[i], kSentinel) << i;
            }
            if (!in_block || !c.fraction) {
                EXPECT_EQ(fracs[i], kSentinel) << i;
            }
            if (!in_block) continue;
            const double edge = (L + (i - 1024)) / 64.0;  // seconds after the origin
            if (c.seconds) {
                EXPECT_EQ(secs[i], 100.0 + std::floor(0.25 + edge)) << i;
            }
            if (c.fraction) {
                EXPECT_GE(fracs[i], 0.0);
                EXPECT_LT(fracs[i], 1.0);
                EXPECT_NEAR(fracs[i], 0.25 + edge - std::floor(0.25 + edge), 1e-12) << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Order mode. Four pulses per revolution, records of one revolution with 16
// points: an angle step t of 0.25 pulses.

struct OrderBench : Bench {
    std::vector<double> secs = std::vector<double>(64, kSentinel), fracs = std::vector<double>(64, kSentinel);
    OrderBench() : Bench(4, 1.0, 2.0) {
        EXPECT_EQ(cfg().record_length, 16);
        sink.point_seconds = secs.data();
        sink.point_fraction = fracs.data();
    }
    double point_time(int i) const { return secs[i] + fracs[i]; }
    static std::uint64_t window_edges() { return 4 + 3; }
};

constexpr double kT = 1.0 / 32.0;  // edge spacing at constant speed

TEST(OrderPositions, PointsSitAtEqualAngleStepsOfTheShaft) {
    // Edges from a shaft whose angle is quadratic in time: the model through
    // any three of them is exact, so point k lies at the trigger's angle plus
    // k steps, across every segment boundary.
    struct Case {
        const char *name;
        double f0, alpha;  // rev/s, rev/s^2
    } const cases[] = {
        {"constant speed", 8.0, 0.0},
        {"run-up", 6.0, 9.0},
        {"run-down", 10.0, -7.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OrderBench b;
        narotest::RunUp run{c.f0, c.alpha};
        b.store(run.edges(4, 0.0, 0.9));
        const double trigger = run.time_of(3.2 / 4.0);  // 0.2 pulses past edge 3
        ASSERT_EQ(order_positions_at(OrderBench::window_edges(), b, trigger, 1.0 / 1024.0, 31.5), naro::positions_outcome::placed);
        for (int k = 0; k < 16; ++k) {
            const double pulses = 4.0 * run.revolutions(b.point_time(k));
            EXPECT_NEAR(pulses, 3.2 + 0.25 * k, 1e-9) << k;
        }
        for (int k = 16; k < 64; ++k) {
            EXPECT_EQ(b.secs[k], kSentinel);
        }
    }
}

TEST(OrderPositions, ConstantSpeedPointsAreEvenlySpaced) {
    OrderBench b;
    b.store(even_edges(20, kT));
    const double trigger = 3.2 * kT;
    ASSERT_EQ(order_positions_at(OrderBench::window_edges(), b, trigger, 1.0 / 1024.0, 31.5), naro::positions_outcome::placed);
    for (int k = 0; k < 16; ++k) {
        EXPECT_NEAR(b.point_time(k), (3.2 + 0.25 * k) * kT, 1e-14) << k;
        EXPECT_NEAR(position_of(b, k), b.point_time(k) * 1024.0 + 31.5, 1e-9) << k;
        if (k > 0) {
            EXPECT_NEAR(b.point_time(k) - b.point_time(k - 1), 0.25 * kT, 1e-14) << k;
        }
    }
}

TEST(OrderPositions, DumpShowsSegmentsAndIsRewrittenPerRecord) {
    // r = 0.2, t = 0.25: the first segment serves 0.2, 0.45, ..., 1.45 (six
    // points) and the next one starts 0.7 pulses past the following edge.
    narotest::TempDirectory dir;
    ASSERT_TRUE(dir.ok());
    narotest::write_file("calc_resamp_array.txt", "stale contents\n");
    OrderBench b;
    b.cfg().debug_flags |= NARO_DEBUG_DUMP_POSITIONS;
    b.store(even_edges(20, kT));
    const double offset = 31.5, period = 1.0 / 1024.0;
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t L = 3 + 4 * round;
        ASSERT_EQ(order_positions_at(OrderBench::window_edges(), b, (L + 0.2) * kT, period, offset), naro::positions_outcome::placed);
        // Segment of each point: 6 on edge L, then 4 per edge.
        const int segment_of[16] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3};
        std::string expected;
        for (int i = 0; i < 16; ++i) {
            const std::uint64_t q = L + segment_of[i];
            const double te = q * kT;
            const double t0 = ((te / period + offset) - offset) * period;
            const double t = (position_of(b, i) - offset) * period;
            char line[256];
            std::snprintf(line, sizeof line, "%d,%d,a=%g,b=%g,t0=%g,ang=%g,t=%g\n", i, static_cast<int>(q),
                          b.tach()->coef_a[q], b.tach()->coef_b[q], t0, 0.7, t);
            expected += line;
        }
        expected += "\n";
        EXPECT_EQ(narotest::read_file("calc_resamp_array.txt"), expected) << "record " << round;
    }
}

TEST(OrderPositions, SegmentStartingPastItsSpanWritesNoPoints) {
    // A huge speed on the located edge puts the start angle r past 1.5 pulses
    // plus a step: that segment serves no point, does not add to the points
    // still to write, and the next one starts at r + (c t - 1) past its edge.
    struct Case {
        int32_t length;     // points per record (the buffer holds 16)
        double b_located;   // speed coefficient of the located edge, pulses/s
        double next_r;      // start angle past edge L + 1
    } const cases[] = {
        {16, 336.0, 0.85},  // r = 2.1, t = 0.25: c = -1
        {8, 416.0, 1.1},    // r = 2.6, t = 0.5: c = -1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        OrderBench b;
        b.store(even_edges(20, kT));
        const std::uint64_t L = 3;
        b.tach()->coef_b[L] = c.b_located;
        b.cfg().record_length = c.length;
        b.fill_index_sentinels();
        const double step = 4.0 / c.length;
        // One segment more than a record needs, for the one that serves nothing.
        ASSERT_EQ(order_positions_at(OrderBench::window_edges() + 1, b, (L + 0.2) * kT, 1.0 / 1024.0, 31.5), naro::positions_outcome::placed);
        for (int k = 0; k < c.length; ++k)
            EXPECT_NEAR(b.point_time(k), (L + 1 + c.next_r + step * k) * kT, 1e-13) << k;
        for (int k = c.length; k < 16; ++k) {
            EXPECT_EQ(b.buffer().resample_index[k], kIndexSentinel) << k;
            EXPECT_EQ(b.secs[k], kSentinel) << k;
        }
        EXPECT_TRUE(b.errors().empty());
    }
}

TEST(OrderPositions, SegmentsUsedUpRefuseTheRecord) {
    // 16 points need the segments 6 + 4 + 4 + 2: three segments are too few.
    struct Case {
        std::uint64_t window_edges;
        naro::positions_outcome result;
    } const cases[] = {{5, naro::positions_outcome::segments_used_up}, {6, naro::positions_outcome::placed}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.window_edges);
        OrderBench b;
        b.store(even_edges(20, kT));
        EXPECT_EQ(order_positions_at(c.window_edges, b, 3.2 * kT, 1.0 / 1024.0, 31.5), c.result);
        EXPECT_TRUE(b.errors().empty());
    }
}

TEST(OrderPositions, UnusablePositionRefusesTheRecord) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        double a, b;  // coefficients of the located edge
        double offset;
    } const cases[] = {
        {"shaft standing (sqrt(v) + b = 0)", 0.0, 0.0, 31.5},
        {"deceleration the model cannot follow (v < 0)", -1.0, 1.0, 31.5},
        {"position beyond the index type", 0.0, 32.0, 1e19},
        {"position far below zero", 0.0, 32.0, -1e19},
        {"infinite offset", 0.0, 32.0, inf},
        {"offset not a number", 0.0, 32.0, nan},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OrderBench b;
        b.store(even_edges(20, kT));
        b.tach()->coef_a[3] = c.a;
        b.tach()->coef_b[3] = c.b;
        EXPECT_EQ(order_positions_at(OrderBench::window_edges(), b, 3.2 * kT, 1.0 / 1024.0, c.offset),
                  naro::positions_outcome::point_unusable);
        EXPECT_TRUE(b.errors().empty());
    }
}

TEST(OrderPositions, NeverWritesMoreThanRecordLengthEntries) {
    // Fewer points than the buffer holds: the last segment is cut at the
    // points still to write.
    for (int32_t length : {5, 7, 11}) {
        SCOPED_TRACE(length);
        OrderBench b;
        b.store(even_edges(20, kT));
        b.cfg().record_length = length;
        b.fill_index_sentinels();
        ASSERT_EQ(order_positions_at(OrderBench::window_edges(), b, 3.2 * kT, 1.0 / 1024.0, 31.5), naro::positions_outcome::placed);
        for (int k = 0; k < length; ++k) EXPECT_NEAR(b.point_time(k), (3.2 + 4.0 * k / length) * kT, 1e-13) << k;
        for (int k = length; k < 16; ++k) {
            EXPECT_EQ(b.buffer().resample_index[k], kIndexSentinel) << k;
            EXPECT_EQ(b.secs[k], kSentinel) << k;
        }
    }
}

}  // namespace
