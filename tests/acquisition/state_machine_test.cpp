// The acquisition machine's engine: which states it moves between, one step, the transition
// functions with their effects and trace lines, leaving idle, and the return
// to idle.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/acq_helpers.h"
#include "support/machine_parts.h"
#include "support/naro_test.h"

using acqtest::Call;
using acqtest::traced;
using narotest::InitArgs;
using narotest::MachineParts;
using narotest::Session;

namespace {

using state_transition = void (*)(const naro::machine &);

// Which pairs of states have a transition, and its trace line: the return to
// idle from every other state, and the forward path of the machine.
TEST(StateMachineTransitions, EveryPairOfStates) {
    // Every state other than idle shares this trace line for its return to idle; idle itself has
    // no transition to idle.
    const char *const idle = "from_any_to_idle";
    // Row is the state left and column the state entered, both indexed by machine_state number (0
    // idle, 1 wf_start, 2 wf_arm, 3 wf_trigger, 4 process, following the handler and transition
    // names); a nullptr means run_transition must refuse that pair.
    const char *const expected[5][5] = {
        {nullptr, "from_idle_to_start", nullptr, nullptr, nullptr},
        {idle, nullptr, "from_start_to_arm", nullptr, nullptr},
        {idle, nullptr, nullptr, "from_arm_to_trigger", nullptr},
        {idle, nullptr, nullptr, nullptr, "from_trigger_to_process"},
        {idle, nullptr, "from_process_to_arm", "from_process_to_trigger", nullptr},
    };
    naro::machine_config cfg = narotest::machine_config_of();
    // Without the trace flag the transitions write no lines, and every pair would look refused to
    // the line checks below.
    cfg.debug_flags = NARO_DEBUG_TRACE_INTERNAL;
    MachineParts s(cfg);
    for (int from = 0; from < 5; ++from) {
        for (int to = 0; to < 5; ++to) {
            SCOPED_TRACE(testing::Message() << from << " -> " << to);
            // A transition that runs moves the state, so it is set back to the row's state before
            // each of the 25 pairs.
            s.acq.state = static_cast<naro::machine_state>(from);
            bool ran = false;
            // run_transition reports whether the pair has a transition; the lambda keeps that
            // result while traced collects the lines.
            const auto lines = traced([&] { ran = naro::run_transition(s.machine(), static_cast<naro::machine_state>(from), static_cast<naro::machine_state>(to)); });
            EXPECT_EQ(ran, expected[from][to] != nullptr);
            if (expected[from][to]) {
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines[0], expected[from][to]);
                EXPECT_EQ(naro::interface_number(s.acq.state), to);
            } else {
                EXPECT_TRUE(lines.empty());
                // A refused pair writes no line and leaves the state where it was, even when the
                // pair differs only in direction from an allowed one, such as 2 -> 1.
                EXPECT_EQ(naro::interface_number(s.acq.state), from);
            }
        }
    }
}

// The transition is called directly, and the three numbers are what the state and both counters
// must read afterwards.
struct TransitionCase {
    state_transition fn;
    const char *name;
    int32_t state;
    int32_t arm_counter;
    int32_t trigger_counter;
};
void PrintTo(const TransitionCase &c, std::ostream *os) { *os << c.name; }

class StateTransitions : public testing::TestWithParam<TransitionCase> {};

