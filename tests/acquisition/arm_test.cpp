// Arming: the wf_arm handler with immediate arming, RPM steps (rising,
// falling, both, with the catch-ups) and time steps, and its look-ups. The
// edges come from shafts with a constant angular acceleration, whose angle the
// speed model's quadratic follows exactly, so every arm point is known in
// closed form.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "support/acq_helpers.h"
#include "support/machine_parts.h"

using acqtest::Ramp;
using narotest::MachineParts;

namespace {

// The machine's configuration for arm_source and arm_count, with the sweep
// an arm setup call gives (the defaults: 0 to 10 RPM by 1, rising).
naro::machine_config arm_config(int32_t arm_source, int32_t arm_count = 0, double start = 0.0, double delta = 1.0,
                                double stop = 10.0, int32_t mode = 0) {
    naro::machine_config c = narotest::machine_config_of(arm_source);
    c.arm_count = arm_count;
    c.arm_start = start;
    c.arm_delta = delta;
    c.arm_stop = stop;
    c.arm_mode = static_cast<naro::arm_mode>(mode);
    return c;
}

void feed_edges(MachineParts &p, const std::vector<double> &times) { narotest::add_edges(p.tach.records[0], times); }

struct ArmPoint {
    double rpm, time;
};

// Runs the wf_arm handler until it stops taking arm points.
std::vector<ArmPoint> sweep(MachineParts &s, int32_t *final_result) {
    std::vector<ArmPoint> points;
    for (int pass = 0; pass < 40; ++pass) {
        const int32_t r = naro::interface_number(naro::resample_state_wf_arm(s.machine()).next);
        if (r != 3) {
            *final_result = r;
            return points;
        }
        points.push_back({s.acq.arm_rpm, s.acq.arm_time});
    }
    *final_result = -1;
    return points;
}

// ---------------------------------------------------------------------------
// RPM steps.

struct SweepCase {
    const char *name;
    int32_t mode;
    double from_rpm, to_rpm;  // the shaft's speed at the first and the last edge
    std::vector<double> steps;
};
void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

class ArmRpmSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(ArmRpmSweep, OneArmPointPerStepAtItsSpeedThenIdle) {
    const SweepCase &c = GetParam();
    MachineParts s(arm_config(1, 0, 100.0, 10.0, 200.0, c.mode));
    // About 2.5 RPM per revolution: several edges per step, none skipped.
    const double v0 = c.from_rpm / 60.0, v_end = c.to_rpm / 60.0;
    const int revs = 50;
    const Ramp ramp{1.0, v0, (v_end * v_end - v0 * v0) / (2.0 * revs)};
    feed_edges(s, ramp.edges(revs + 1));
    int32_t last = -1;
    const auto points = sweep(s, &last);
    ASSERT_EQ(points.size(), c.steps.size());
    for (size_t k = 0; k < points.size(); ++k) {
        EXPECT_EQ(points[k].rpm, c.steps[k]) << "arm point " << k;
        EXPECT_NEAR(points[k].time, ramp.time_of_rpm(c.steps[k]), 1e-9) << "arm point " << k;
    }
    EXPECT_EQ(last, 0) << "the sweep is over";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArmRpmSweep,
    testing::Values(SweepCase{"rising", 0, 92.0, 215.0, {100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200}},
                    SweepCase{"falling", 1, 215.0, 92.0, {200, 190, 180, 170, 160, 150, 140, 130, 120, 110, 100}}),
    [](const testing::TestParamInfo<SweepCase> &i) { return std::string(i.param.name); });

struct FirstArmCase {
    const char *name;
    int32_t mode;
    double s1, s2;    // speeds at edges 0 and 1, the first triple examined
    double g;         // the arm point's speed
    int32_t next;     // the handler's result on the pass after it; -1: not checked
};
void PrintTo(const FirstArmCase &c, std::ostream *os) { *os << c.name; }

class ArmRpmFirstStep : public testing::TestWithParam<FirstArmCase> {};

TEST_P(ArmRpmFirstStep, StepValueAndCatchUp) {
    const FirstArmCase &c = GetParam();
    MachineParts s(arm_config(1, 0, 100.0, 10.0, 200.0, c.mode));
    const Ramp ramp = Ramp::through(10.0, c.s1, c.s2);
    // The first triple is examined once the edge after it shows that no
    // pulse is missing.
    feed_edges(s, ramp.edges(3));
    ASSERT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), 2);
    feed_edges(s, {ramp.edge(3)});
    if (c.g < 0.0) {
        // A shaft beyond the sweep gives no arm point.
        EXPECT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), 2);
        EXPECT_EQ(s.acq.arm_rpm, 0.0);
        return;
    }
    ASSERT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), 3);
    EXPECT_NEAR(s.acq.arm_rpm, c.g, 1e-9);
    EXPECT_NEAR(s.acq.arm_time, ramp.time_of_rpm(c.g), 1e-9);
    if (c.next >= 0) {
        EXPECT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), c.next);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArmRpmFirstStep,
    testing::Values(FirstArmCase{"rising_catch_up_to_stop", 0, 205.0, 215.0, 200.0, 0},
                    FirstArmCase{"rising_beyond_stop", 0, 250.0, 260.0, -1.0, -1},
                    FirstArmCase{"falling_catch_up_to_start", 1, 95.0, 85.0, 100.0, 0},
                    FirstArmCase{"falling_below_start", 1, 55.0, 45.0, -1.0, -1},
                    FirstArmCase{"both_inside_ladder", 2, 150.0, 160.0, 150.0, -1},
                    FirstArmCase{"both_from_below", 2, 95.0, 104.0, 100.0, -1},
                    FirstArmCase{"both_from_above", 2, 205.0, 196.0, 200.0, -1}),
    [](const testing::TestParamInfo<FirstArmCase> &i) { return std::string(i.param.name); });

