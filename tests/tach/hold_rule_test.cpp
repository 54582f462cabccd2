// The rule that holds an order-mode record for a later edge: the interval
// ending at the window's newest edge falls more than 2 % short of the trend
// of the two before it. Smooth runs of every kind must never meet it (their
// records come exactly when they always did); a glitch late in an interval
// must, up to the documented band before the true edge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "tach/tach.h"

namespace {

// Edge times t(k) for k = 0 ... n - 1 in a record of its own; the edges for
// which the rule holds.
std::vector<std::uint64_t> held_edges(const std::vector<double> &times) {
    naro::tach_fifo_channel r;
    EXPECT_EQ(naro::make_tach_record(r, 4096, naro::kTwoPi), 0);
    std::vector<std::uint64_t> held;
    for (double t : times) {
        EXPECT_TRUE(naro::store_edge(&r, t));
        if (naro::newest_interval_short(&r, r.edge_count - 1)) held.push_back(r.edge_count - 1);
    }
    return held;
}

std::vector<double> pulses(int n, const std::function<double(double)> &time_of_pulse) {
    std::vector<double> t;
    for (int k = 0; k < n; ++k) t.push_back(time_of_pulse(k));
    return t;
}

// Pulse k of a shaft at f0 rev/s with alpha rev/s^2, ppr pulses per revolution.
std::function<double(double)> constant_acceleration(double f0, double alpha, int ppr) {
    return [=](double k) {
        const double rev = k / ppr;
        return 1.0 + 2.0 * rev / (f0 + std::sqrt(f0 * f0 + 2.0 * alpha * rev));
    };
}

TEST(HoldRule, SmoothRunsAreNeverHeld) {
    struct Case {
        const char *name;
        std::vector<double> edges;
    };
    std::vector<Case> cases = {
        {"1 ppr, 10 rev/s rising 20 rev/s^2", pulses(60, constant_acceleration(10.0, 20.0, 1))},
        {"8 ppr, 12 rev/s rising 18 rev/s^2", pulses(400, constant_acceleration(12.0, 18.0, 8))},
        {"60 ppr, 12 rev/s rising 18 rev/s^2", pulses(3000, constant_acceleration(12.0, 18.0, 60))},
        {"1 ppr, 60 rev/s falling 20 rev/s^2 to a stop", pulses(89, constant_acceleration(60.0, -20.0, 1))},
        {"8 ppr, 20 rev/s falling 10 rev/s^2 to a stop", pulses(159, constant_acceleration(20.0, -10.0, 8))},
        {"60 ppr, 45600 RPM/s from standstill", pulses(3000, [](double k) { return std::sqrt(k / 60.0 / 380.0); })},
        {"1 ppr, start from standstill", pulses(40, [](double k) { return std::sqrt(k / 5.0); })},
        // Intervals 1.45^-k and 0.01 x 1.45^k, summed.
        {"1 ppr, speed x1.45 per revolution",
         pulses(15, [](double k) { return (1.0 - std::pow(1.45, -k)) / (1.0 - 1.0 / 1.45); })},
        {"1 ppr, speed / 1.45 per revolution",
         pulses(15, [](double k) { return 0.01 * (std::pow(1.45, k) - 1.0) / 0.45; })},
        {"60 ppr, steady", pulses(600, [](double k) { return 3.0 + k / 1200.0; })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.edges.size(), 15u);
        EXPECT_EQ(held_edges(c.edges), std::vector<std::uint64_t>{});
    }
}

TEST(HoldRule, LateGlitchIsHeldUpToTheBand) {
    // A glitch at fraction f of an interval of a run-up (the table's 12 rev/s
    // rising 18 rev/s^2, around 0.9 s): the short interval it ends is held for
    // f up to 0.97; at 0.99 it lies inside the band the rule cannot see.
    for (int ppr : {1, 8, 60}) {
        std::vector<double> clean = pulses(static_cast<int>(35 * ppr), constant_acceleration(12.0, 18.0, ppr));
        const size_t m = static_cast<size_t>(20 * ppr);
        for (double f : {0.7, 0.8, 0.9, 0.95, 0.97, 0.99}) {
            SCOPED_TRACE(testing::Message() << ppr << " ppr, glitch at " << f);
            std::vector<double> e = clean;
            e.insert(e.begin() + static_cast<long>(m) + 1, e[m] + f * (e[m + 1] - e[m]));
            const std::vector<std::uint64_t> held = held_edges(e);
            const bool glitch_held = !held.empty() && held.front() == m + 1;
            EXPECT_EQ(glitch_held, f < 0.98);
        }
    }
}

// How long a record waits: the edge whose arrival made edge k final, asked
// once every edge is in, is the edge at which it became final as the edges
// came one by one. Intervals in units of one pulse; k is the newest edge of a
// held window (the one ending in a short interval). A later edge never
// becomes final before an earlier one, so a record queued behind a held one
// (its window ends later) waits for no later edge than its own window's.
TEST(HoldRule, SettlingEdgeIsWhereTheEdgeBecameFinal) {
    struct Case {
        const char *name;
        std::vector<double> intervals;
        std::uint64_t k;
        std::uint64_t settling;
    };
    const Case cases[] = {
        {"steady: the next edge", {1, 1, 1, 1, 1, 1, 1, 1}, 4, 5},
        {"short interval, the next agrees", {1, 1, 1, 1, 0.9, 1, 1, 1, 1}, 5, 6},
        {"short interval, then a slowing pair", {1, 1, 1, 1.2, 1.3, 2.0, 2.9, 2.0, 1.4, 1.1, 1, 1}, 5, 8},
        {"the edge before it: final at once", {1, 1, 1, 1.2, 1.3, 2.0, 2.9, 2.0, 1.4, 1.1, 1, 1}, 4, 5},
        {"the edge inside the slowing pair", {1, 1, 1, 1.2, 1.3, 2.0, 2.9, 2.0, 1.4, 1.1, 1, 1}, 6, 8},
        {"a late glitch", {1, 1, 1, 1, 1, 0.85, 0.15, 1, 1, 1, 1}, 6, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        naro::tach_fifo_channel r;
        ASSERT_EQ(naro::make_tach_record(r, 64, naro::kTwoPi), 0);
        double t = 1.0;
        std::uint64_t became_final = 0;
        ASSERT_TRUE(naro::store_edge(&r, t));
        for (double v : c.intervals) {
            t += v;
            ASSERT_TRUE(naro::store_edge(&r, t));
            if (became_final == 0 && naro::settled_edges(&r) > c.k) became_final = r.edge_count - 1;
            if (r.edge_count - 1 <= c.k) {
                EXPECT_EQ(naro::settling_edge(&r, c.k), r.edge_count) << "not final yet";
            }
        }
        EXPECT_EQ(became_final, c.settling);
        EXPECT_EQ(naro::settling_edge(&r, c.k), c.settling);
        for (std::uint64_t j = 1; j < r.edge_count; ++j)
            EXPECT_GE(naro::settling_edge(&r, j), naro::settling_edge(&r, j - 1)) << "edge " << j;
    }
}

}  // namespace