TEST_P(StateTransitions, EffectsAndTraceLine) {
    const TransitionCase &c = GetParam();
    naro::machine_config cfg = narotest::machine_config_of();
    cfg.debug_flags = NARO_DEBUG_TRACE_INTERNAL;
    MachineParts s(cfg);
    // Counters start at 5 and 7, so the table shows which transition clears which:
    // from_start_to_arm clears both, and from_arm_to_trigger clears only trigger_counter.
    s.acq.arm_counter = 5;
    s.acq.trigger_counter = 7;
    s.acq.state = static_cast<naro::machine_state>(4 - c.state);  // anything else
    // Three held edges let the final check show that no forward transition drops them.
    narotest::add_edges(s.tach.records[0], {0.1, 0.2, 0.3});
    const auto lines = traced([&] { c.fn(s.machine()); });
    EXPECT_EQ(lines, std::vector<std::string>{c.name});
    EXPECT_EQ(naro::interface_number(s.acq.state), c.state);
    EXPECT_EQ(s.acq.arm_counter, c.arm_counter);
    EXPECT_EQ(s.acq.trigger_counter, c.trigger_counter);
    EXPECT_EQ(s.tach.records[0].edge_count, 3u) << "only the return to idle forgets the edges";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StateTransitions,
    testing::Values(TransitionCase{naro::from_idle_to_start, "from_idle_to_start", 1, 5, 7},
                    TransitionCase{naro::from_start_to_arm, "from_start_to_arm", 2, 0, 0},
                    TransitionCase{naro::from_arm_to_trigger, "from_arm_to_trigger", 3, 5, 0},
                    TransitionCase{naro::from_trigger_to_process, "from_trigger_to_process", 4, 5, 7},
                    TransitionCase{naro::from_process_to_trigger, "from_process_to_trigger", 3, 5, 7},
                    TransitionCase{naro::from_process_to_arm, "from_process_to_arm", 2, 5, 7}),
    [](const testing::TestParamInfo<TransitionCase> &i) { return std::string(i.param.name); });

TEST(StateMachineStep, OwnStateRunsNoTransition) {
    // Arm source 2 makes wf_arm wait for time steps, so edges ending at 0.3 s leave the handler in
    // its own state.
    naro::machine_config cfg = narotest::machine_config_of(2);  // time steps of 1 s
    cfg.debug_flags = NARO_DEBUG_TRACE_INTERNAL;
    MachineParts s(cfg);
    narotest::add_edges(s.tach.records[0], {0.1, 0.2, 0.3});
    s.acq.state = naro::machine_state::wf_arm;
    naro::machine_call call;
    naro::step_result r{};
    // The engine runs one handler for the current state; since the handler returns wf_arm again,
    // no transition line follows.
    auto lines = traced([&] { r = naro::run_resample_state(s.machine(), call); });
    EXPECT_EQ(naro::interface_number(r.next), 2);
    // Staying in wf_arm stops the step with wait_edges, and posts no error because three edges are
    // held.
    EXPECT_EQ(r.stop, naro::step_stop::wait_edges);
    EXPECT_EQ(naro::interface_number(s.acq.state), 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"run_resample_state", "resample_state_wf_arm"}));
    EXPECT_TRUE(s.posted().empty());

    // The idle handler writes no line of its own and posts -1000 without 3 edges.
    MachineParts e(cfg);
    lines = traced([&] { r = naro::run_resample_state(e.machine(), call); });
    EXPECT_EQ(naro::interface_number(r.next), 0);
    EXPECT_EQ(r.stop, naro::step_stop::wait_edges);
    EXPECT_EQ(lines, std::vector<std::string>{"run_resample_state"});
    EXPECT_EQ(e.posted(), std::vector<int32_t>{NARO_E_NO_TACH_DATA});
}

