// Speed model: the per-edge coefficients of the quadratic through three
// edges, the angle look-up, and the RPM functions with their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "naro_resample.h"
#include "support/naro_test.h"
#include "support/tach_parts.h"
#include "tach/tach.h"

namespace {

using naro::tach_fifo_channel;

// One tach record on its own; order mode gives it the speed model arrays.
struct ModelRecord {
    tach_fifo_channel record;
    tach_fifo_channel *r;
    explicit ModelRecord(bool order_mode, std::int32_t ppr = 1)
        : record(narotest::tach_record(narotest::angle_of(ppr), order_mode)), r(&record) {}
    // Stores the times as the edges of one call: the model is updated once.
    void add(const std::vector<double> &times) { narotest::add_edges(record, times); }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The coefficient pair of a triple, formed exactly as documented.
void triple_pair(double t0, double t1, double t2, double *a, double *b) {
    const double d = t1 - t0, e = t2 - t1, s = t2 - t0;
    const double f = e * d * s;
    *a = f == 0.0 ? 0.0 : ((e - d) * (-2.0)) / f;
    *b = f == 0.0 ? 0.0 : ((0.0 - 2.0 * d * d) + s * s) / f;
}

// Slope and intercept of a triple's speed line over absolute time, formed
// exactly as documented.
void triple_line(double t0, double t1, double t2, double *slope, double *intercept) {
    const double d = (t2 - t0) * ((t2 - t1) * (t1 - t0));
    *slope = d == 0.0 ? 0.0 : (((t2 - t1) - (t1 - t0)) * (-2.0)) / d;
    *intercept = d == 0.0 ? 0.0 : ((t0 * t0 - (t1 * 2.0) * t1) + t2 * t2) / d;
}

TEST(SpeedModel, WorkedExample) {
    ModelRecord m(true);
    m.add({0.0, 1.0, 3.0});
    EXPECT_NEAR(m.r->coef_a[0], -1.0 / 3.0, 1e-15);
    EXPECT_NEAR(m.r->coef_b[0], 7.0 / 6.0, 1e-15);
    for (int slot = 1; slot <= 2; ++slot) {  // provisional copies of slot 0
        EXPECT_TRUE(same_bits(m.r->coef_a[slot], m.r->coef_a[0]));
        EXPECT_TRUE(same_bits(m.r->coef_b[slot], m.r->coef_b[0]));
    }
    const struct {
        double time, rpm;
    } at[] = {{0.0, 70.0}, {1.0, 50.0}, {3.0, 10.0}, {2.0, 30.0}};
    for (const auto &p : at) {
        double rpm = -1.0;
        ASSERT_EQ(naro::rpm_at_time(m.r, 2, p.time, &rpm), 0);
        EXPECT_NEAR(rpm, p.rpm, 1e-12) << "t = " << p.time;
    }
    double first = 0.0, middle = 0.0;
    ASSERT_EQ(naro::rpm_at_segment_edges(m.r, 2, &first, &middle), 0);
    EXPECT_NEAR(first, 70.0, 1e-12);
    EXPECT_NEAR(middle, 50.0, 1e-12);
    double t = -1.0;
    ASSERT_EQ(naro::time_at_rpm(m.r, 2, 30.0, &t), 0);
    EXPECT_NEAR(t, 2.0, 1e-12);
    ASSERT_EQ(naro::time_at_rpm(m.r, 2, 80.0, &t), 0);
    EXPECT_EQ(t, 0.0);  // the solution -0.5 s is negative
}

// Edge mode has no coefficient arrays; the RPM functions work from the times alone.
TEST(SpeedModel, RpmFromEdgeTimesAlsoWithoutCoefficients) {
    ModelRecord m(false, 60);
    m.add({0.0, 0.125, 0.25, 0.375});
    double rpm = 0.0, t = -1.0;
    ASSERT_EQ(naro::rpm_at_time(m.r, 3, 0.3, &rpm), 0);
    EXPECT_NEAR(rpm, 8.0, 1e-12);  // 8 pulses/s at 60 pulses per revolution
    ASSERT_EQ(naro::time_at_rpm(m.r, 3, 1000.0, &t), 0);
    EXPECT_EQ(t, 0.375);  // constant speed: the time of edge n
}

TEST(SpeedModel, EqualSpacingIsConstantSpeed) {
    ModelRecord m(true, 4);
    std::vector<double> times;
    for (int k = 0; k < 10; ++k) times.push_back(2.0 + 0.25 * k);
    m.add(times);
    for (int slot = 0; slot < 10; ++slot) {
        EXPECT_EQ(m.r->coef_a[slot], 0.0) << slot;
        EXPECT_EQ(m.r->coef_b[slot], 4.0) << slot;
    }
    double rpm = 0.0, t = -1.0;
    ASSERT_EQ(naro::rpm_at_time(m.r, 5, 3.1, &rpm), 0);
    EXPECT_NEAR(rpm, 60.0, 1e-12);  // 4 pulses/s, 4 pulses per revolution
    ASSERT_EQ(naro::time_at_rpm(m.r, 5, 123.0, &t), 0);
    EXPECT_EQ(t, 3.25);  // slope 0: the time of edge 5
}

TEST(SpeedModel, FirstTwoEdges) {
    ModelRecord m(true);
    m.r->coef_a[0] = m.r->coef_b[0] = 99.0;
    m.add({0.5});
    EXPECT_EQ(m.r->coef_a[0], 0.0);
    EXPECT_EQ(m.r->coef_b[0], 0.0);
    double rpm = -5.0;
    EXPECT_EQ(naro::rpm_at_time(m.r, 0, 0.5, &rpm), NARO_E_NO_TACH_DATA);
    EXPECT_EQ(naro::rpm_at_time(m.r, 1, 0.5, &rpm), NARO_E_NO_TACH_DATA);
    EXPECT_EQ(rpm, -5.0);
    m.add({0.75});
    EXPECT_EQ(m.r->coef_a[0], 0.0);
    EXPECT_EQ(m.r->coef_a[1], 0.0);
    EXPECT_EQ(m.r->coef_b[0], 4.0);
    EXPECT_EQ(m.r->coef_b[1], 4.0);
    EXPECT_EQ(naro::rpm_at_time(m.r, 2, 0.5, &rpm), NARO_E_NO_TACH_DATA);  // edge 2 not stored yet
    ModelRecord same(true);
    same.add({0.5, 0.5});
    EXPECT_EQ(same.r->coef_b[0], 0.0);
    EXPECT_EQ(same.r->coef_b[1], 0.0);
}

// Two edges at one time: every triple holding both is refused with -1003 and
// leaves the outputs alone; the model zeroes the newest edge's slot of each
// such triple and keeps the triple's own slot.
TEST(SpeedModel, DuplicateTimes) {
    ModelRecord m(true);
    m.add({0.0, 1.0});
    m.r->coef_a[2] = m.r->coef_b[2] = 99.0;
    m.add({1.0});  // triple (0, 1, 1): slot 2 zeroed, slot 0 keeps the two-edge value
    EXPECT_EQ(m.r->coef_a[2], 0.0);
    EXPECT_EQ(m.r->coef_b[2], 0.0);
    EXPECT_EQ(m.r->coef_a[0], 0.0);
    EXPECT_EQ(m.r->coef_b[0], 1.0);
    m.r->coef_a[3] = m.r->coef_b[3] = 99.0;
    m.add({2.0});  // triple (1, 1, 2): slot 3 zeroed, slot 1 kept
    EXPECT_EQ(m.r->coef_a[3], 0.0);
    EXPECT_EQ(m.r->coef_b[3], 0.0);
    EXPECT_EQ(m.r->coef_b[1], 1.0);
    m.add({3.5});  // triple (1, 2, 3.5) is regular and fills slots 2 ... 4
    double a = 0.0, b = 0.0;
    triple_pair(1.0, 2.0, 3.5, &a, &b);
    for (int slot = 2; slot <= 4; ++slot) {
        EXPECT_TRUE(same_bits(m.r->coef_a[slot], a)) << slot;
        EXPECT_TRUE(same_bits(m.r->coef_b[slot], b)) << slot;
    }
    for (std::uint64_t n : {2u, 3u}) {
        double rpm = -7.0, first = -7.0, middle = -7.0, t = -7.0;
        EXPECT_EQ(naro::rpm_at_time(m.r, n, 1.0, &rpm), NARO_E_RPM_TOO_HIGH) << n;
        EXPECT_EQ(naro::rpm_at_segment_edges(m.r, n, &first, &middle), NARO_E_RPM_TOO_HIGH) << n;
        EXPECT_EQ(naro::time_at_rpm(m.r, n, 10.0, &t), NARO_E_RPM_TOO_HIGH) << n;
        EXPECT_EQ(rpm, -7.0);
        EXPECT_EQ(first, -7.0);
        EXPECT_EQ(middle, -7.0);
        EXPECT_EQ(t, -7.0);
    }
    double rpm = 0.0;
    EXPECT_EQ(naro::rpm_at_time(m.r, 4, 2.0, &rpm), 0);
}

// With the triple's first edge at the origin the look-ups give exactly the
// bits of the speed line slope * x + intercept formed as documented.
TEST(SpeedModel, DocumentedExpressionsAtTheOrigin) {
    ModelRecord m(true);
    m.add({0.0, 0.3, 0.7});
    double slope = 0.0, intercept = 0.0;
    triple_line(0.0, 0.3, 0.7, &slope, &intercept);
    double first = 0.0, middle = 0.0, rpm = 0.0, t = 0.0;
    ASSERT_EQ(naro::rpm_at_segment_edges(m.r, 2, &first, &middle), 0);
    EXPECT_TRUE(same_bits(first, (slope * 0.0 + intercept) * 60.0));
    EXPECT_TRUE(same_bits(middle, (slope * 0.3 + intercept) * 60.0));
    ASSERT_EQ(naro::rpm_at_time(m.r, 2, 0.55, &rpm), 0);
    EXPECT_TRUE(same_bits(rpm, (slope * 0.55 + intercept) * 60.0));
    ASSERT_EQ(naro::time_at_rpm(m.r, 2, 100.0, &t), 0);
    EXPECT_TRUE(same_bits(t, (100.0 / 60.0 - intercept) / slope));
}

// Far from the time origin (a run of 18 hours at 800 pulses per second) the
// speed still comes out right: it is formed from differences of edge times,
// not from squares of absolute times.
TEST(SpeedModel, AccurateFarFromTheOrigin) {
    ModelRecord m(true);
    narotest::RunUp run{800.0, 50.0};
    const double t_begin = 64800.0;
    std::vector<double> times;
    for (int k = 0; k < 8; ++k) times.push_back(t_begin + run.time_of(k));
    m.add(times);
    for (std::uint64_t n = 2; n < 8; ++n) {
        double first = 0.0, middle = 0.0, rpm = 0.0, t = 0.0;
        ASSERT_EQ(naro::rpm_at_segment_edges(m.r, n, &first, &middle), 0);
        EXPECT_NEAR(first, run.rpm(times[n - 2] - t_begin), 0.05) << n;
        EXPECT_NEAR(middle, run.rpm(times[n - 1] - t_begin), 0.05) << n;
        ASSERT_EQ(naro::rpm_at_time(m.r, n, times[n], &rpm), 0);
        EXPECT_NEAR(rpm, run.rpm(times[n] - t_begin), 0.05) << n;
        ASSERT_EQ(naro::time_at_rpm(m.r, n, run.rpm(0.005), &t), 0);
        EXPECT_NEAR(t, t_begin + 0.005, 1e-5) << n;
    }
}

// A call that brings edges 5 to 9 rewrites slots 3 to 7 with their own
// triples and leaves slots 8 and 9 as copies of slot 7; earlier slots stay.
TEST(SpeedModel, UpdateCoversTheNewEdgesAndTwoSlotsBefore) {
    ModelRecord m(true);
    narotest::RunUp run{3.0, 2.0};
    std::vector<double> times;
    for (int k = 0; k < 10; ++k) times.push_back(run.time_of(k));
    m.add(std::vector<double>(times.begin(), times.begin() + 5));
    const double a2 = m.r->coef_a[2], b2 = m.r->coef_b[2];
    m.add(std::vector<double>(times.begin() + 5, times.end()));
    EXPECT_TRUE(same_bits(m.r->coef_a[2], a2));
    EXPECT_TRUE(same_bits(m.r->coef_b[2], b2));
    for (int k = 0; k <= 7; ++k) {
        double a = 0.0, b = 0.0;
        triple_pair(times[k], times[k + 1], times[k + 2], &a, &b);
        EXPECT_TRUE(same_bits(m.r->coef_a[k], a)) << "slot " << k;
        EXPECT_TRUE(same_bits(m.r->coef_b[k], b)) << "slot " << k;
        // The quadratic passes through the triple: 1 pulse at d, 2 at s.
        const double d = times[k + 1] - times[k], s = times[k + 2] - times[k];
        EXPECT_NEAR(0.5 * a * d * d + b * d, 1.0, 1e-12);
        EXPECT_NEAR(0.5 * a * s * s + b * s, 2.0, 1e-12);
    }
    for (int slot = 8; slot <= 9; ++slot) {
        EXPECT_TRUE(same_bits(m.r->coef_a[slot], m.r->coef_a[7])) << slot;
        EXPECT_TRUE(same_bits(m.r->coef_b[slot], m.r->coef_b[7])) << slot;
    }
    EXPECT_FALSE(same_bits(m.r->coef_b[3], m.r->coef_b[7]));  // the run speeds up
    // The RPM functions give the run's own speed at its edges.
    for (std::uint64_t n = 2; n < 10; ++n) {
        double first = 0.0, middle = 0.0, rpm = 0.0, t = 0.0;
        ASSERT_EQ(naro::rpm_at_segment_edges(m.r, n, &first, &middle), 0);
        EXPECT_NEAR(first, run.rpm(times[n - 2]), 1e-9);
        EXPECT_NEAR(middle, run.rpm(times[n - 1]), 1e-9);
        ASSERT_EQ(naro::rpm_at_time(m.r, n, times[n], &rpm), 0);
        EXPECT_NEAR(rpm, run.rpm(times[n]), 1e-9);
        ASSERT_EQ(naro::time_at_rpm(m.r, n, run.rpm(1.5), &t), 0);
        EXPECT_NEAR(t, 1.5, 1e-9);
    }
}

TEST(SpeedModel, LocateAngle) {
    const std::vector<double> times = {1.0, 2.0, 4.0, 5.0};
    struct Case {
        const char *name;
        double x;
        int found;
        std::uint64_t edge_order, edge_plain;  // with and without coefficient arrays
    };
    const Case table[] = {
        {"before the first edge", 0.5, 1, 0, 0},
        {"at time 0", 0.0, 1, 0, 0},
        {"negative", -0.1, 0, 0, 0},
        {"on an edge", 2.0, 1, 1, 1},
        {"just after an edge", 2.1, 1, 1, 1},
        {"halfway: tie goes to the later edge", 3.0, 1, 1, 2},
        {"nearer the later edge", 3.9, 1, 1, 2},
        {"at the newest edge", 5.0, 0, 0, 0},
        {"after the newest edge", 6.0, 0, 0, 0},
    };
    for (bool order_mode : {true, false}) {
        ModelRecord m(order_mode);
        m.add(times);
        for (const Case &c : table) {
            std::uint64_t edge = 777;
            double pulses = -3.0;
            const int found = naro::locate_angle_on(m.r, c.x, &edge, &pulses);
            ASSERT_EQ(found, c.found) << c.name;
            if (!found) {
                EXPECT_EQ(edge, 777u) << c.name;
                EXPECT_EQ(pulses, -3.0) << c.name;
                continue;
            }
            const std::uint64_t expected = order_mode ? c.edge_order : c.edge_plain;
            EXPECT_EQ(edge, expected) << c.name << (order_mode ? " (order)" : " (edge)");
            if (!order_mode || c.x < times[0]) {
                EXPECT_EQ(pulses, 0.0) << c.name;
            } else {
                const std::uint64_t j = edge;
                const double tau = c.x - times[j];
                EXPECT_EQ(pulses, (m.r->coef_a[j] * 0.5 * tau + m.r->coef_b[j]) * tau) << c.name;
            }
        }
    }
}

// On a uniformly accelerating shaft the model's angle past the located edge is
// the true angle.
TEST(SpeedModel, LocateAngleFollowsTheShaft) {
    ModelRecord m(true, 3);
    narotest::RunUp run{2.0, 4.0};
    m.add(run.edges(3, 0.0, 3.0));
    for (double x = 0.05; x < 2.9; x += 0.1) {
        std::uint64_t edge = 0;
        double pulses = 0.0;
        ASSERT_EQ(naro::locate_angle_on(m.r, x, &edge, &pulses), 1) << x;
        EXPECT_LE(naro::edge_time(m.r, edge), x);
        EXPECT_GT(naro::edge_time(m.r, edge + 1), x);
        EXPECT_NEAR(static_cast<double>(edge) + pulses, 3.0 * run.revolutions(x), 1e-9) << x;
    }
}

// Once the ring has wrapped, a time before the oldest retained edge gives the
// edge just before it (order mode), and the RPM functions refuse a triple
// whose oldest edge is gone.
TEST(SpeedModel, WrappedRing) {
    ModelRecord m(true);
    std::vector<double> times;
    for (int k = 0; k < 32778; ++k) times.push_back(1.0 + 0.01 * k);
    m.add(times);
    ASSERT_EQ(naro::oldest_edge(m.r), 10u);
    std::uint64_t edge = 0;
    double pulses = 0.0;
    ASSERT_EQ(naro::locate_angle_on(m.r, 0.5, &edge, &pulses), 1);
    EXPECT_EQ(edge, 9u);
    ASSERT_EQ(naro::locate_angle_on(m.r, 1.1 + 0.001, &edge, &pulses), 1);
    EXPECT_EQ(edge, 10u);
    ModelRecord plain(false);
    plain.add(times);
    ASSERT_EQ(naro::locate_angle_on(plain.r, 1.1 - 0.001, &edge, &pulses), 1);
    EXPECT_EQ(edge, 10u);  // nearest retained edge

    double rpm = -1.0, first = -1.0, middle = -1.0, t = -1.0;
    EXPECT_EQ(naro::rpm_at_time(m.r, 11, 1.1, &rpm), NARO_E_NO_TACH_DATA);
    EXPECT_EQ(naro::rpm_at_segment_edges(m.r, 11, &first, &middle), NARO_E_NO_TACH_DATA);
    EXPECT_EQ(naro::time_at_rpm(m.r, 11, 6000.0, &t), NARO_E_NO_TACH_DATA);
    EXPECT_EQ(naro::rpm_at_time(m.r, 32778, 1.1, &rpm), NARO_E_NO_TACH_DATA);  // not stored yet
    EXPECT_EQ(rpm, -1.0);
    EXPECT_EQ(first, -1.0);
    EXPECT_EQ(t, -1.0);
    ASSERT_EQ(naro::rpm_at_time(m.r, 12, 1.1, &rpm), 0);
    EXPECT_NEAR(rpm, 6000.0, 1e-6);
    ASSERT_EQ(naro::rpm_at_time(m.r, 32777, times[32777], &rpm), 0);
    EXPECT_NEAR(rpm, 6000.0, 1e-2);
}

TEST(SpeedModel, RpmAtTimeWithoutRecord) {
    double rpm = -1.0;
    EXPECT_EQ(naro::rpm_at_time(nullptr, 5, 1.0, &rpm), NARO_E_INTERNAL);
    EXPECT_EQ(rpm, -1.0);
}

// Edge counts are not cut to 32 bits: past 2^32 edges the ring, the model
// and the look-ups carry on with the same slots and indices.
TEST(SpeedModel, CountsBeyond32Bits) {
    ModelRecord m(true);
    const std::uint64_t before = (1ull << 32) - 2;
    const std::uint64_t oldest = before - m.r->capacity;
    for (std::uint64_t k = oldest; k < before; ++k) m.r->edges[k % m.r->capacity] = 0.01 * static_cast<double>(k - oldest);
    m.r->edge_count = before;
    const double next = 0.01 * static_cast<double>(before - oldest);
    m.add({next, next + 0.01, next + 0.02, next + 0.03});
    ASSERT_EQ(m.r->edge_count, (1ull << 32) + 2);
    double rpm = 0.0;
    ASSERT_EQ(naro::rpm_at_time(m.r, (1ull << 32) + 1, next + 0.025, &rpm), 0);
    EXPECT_NEAR(rpm, 6000.0, 1e-6);
    std::uint64_t edge = 0;
    double pulses = -1.0;
    ASSERT_EQ(naro::locate_angle_on(m.r, next + 0.0225, &edge, &pulses), 1);
    EXPECT_EQ(edge, 1ull << 32);
    EXPECT_NEAR(pulses, 0.25, 1e-9);
    double speed = 0.0;
    ASSERT_EQ(naro::speed_window_stats(m.r, 1, 4, (1ull << 32) + 2, &speed), 0);
    EXPECT_NEAR(speed, 100.0, 1e-6);
    EXPECT_EQ(naro::speed_window_stats(m.r, 1, 32769, (1ull << 32) + 2, &speed), NARO_E_TACH_FIFO_OVERFLOW);
}

}  // namespace
