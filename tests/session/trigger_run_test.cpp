// Triggering in whole runs through the process call, with what the session
// then holds: no trigger before the first samples, the trigger and arm limits
// that end a run, a record kept for the next call, and a backlog of stale
// triggers cleared in one call. The handlers and look-ups on the machine's own
// parts are tested in tests/acquisition/trigger_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "session_access.h"
#include "support/acq_helpers.h"
#include "support/naro_test.h"

using acqtest::Call;
using acqtest::info;
using acqtest::Report;
using acqtest::samples;
using acqtest::uniform_edges;
using narotest::drain_errors;
using narotest::InitArgs;
using narotest::Session;

namespace {

// 1 kHz, blocks of 100 samples, one data channel, one tach channel with one
// pulse per revolution, edge mode (one point per record).
InitArgs kilohertz(int32_t trigger_source, int32_t trigger_count = 0, int32_t arm_count = 0) {
    InitArgs a;
    a.sample_rate = 1000.0;
    a.block_size = 100;
    a.trigger_source = trigger_source;
    a.trigger_count = trigger_count;
    a.arm_count = arm_count;
    return a;
}

TEST(TriggerWithoutData, StaysInWfTriggerUntilSamplesArrive) {
    for (int32_t source : {0, 1}) {
        SCOPED_TRACE(source);
        Session session(kilohertz(source));
        naro::session_info *s = info(session.handle());
        Call edges;
        edges.edges = {acqtest::splits(20.0, uniform_edges(0.05, 0.1, 8))};
        Report r = edges.run(session.handle());
        EXPECT_EQ(r.rc, NARO_E_NO_TACH_DATA);
        EXPECT_EQ(r.state, 3);
        EXPECT_EQ(s->acq.triggers.count(), 0);
        // Samples from 20 s on: the trigger is placed and waits for room in the output.
        const auto data = samples(1000);
        r = acqtest::data_call(10, data.data(), {20.0, 0.0}).run(session.handle());
        EXPECT_EQ(r.rc, NARO_E_TOO_MANY_TRIGGERS);
        EXPECT_EQ(r.state, 4);
        EXPECT_EQ(s->acq.triggers.count(), 1);
    }
}

// ---------------------------------------------------------------------------
// Whole runs through the process call.

struct FedRun {
    Session session;
    explicit FedRun(const InitArgs &a) : session(a) {}
    // 2 s of samples from 100 s on and an edge every 0.1 s from 100.05 s on.
    Report feed(int32_t max_records) {
        const auto data = samples(2000);
        Call call = acqtest::data_call(20, data.data(), {100.0, 0.0});
        call.edges = {acqtest::splits(100.0, uniform_edges(0.05, 0.1, 20))};
        call.max_records = max_records;
        return call.run(session.handle());
    }
};

TEST(TriggerRun, TriggerAndArmLimitsEndTheRun) {
    FedRun run(kilohertz(1, 3, 2));
    const naro::session_info *s = info(run.session.handle());
    const Report r = run.feed(20);
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.records, 6);
    EXPECT_EQ(r.state, 0) << "idle after the third trigger of the second arm point";
    // Arm points at edges 0 and 5; three triggers each, from the third edge on.
    const double expected[6] = {100.25, 100.35, 100.45, 100.55, 100.65, 100.75};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(r.record_time(static_cast<size_t>(k)), expected[k], 1e-9) << k;
    EXPECT_EQ(s->acq.arm_counter, 2);
    EXPECT_EQ(s->acq.trigger_counter, 3);
}

// Triggers at the arm point give one trigger per arm point, whatever the
// trigger limit: with immediate arming one record per edge, never a copy.
TEST(TriggerRun, ArmPointGivesOneTriggerWhateverTheLimit) {
    for (int32_t count : {0, 1, 5}) {
        SCOPED_TRACE(count);
        FedRun run(kilohertz(0, count));
        const Report r = run.feed(3);
        EXPECT_EQ(r.rc, NARO_E_TOO_MANY_TRIGGERS);
        ASSERT_EQ(r.records, 3);
        for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(r.record_time(k), 100.05 + 0.1 * k, 1e-9) << k;
        EXPECT_EQ(r.state, 4);
    }
}