TEST(StateMachineStep, ThirdEdgeCarriesTheMachineIntoWfArm) {
    InitArgs a;
    a.arm_source = 2;  // stays in wf_arm: no time step is due
    a.debug_flags = NARO_DEBUG_TRACE_INTERNAL;
    Session session(a);
    Call two;
    two.edges = {acqtest::splits(3.0, {0.1, 0.2})};
    acqtest::Report r;
    auto lines = traced([&] { r = two.run(session.handle()); });
    // Two edges fall short of the three that idle needs, so the call returns the queued -1000 and
    // stays in state 0.
    EXPECT_EQ(r.rc, NARO_E_NO_TACH_DATA);
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"send_tach_to_fifo", "run_resample_state"}));

    Call third;
    third.edges = {acqtest::splits(3.0, {0.3})};
    // The third edge, arriving in a later call, counts together with the two already held.
    lines = traced([&] { r = third.run(session.handle()); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.state, 2);
    // A single call chains idle to wf_start to wf_arm: after each transition the engine runs the
    // handler of the new state until one returns its own state.
    EXPECT_EQ(lines, (std::vector<std::string>{"send_tach_to_fifo", "run_resample_state", "from_idle_to_start",
                                               "run_resample_state", "resample_state_wf_start", "from_start_to_arm",
                                               "run_resample_state", "resample_state_wf_arm"}));
}

struct SpeedReferenceCase {
    // The channel named by phase_ref is the phase reference; the other channel supplies the speed
    // edges that idle counts.
    int32_t phase_ref;
    int32_t channel_with_edges;
    bool leaves_idle;
};
void PrintTo(const SpeedReferenceCase &c, std::ostream *os) { *os << "phase_ref " << c.phase_ref << ", edges on " << c.channel_with_edges; }

class StateMachineIdle : public testing::TestWithParam<SpeedReferenceCase> {};

TEST_P(StateMachineIdle, OnlyTheSpeedReferenceChannelCounts) {
    const SpeedReferenceCase c = GetParam();
    InitArgs a;
    a.num_tach_channels = 2;
    a.phase_ref_channel = c.phase_ref;
    a.arm_source = 2;
    Session session(a);
    Call call;
    call.edges = {{}, {}};
    // Five edges go to one channel only, while the other channel gets an empty list.
    call.edges[c.channel_with_edges] = acqtest::splits(3.0, {0.1, 0.2, 0.3, 0.4, 0.5});
    const acqtest::Report r = call.run(session.handle());
    // With two channels the speed reference is the channel that is not the phase reference, so 1 -
    // phase_ref picks it.
    EXPECT_EQ(r.freq_channel, 1 - c.phase_ref);
    EXPECT_EQ(r.state, c.leaves_idle ? 2 : 0);
    EXPECT_EQ(r.rc, c.leaves_idle ? 0 : NARO_E_NO_TACH_DATA);
}

INSTANTIATE_TEST_SUITE_P(Table, StateMachineIdle,
                         testing::Values(SpeedReferenceCase{0, 0, false}, SpeedReferenceCase{0, 1, true},
                                         SpeedReferenceCase{1, 0, true}, SpeedReferenceCase{1, 1, false}));

TEST(StateMachineIdle, TwoChannelsLeaveOnTheThirdEdgeOfChannelOne) {
    InitArgs a;
    a.num_tach_channels = 2;
    a.phase_ref_channel = 0;
    a.arm_source = 2;
    Session session(a);
    Call call;
    call.edges = {acqtest::splits(3.0, {0.1, 0.2, 0.3}), acqtest::splits(3.0, {0.15, 0.25})};
    // Channel 1, the speed reference here, holds only two edges; channel 0's three edges do not
    // count, so the machine stays idle.
    EXPECT_EQ(call.run(session.handle()).state, 0);
    call.edges = {{}, acqtest::splits(3.0, {0.35})};
    // One more edge on channel 1 makes three, carrying the machine into wf_arm even though channel
    // 0 gets nothing new.
    EXPECT_EQ(call.run(session.handle()).state, 2);
}