struct BoundCase {
    const char *name;
    bool from_last_trigger;  // the bound comes from last_trigger_time, else from arm_time
    double offset;           // bound = time of edge 2 + offset
};
void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class ArmRpmBound : public testing::TestWithParam<BoundCase> {};

// Arm points move forward: never before the previous arm point or the last
// trigger, and never within a sample of them, where they would only repeat
// that record. A step the shaft passed before the bound is not placed on the
// bound with a speed it no longer has: the ladder catches up at a later edge
// and arms at a step's own time.
TEST_P(ArmRpmBound, ArmPointsLieAfterTheBound) {
    const BoundCase &c = GetParam();
    MachineParts s(arm_config(1, 0, 100.0, 10.0, 200.0, 0));
    // Speeds 152, 163, 173, ... RPM at edges 0, 1, 2, ...
    const Ramp ramp = Ramp::through(10.0, 152.0, 163.0);
    feed_edges(s, ramp.edges(9));
    const double bound = ramp.edge(2) + c.offset;
    s.acq.arm_rpm = 140.0;  // a previous step of this ladder
    if (c.from_last_trigger) {
        s.acq.last_trigger_time = bound;
    } else {
        s.acq.arm_time = bound;
    }
    double time = -1.0, rpm = -1.0;
    ASSERT_EQ(naro::find_rpm_arm_point(s.machine(), &time, &rpm), 1);
    EXPECT_EQ(std::fmod(rpm, 10.0), 0.0) << rpm;
    EXPECT_GT(rpm, 140.0);
    EXPECT_LE(rpm, 200.0);
    EXPECT_GE(time, bound + 1.0 / s.cfg.sample_rate);
    EXPECT_NEAR(time, ramp.time_of_rpm(rpm), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Table, ArmRpmBound,
                         testing::Values(BoundCase{"arm_time_at_edge", false, 0.0},
                                         BoundCase{"arm_time_just_before_edge", false, -1e-9},
                                         BoundCase{"last_trigger_at_edge", true, 0.0},
                                         BoundCase{"last_trigger_just_before_edge", true, -1e-9}),
                         [](const testing::TestParamInfo<BoundCase> &i) { return std::string(i.param.name); });

// Edges whose triple holds two equal times give no speeds: they are passed
// over, so the arm point gets real speeds and a real time. (Testing them
// against stale or zero speeds would arm a falling sweep at 200 RPM at time 0.)
TEST(ArmRpmSteps, DuplicatedEdgeTimesArePassedOver) {
    MachineParts s(arm_config(1, 0, 100.0, 10.0, 200.0, 1));
    const Ramp fall{10.3, 195.0 / 60.0, -0.2};
    std::vector<double> edges{10.0, 10.3};  // edge 1 and edge 2 share a time
    for (double t : fall.edges(6)) edges.push_back(t);
    feed_edges(s, edges);
    ASSERT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), 3);
    EXPECT_EQ(s.acq.arm_rpm, 200.0);
    EXPECT_NEAR(s.acq.arm_time, fall.time_of_rpm(200.0), 1e-9);
}

// Too few edges: the search queues -1000 without the diagnostic print.
TEST(ArmRpmSteps, TooFewEdgesQueuedQuietly) {
    naro::machine_config c = arm_config(1);
    c.debug_flags = NARO_DEBUG_PRINT_ERRORS;
    MachineParts s(c);
    feed_edges(s, {0.1, 0.2});
    double time = -1.0, rpm = -1.0;
    int32_t found = -1;
    auto lines = acqtest::traced([&] { found = naro::find_rpm_arm_point(s.machine(), &time, &rpm); });
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(time, -1.0);
    EXPECT_EQ(rpm, -1.0);
    EXPECT_EQ(s.posted(), std::vector<int32_t>{NARO_E_NO_TACH_DATA});
    // The handler stays in wf_arm: no sweep has begun.
    s.errors.clear();
    lines = acqtest::traced([&] { EXPECT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), 2); });
    EXPECT_TRUE(lines.empty());
}