TEST(TriggerRun, RecordLimitKeepsTheTriggerForTheNextCall) {
    FedRun run(kilohertz(1));
    const naro::session_info *s = info(run.session.handle());
    Report r = run.feed(1);
    EXPECT_EQ(r.rc, NARO_E_TOO_MANY_TRIGGERS);
    ASSERT_EQ(r.records, 1);
    EXPECT_NEAR(r.record_time(0), 100.25, 1e-9);
    EXPECT_EQ(r.state, 4);
    ASSERT_EQ(acqtest::queued_times(s).size(), 1u);
    EXPECT_NEAR(acqtest::queued_times(s)[0], 0.35, 1e-9);

    Call next;
    next.max_records = 2;
    r = next.run(run.session.handle());
    EXPECT_EQ(r.rc, NARO_E_TOO_MANY_TRIGGERS);
    ASSERT_EQ(r.records, 2);
    EXPECT_NEAR(r.record_time(0), 100.35, 1e-9) << "the kept trigger comes first";
    EXPECT_NEAR(r.record_time(1), 100.45, 1e-9);
}

// ---------------------------------------------------------------------------
// A backlog of stale triggers. The caller takes no records for 80 s (the FIFO
// holds 65.5 s), so the kept trigger and the next ones have lost their
// samples; one call with room for records moves past all of them and goes on
// producing records from the data still held.

struct BacklogCase {
    const char *name;
    int32_t trigger_source, trigger_count;
    double kept;                // the trigger kept while no records were taken
    std::vector<double> queue;  // replaces the kept trigger when not empty
    int32_t records;
    int32_t state;
};
void PrintTo(const BacklogCase &c, std::ostream *os) { *os << c.name; }

class TriggerBacklog : public testing::TestWithParam<BacklogCase> {};

TEST_P(TriggerBacklog, ClearedInOneCall) {
    const BacklogCase &c = GetParam();
    InitArgs a = kilohertz(c.trigger_source, c.trigger_count);
    a.block_size = 1000;
    Session session(a);
    naro::session_info *s = info(session.handle());
    const auto data = samples(10000);
    // Edges every 2 s from 1 s on; 10 s of samples per call.
    for (int k = 0; k < 8; ++k) {
        Call call = acqtest::data_call(10, data.data(), {10.0 * k, 0.0});
        call.edges = {acqtest::splits(10.0 * k, uniform_edges(1.0, 2.0, 5))};
        const Report r = call.run(session.handle());
        ASSERT_EQ(r.rc, NARO_E_TOO_MANY_TRIGGERS);
        ASSERT_EQ(r.state, 4);
    }
    ASSERT_EQ(acqtest::queued_times(s), std::vector<double>{c.kept});
    if (!c.queue.empty()) {
        naro::clean_trigger_queue(s->acq.triggers, s->cfg.debug_flags);
        for (double t : c.queue) ASSERT_TRUE(acqtest::push_event(s, t, 30.0));
    }
    Call normal;
    normal.max_records = 100;
    Report r = normal.run(session.handle());
    EXPECT_EQ(r.rc, NARO_E_ADC_FIFO_OVERFLOW);
    EXPECT_EQ(r.state, c.state);
    ASSERT_EQ(r.records, c.records);
    if (r.records == 0) {
        // The loop stopped at the drop that went backwards; the next call goes on.
        EXPECT_EQ(drain_errors(session.handle()), std::vector<int32_t>(4, NARO_E_ADC_FIFO_OVERFLOW));
        r = normal.run(session.handle());
        EXPECT_EQ(r.rc, NARO_E_ADC_FIFO_OVERFLOW);
        ASSERT_EQ(r.records, 30);
    }
    // Samples from 80 - 65.536 s on are held: the first record is the edge at 15 s.
    EXPECT_EQ(r.record_time(0), 15.0);
    EXPECT_EQ(r.record_time(29), 73.0);
    EXPECT_EQ(r.state, 4) << "the next trigger waits for its edge window";
    const auto codes = drain_errors(session.handle());
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), NARO_E_NO_TACH_DATA);
    for (size_t k = 0; k + 1 < codes.size(); ++k) EXPECT_EQ(codes[k], NARO_E_ADC_FIFO_OVERFLOW);
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerBacklog,
                         testing::Values(BacklogCase{"kept_trigger", 1, 0, 5.0, {}, 30, 4},
                                         BacklogCase{"drops_moving_forward", 1, 0, 5.0, {5.0, 7.0}, 30, 4},
                                         BacklogCase{"drop_moving_back_ends_loop", 1, 0, 5.0, {7.0, 5.0}, 0, 3},
                                         // One trigger per immediate arm point: each drop uses its arm point up.
                                         BacklogCase{"kept_trigger_at_arm_point", 0, 1, 1.0, {}, 30, 4}),
                         [](const testing::TestParamInfo<BacklogCase> &i) { return std::string(i.param.name); });

}  // namespace