// The return to idle forgets samples, edges, the origin and pending triggers;
// the arm point's time and the last trigger go back to their reset values
// since the origin they are measured from is gone, while the arm speed and the
// counters stay (a finished sweep stays finished).
TEST(StateMachineIdle, ReturnToIdle) {
    naro::machine_config cfg = narotest::machine_config_of();
    cfg.sample_rate = 1000.0;
    cfg.debug_flags = NARO_DEBUG_TRACE_INTERNAL;
    MachineParts s(cfg);
    // One block of samples from 4 s on, and two edges.
    const std::vector<double> samples(100, 0.0);
    // Starting a data run at 4 s with no origin sets the origin, which the return to idle must
    // then invalidate.
    naro::start_data_run(s.clock, 4.0, 0.0);
    naro::send_data_to_adc_fifo(s.fifo, 1, samples.data());
    naro::count_stored(s.clock, 100);
    narotest::add_edges(s.tach.records[0], {0.1, 0.2});
    // A pending trigger lets the test see clean_trigger_queue empty the queue.
    ASSERT_TRUE(s.acq.triggers.push(naro::trigger_event{0.5, 100.0}));
    s.acq.state = naro::machine_state::wf_trigger;
    s.acq.arm_counter = 2;
    s.acq.trigger_counter = 3;
    s.acq.arm_time = 1.5;
    s.acq.arm_rpm = 123.0;
    s.acq.last_trigger_time = 1.25;
    // A nonzero data_start_time shows that the reset restores it to 0.
    s.clock.data_start_time = 0.125;
    // abort_resample_state returns the state it leaves the machine in, which is idle (0) here.
    const auto lines = traced([&] { EXPECT_EQ(naro::interface_number(naro::abort_resample_state(s.machine())), 0); });
    EXPECT_EQ(lines.at(0), "abort_resample_state");
    EXPECT_EQ(lines.at(1), "from_any_to_idle");
    EXPECT_EQ(acqtest::count_of(lines, "clean_trigger_queue"), 1u);
    EXPECT_EQ(naro::interface_number(s.acq.state), 0);
    // Level 0 of the FIFO holds no samples after the reset, matching samples_held of 0.
    EXPECT_EQ(naro::view_level(s.fifo, 0, 0).count, 0u);
    EXPECT_EQ(s.clock.samples_held, 0u);
    EXPECT_EQ(s.tach.records[0].edge_count, 0u);
    EXPECT_EQ(s.clock.origin_valid, 0);
    EXPECT_EQ(s.clock.origin_seconds, 0.0);
    EXPECT_EQ(s.clock.data_start_time, 0.0);
    EXPECT_EQ(s.acq.triggers.count(), 0);
    EXPECT_EQ(s.acq.arm_time, 0.0);
    // The last trigger goes back to -1, not 0, while the arm time goes back to 0.
    EXPECT_EQ(s.acq.last_trigger_time, -1.0);
    // arm_rpm and both counters keep their values, so a sweep or a count limit that was already
    // reached does not start over.
    EXPECT_EQ(s.acq.arm_rpm, 123.0);
    EXPECT_EQ(s.acq.arm_counter, 2);
    EXPECT_EQ(s.acq.trigger_counter, 3);
}

// Aborting in idle only writes its own line: there is no idle-to-idle transition, so edges,
// triggers and times are all kept.
TEST(StateMachineIdle, AbortInIdleResetsNothing) {
    naro::machine_config cfg = narotest::machine_config_of();
    cfg.debug_flags = NARO_DEBUG_TRACE_INTERNAL;
    MachineParts s(cfg);
    narotest::add_edges(s.tach.records[0], {0.1, 0.2});
    s.acq.arm_time = 1.5;
    s.acq.last_trigger_time = 1.25;
    ASSERT_TRUE(s.acq.triggers.push(naro::trigger_event{0.5, 100.0}));
    const auto lines = traced([&] { EXPECT_EQ(naro::interface_number(naro::abort_resample_state(s.machine())), 0); });
    EXPECT_EQ(lines, std::vector<std::string>{"abort_resample_state"});
    EXPECT_EQ(s.tach.records[0].edge_count, 2u);
    EXPECT_EQ(s.acq.triggers.count(), 1);
    EXPECT_EQ(s.acq.arm_time, 1.5);
    EXPECT_EQ(s.acq.last_trigger_time, 1.25);
}

}  // namespace