// ---------------------------------------------------------------------------
// Time steps.

TEST(ArmTimeSteps, OneStepPerPassWithTheSpeedAtItsOwnTime) {
    MachineParts s(arm_config(2, 0, 0.0, 0.5, 10.0, 0));
    const Ramp ramp = Ramp::through(0.1, 600.0, 660.0);
    std::vector<double> edges;
    for (int k = 0; ramp.edge(k) <= 2.3; ++k) edges.push_back(ramp.edge(k));
    // Shift the run so that its newest edge lies at 2.3 s exactly.
    const double shift = 2.3 - edges.back();
    size_t early = 0;
    for (double &t : edges) {
        t += shift;
        early += t < 0.5;
    }
    edges.back() = 2.3;
    feed_edges(s, std::vector<double>(edges.begin(), edges.begin() + static_cast<long>(early)));
    EXPECT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), 2) << "newest edge before 0.5 s";
    EXPECT_EQ(s.acq.arm_time, 0.0);
    feed_edges(s, std::vector<double>(edges.begin() + static_cast<long>(early), edges.end()));
    for (double step : {0.5, 1.0, 1.5, 2.0}) {
        ASSERT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), 3) << step;
        EXPECT_EQ(s.acq.arm_time, step);
        EXPECT_NEAR(s.acq.arm_rpm, ramp.rpm_at(step - shift), 1e-6);
    }
    EXPECT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), 2);
    EXPECT_EQ(s.acq.arm_time, 2.0);
}

// ---------------------------------------------------------------------------
// Immediate arming.

struct ImmediateCase {
    const char *name;
    int edges;
    int trigger_edge;        // last trigger at the time of this edge (+ offset); -1: no trigger yet
    double trigger_offset;
    int expected_edge;
};
void PrintTo(const ImmediateCase &c, std::ostream *os) { *os << c.name; }

class ArmImmediate : public testing::TestWithParam<ImmediateCase> {};

TEST_P(ArmImmediate, FirstEdgeAfterLastTriggerWithItsSpeed) {
    const ImmediateCase &c = GetParam();
    MachineParts s(arm_config(0, 2));
    const Ramp ramp = Ramp::through(0.5, 3000.0, 3000.3);
    feed_edges(s, ramp.edges(c.edges));
    if (c.trigger_edge >= 0) s.acq.last_trigger_time = ramp.edge(c.trigger_edge) + c.trigger_offset;
    ASSERT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), 3);
    const double t = ramp.edge(c.expected_edge);
    EXPECT_EQ(s.acq.arm_time, t);
    // Never 0 for a turning shaft: the triple around the edge or the nearest held one.
    EXPECT_NEAR(s.acq.arm_rpm, ramp.rpm_at(t), 1e-5 * ramp.rpm_at(t));
    EXPECT_EQ(s.acq.arm_counter, 1);
}

constexpr int kWrapped = 32768 + 5;

INSTANTIATE_TEST_SUITE_P(
    Table, ArmImmediate,
    testing::Values(ImmediateCase{"first_edge_before_any_trigger", 10, -1, 0.0, 0},
                    ImmediateCase{"edge_at_last_trigger_not_taken", 10, 4, 0.0, 5},
                    ImmediateCase{"edge_just_after_last_trigger", 10, 4, -1e-9, 4},
                    ImmediateCase{"newest_when_none_after", 10, 9, 1.0, 9},
                    ImmediateCase{"oldest_held_of_wrapped_ring", kWrapped, -1, 0.0, 5},
                    ImmediateCase{"trigger_before_oldest_held", kWrapped, 2, 0.0, 5},
                    ImmediateCase{"wrapped_ring_after_trigger", kWrapped, 20000, 0.0, 20001}),
    [](const testing::TestParamInfo<ImmediateCase> &i) { return std::string(i.param.name); });

struct CounterCase {
    int32_t arm_count;
    int32_t expected_counter;
};
void PrintTo(const CounterCase &c, std::ostream *os) { *os << "arm_count " << c.arm_count; }

class ArmCounter : public testing::TestWithParam<CounterCase> {};

TEST_P(ArmCounter, CountsOnlyWithALimit) {
    const CounterCase c = GetParam();
    MachineParts s(arm_config(0, c.arm_count));
    feed_edges(s, Ramp::through(0.5, 600.0, 610.0).edges(5));
    for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(naro::interface_number(naro::resample_state_wf_arm(s.machine()).next), 3);
    EXPECT_EQ(s.acq.arm_counter, c.expected_counter);
}

INSTANTIATE_TEST_SUITE_P(Table, ArmCounter, testing::Values(CounterCase{0, 0}, CounterCase{5, 3}));

}  // namespace
