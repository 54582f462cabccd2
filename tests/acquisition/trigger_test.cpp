// Triggering and the process state on the machine's own parts: placing a
// trigger at the arm point or on a phase-reference edge, stale triggers
// dropped for good, and a failed queue push. Whole runs through the process
// call (the trigger and arm limits, records kept for the next call, a backlog
// of stale triggers) are in tests/session/trigger_run_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "support/acq_helpers.h"
#include "support/machine_parts.h"
#include "support/naro_test.h"

using acqtest::Ramp;
using acqtest::samples;
using acqtest::uniform_edges;
using narotest::MachineParts;

namespace {

// 1 kHz, blocks of 100 samples, one data channel, one tach channel with one
// pulse per revolution, edge mode (one point per record): the machine's parts
// with the configuration init gives such a session; edges are stored in the
// tach record, samples in the FIFO and on the clock.
naro::machine_config kilohertz_machine(int32_t trigger_source, int32_t trigger_count = 0, int32_t arm_count = 0) {
    naro::machine_config c = narotest::machine_config_of(0, trigger_source);
    c.sample_rate = 1000.0;
    c.trigger_spacing = 1.0 / c.sample_rate;
    c.trigger_count = trigger_count;
    c.arm_count = arm_count;
    return c;
}

void feed(MachineParts &p, const std::vector<double> &times) { narotest::add_edges(p.tach.records[0], times); }

void give_samples(MachineParts &p, int32_t blocks) {
    const auto data = samples(static_cast<size_t>(blocks) * 100);
    naro::send_data_to_adc_fifo(p.fifo, blocks, data.data());
    naro::count_stored(p.clock, data.size());
}

const naro::trigger_event *head(const MachineParts &p) { return &p.acq.triggers.front(); }

// ---------------------------------------------------------------------------
// The wf_trigger handler.

struct ArmPointCase {
    const char *name;
    double arm_time, data_start_time;
    int32_t trigger_count;
    bool at_arm_point;  // else at the data start, with the speed at that time
};
void PrintTo(const ArmPointCase &c, std::ostream *os) { *os << c.name; }

class TriggerAtArmPoint : public testing::TestWithParam<ArmPointCase> {};

TEST_P(TriggerAtArmPoint, LaterOfArmPointAndDataStart) {
    const ArmPointCase &c = GetParam();
    MachineParts s(kilohertz_machine(0, c.trigger_count));
    const Ramp ramp = Ramp::through(0.5, 600.0, 620.0);
    feed(s, ramp.edges(8));
    give_samples(s, 1);
    s.acq.arm_time = c.arm_time;
    s.acq.arm_rpm = 111.0;
    s.clock.data_start_time = c.data_start_time;
    ASSERT_EQ(naro::interface_number(naro::resample_state_wf_trigger(s.machine()).next), 4);
    ASSERT_EQ(s.acq.triggers.count(), 1);
    if (c.at_arm_point) {
        EXPECT_EQ(head(s)->time, c.arm_time);
        EXPECT_EQ(head(s)->rpm, 111.0);
    } else {
        EXPECT_EQ(head(s)->time, c.data_start_time);
        EXPECT_NEAR(head(s)->rpm, ramp.rpm_at(c.data_start_time), 1e-6);
    }
    EXPECT_EQ(s.acq.trigger_counter, c.trigger_count != 0 ? 1 : 0);
    EXPECT_TRUE(s.posted().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerAtArmPoint,
                         testing::Values(ArmPointCase{"arm_point_after_data_start", 2.0, 0.5, 0, true},
                                         ArmPointCase{"arm_point_at_data_start", 2.0, 2.0, 3, true},
                                         ArmPointCase{"data_start_after_arm_point", 0.55, 0.6, 3, false}),
                         [](const testing::TestParamInfo<ArmPointCase> &i) { return std::string(i.param.name); });

struct PhaseEdgeCase {
    const char *name;
    double first_edge;  // edges every 1/16 s from here
    double last_trigger, arm_time, data_start_time;
    int expected_edge;  // -1: none qualifies
};
void PrintTo(const PhaseEdgeCase &c, std::ostream *os) { *os << c.name; }

class TriggerOnPhaseEdge : public testing::TestWithParam<PhaseEdgeCase> {};

TEST_P(TriggerOnPhaseEdge, FirstEdgeAtOrAfterTheBound) {
    const PhaseEdgeCase &c = GetParam();
    MachineParts s(kilohertz_machine(1));
    const double h = 1.0 / 16.0;
    const auto edges = uniform_edges(c.first_edge, h, 32);
    feed(s, edges);
    s.cfg.trigger_spacing = 0.25;
    s.acq.last_trigger_time = c.last_trigger;
    s.acq.arm_time = c.arm_time;
    s.clock.data_start_time = c.data_start_time;
    double time = -1.0, rpm = -1.0;
    const int32_t found = naro::find_trigger_edge(s.machine(), &time, &rpm);
    if (c.expected_edge < 0) {
        EXPECT_EQ(found, 0);
        return;
    }
    ASSERT_EQ(found, 1);
    EXPECT_EQ(time, edges[static_cast<size_t>(c.expected_edge)]);
    EXPECT_NEAR(rpm, 60.0 / h, 1e-6);
    // The handler queues exactly that edge.
    give_samples(s, 1);
    ASSERT_EQ(naro::interface_number(naro::resample_state_wf_trigger(s.machine()).next), 4);
    EXPECT_EQ(head(s)->time, time);
    EXPECT_EQ(head(s)->rpm, rpm);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TriggerOnPhaseEdge,
    testing::Values(
        // Last trigger 1.0 s, spacing 0.25 s: the bound is 1.25 s.
        PhaseEdgeCase{"edge_exactly_at_bound_taken", 0.0, 1.0, 0.5, 0.0, 20},
        PhaseEdgeCase{"edge_at_1_2_not_taken", 0.0125, 1.0, 0.5, 0.0, 20},
        PhaseEdgeCase{"before_any_trigger_arm_point_bounds", 0.0, -1.0, 0.5, 0.25, 8},
        PhaseEdgeCase{"before_any_trigger_data_start_bounds", 0.0, -1.0, 0.5, 0.75, 12},
        PhaseEdgeCase{"first_two_edges_never_triggers", 0.0, -1.0, 0.0, 0.0, 2},
        PhaseEdgeCase{"no_edge_after_bound", 0.0, 5.0, 0.0, 0.0, -1}),
    [](const testing::TestParamInfo<PhaseEdgeCase> &i) { return std::string(i.param.name); });

// An edge whose triple holds two equal times gives no speed: the search
// passes over it instead of placing a trigger without an RPM.
TEST(TriggerOnPhaseEdge, DuplicatedEdgeTimesArePassedOver) {
    MachineParts s(kilohertz_machine(1));
    const double h = 1.0 / 16.0;
    const std::vector<double> edges{0.0, h, 2 * h, 2 * h, 3 * h, 4 * h, 5 * h};
    feed(s, edges);
    s.acq.arm_time = 3 * h;  // edge 4 is the first candidate; its triple holds edges 2 and 3
    double time = -1.0, rpm = -1.0;
    // Edge 5 follows the duplicate (an odd place) closely: its speed comes
    // from the triple that starts at it, once that triple's edges are final
    // (edge 8, the one after its last, is there).
    ASSERT_EQ(naro::find_trigger_edge(s.machine(), &time, &rpm), 0);
    feed(s, {6 * h});
    ASSERT_EQ(naro::find_trigger_edge(s.machine(), &time, &rpm), 0);
    feed(s, {7 * h});
    ASSERT_EQ(naro::find_trigger_edge(s.machine(), &time, &rpm), 1);
    EXPECT_EQ(time, 4 * h);
    EXPECT_NEAR(rpm, 60.0 / h, 1e-6);
}

// ---------------------------------------------------------------------------
// The process handler drops a trigger whose data are gone for good.

struct DropCase {
    const char *name;
    bool tach_gone;  // else the samples are gone
    int32_t trigger_source, trigger_count, trigger_counter, arm_count, arm_counter;
    double last_trigger_before;
    int32_t next_state;
};
void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

class TriggerDrop : public testing::TestWithParam<DropCase> {};

TEST_P(TriggerDrop, PostedTwiceFreedAndNeverBack) {
    const DropCase &c = GetParam();
    MachineParts s(kilohertz_machine(c.trigger_source, c.trigger_count, c.arm_count));
    double trigger_time;
    int32_t code;
    if (c.tach_gone) {
        // The ring has wrapped: the window of a trigger before its oldest edge is gone.
        feed(s, uniform_edges(0.0005, 0.001, 32768 + 10));
        trigger_time = 0.003;
        code = NARO_E_TACH_FIFO_OVERFLOW;
    } else {
        // The samples start at 5 s: a trigger at 1 s lies before the first one.
        feed(s, uniform_edges(0.05, 0.1, 100));
        s.clock.data_start_time = 5.0;
        trigger_time = 1.0;
        code = NARO_E_ADC_FIFO_OVERFLOW;
    }
    give_samples(s, 20);
    std::vector<double> out(4, 0.0);
    s.acq.state = naro::machine_state::process;
    naro::machine_call call;
    call.sink.max_records = 4;
    call.sink.output_capacity = 4;
    call.sink.data = out.data();
    s.acq.trigger_counter = c.trigger_counter;
    s.acq.arm_counter = c.arm_counter;
    s.acq.last_trigger_time = c.last_trigger_before;
    ASSERT_TRUE(s.acq.triggers.push(naro::trigger_event{trigger_time, 600.0}));

    EXPECT_EQ(naro::interface_number(naro::resample_state_process(s.machine(), call).next), c.next_state);
    EXPECT_EQ(s.posted(), (std::vector<int32_t>{code, code}));
    EXPECT_EQ(s.acq.triggers.count(), 0);
    EXPECT_EQ(call.sink.records_done, 0);
    EXPECT_EQ(s.acq.last_trigger_time, std::max(trigger_time, c.last_trigger_before));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TriggerDrop,
    testing::Values(DropCase{"samples_gone_phase_edges", false, 1, 0, 0, 0, 0, -1.0, 3},
                    DropCase{"edges_gone_phase_edges", true, 1, 0, 0, 0, 0, -1.0, 3},
                    DropCase{"counted_triggers_left", false, 1, 3, 1, 0, 0, -1.0, 3},
                    DropCase{"last_trigger_never_moves_back", false, 1, 0, 0, 0, 0, 2.0, 3},
                    // At the arm point a dropped trigger uses the arm point up.
                    DropCase{"arm_point_used_up", false, 0, 0, 0, 0, 0, -1.0, 2},
                    DropCase{"arm_point_used_up_edges_gone", true, 0, 0, 0, 3, 1, -1.0, 2},
                    DropCase{"arm_point_used_up_last_arm", false, 0, 0, 0, 2, 2, -1.0, 0}),
    [](const testing::TestParamInfo<DropCase> &i) { return std::string(i.param.name); });

// A trigger that cannot be queued (the queue is full) is not kept: the error is posted and the machine returns to idle.
struct QueueFailureCase {
    const char *name;
    int32_t trigger_source;
    bool fill_queue;
    int32_t code;
};
void PrintTo(const QueueFailureCase &c, std::ostream *os) { *os << c.name; }

class TriggerQueueFailure : public testing::TestWithParam<QueueFailureCase> {};

TEST_P(TriggerQueueFailure, GoesIdle) {
    const QueueFailureCase &c = GetParam();
    MachineParts s(kilohertz_machine(c.trigger_source));
    feed(s, uniform_edges(0.05, 0.1, 10));
    give_samples(s, 10);
    if (c.fill_queue) {
        for (int k = 0; k < naro::kTriggerQueueCapacity; ++k) ASSERT_TRUE(s.acq.triggers.push(naro::trigger_event{0.1 * k, 600.0}));
    }
    s.acq.state = naro::machine_state::wf_trigger;
    naro::machine_call call;
    const naro::step_result r = naro::run_resample_state(s.machine(), call);
    EXPECT_EQ(naro::interface_number(r.next), 0);
    EXPECT_EQ(r.stop, naro::step_stop::failed);
    EXPECT_EQ(naro::interface_number(s.acq.state), 0);
    EXPECT_EQ(s.posted(), std::vector<int32_t>{c.code});
    EXPECT_EQ(s.acq.triggers.count(), 0);
    EXPECT_EQ(s.acq.trigger_counter, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TriggerQueueFailure,
    testing::Values(QueueFailureCase{"full_queue_arm_point", 0, true, NARO_E_TOO_MANY_TRIGGERS},
                    QueueFailureCase{"full_queue_phase_edge", 1, true, NARO_E_TOO_MANY_TRIGGERS}),
    [](const testing::TestParamInfo<QueueFailureCase> &i) { return std::string(i.param.name); });

}  // namespace
