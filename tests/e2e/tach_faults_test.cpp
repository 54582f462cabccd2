// Field faults of the tachometer, end to end through the C interface: a
// missing or an extra pulse, a shaft beyond the arm sweep, time-step arming
// with the stream cut in different ways, and triggers at the arm point with
// any trigger limit. Every fault must leave the records that do not touch it
// exactly as they are without it, and never produce a wrong or repeated one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

using narotest::Record;
using narotest::same_bits;

enum class Fault { none, missing, extra };

struct FaultSetup {
    int ppr = 1;
    narotest::RunUp run{10.0, 20.0};
    int32_t arm_source = 1, arm_mode = 2;
    double arm_start = 1200, arm_delta = 300, arm_stop = 2400;
    int32_t trigger_source = 0, trigger_count = 1;
    int32_t blocks_per_call = 2;
    double seconds = 2.6;
};

struct FaultRun {
    std::vector<Record> records;
    int missing_reports = 0;
    int32_t last_state = -1;
};

// Streams the run-up with the pulse nearest fault_time removed or a glitch
// pulse added 30 % into the interval after it.
FaultRun stream(const FaultSetup &u, Fault fault, double fault_time) {
    narotest::Stream st;
    st.run = u.run;
    st.orders = {{{2.0, 1.0}, {5.5, 0.3, 0.4}}};
    st.tach_ppr = {u.ppr};
    narotest::InitArgs a;
    a.sample_rate = st.rate;
    a.block_size = st.block;
    a.pulses_per_rev = u.ppr;
    a.arm_source = u.arm_source;
    a.trigger_source = u.trigger_source;
    a.trigger_count = u.trigger_count;
    narotest::Session session(a);
    EXPECT_EQ(session.init_result(), 0);
    int32_t length = 0;
    EXPECT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
    EXPECT_EQ(NAROResample_arm_setup(session.handle(), u.arm_start, u.arm_delta, u.arm_stop, u.arm_mode), 0);

    const std::vector<double> all = u.run.edges(u.ppr, 0.0, u.seconds + 0.05);
    const size_t m = static_cast<size_t>(std::lower_bound(all.begin(), all.end(), fault_time) - all.begin());
    const double victim = st.base + all[m];
    const double glitch = st.base + all[m] + 0.3 * (all[m + 1] - all[m]);
    FaultRun out;
    while (st.now() < u.seconds) {
        narotest::Chunk chunk = st.next(u.blocks_per_call);
        // The edges of the chunk's stretch of time, taken from one list of
        // the whole run so that no pulse is lost at a chunk boundary.
        const double chunk_end = chunk.time + u.blocks_per_call * st.block / st.rate;
        std::vector<double> &e = chunk.edges[0];
        e.clear();
        for (double t : all)
            if (st.base + t >= chunk.time && st.base + t < chunk_end) e.push_back(st.base + t);
        if (fault == Fault::missing) e.erase(std::remove(e.begin(), e.end(), victim), e.end());
        if (fault == Fault::extra && glitch >= chunk.time && glitch < chunk_end) {
            e.insert(std::upper_bound(e.begin(), e.end(), glitch), glitch);
        }
        const auto res = narotest::call(session.handle(), &chunk, 64, 1, length);
        for (int32_t code : res.errors) out.missing_reports += code == NARO_E_MISSING_EDGES;
        out.records.insert(out.records.end(), res.records.begin(), res.records.end());
        out.last_state = res.state;
    }
    return out;
}

TEST(TachFaults, MissingOrExtraPulseMakesNoWrongRecord) {
    struct Case {
        const char *name;
        FaultSetup setup;
        Fault fault;
        size_t most_lost;  // records of the exact run whose edges span the fault
    };
    auto with = [](FaultSetup u, auto change) {
        change(u);
        return u;
    };
    const narotest::RunUp down{60.0, -20.0};
    const Case cases[] = {
        {"1 ppr run-up, missing, rpm both ways", FaultSetup{}, Fault::missing, 1},
        {"1 ppr run-up, extra, rpm both ways", FaultSetup{}, Fault::extra, 1},
        {"1 ppr coast-down, missing, rpm falling",
         with(FaultSetup{}, [&](FaultSetup &u) { u.run = down, u.arm_mode = 1, u.arm_stop = 3300; }), Fault::missing, 1},
        {"1 ppr coast-down, extra, rpm both ways",
         with(FaultSetup{}, [&](FaultSetup &u) { u.run = down, u.arm_stop = 3300; }), Fault::extra, 1},
        {"60 ppr run-up, missing, rpm rising",
         with(FaultSetup{}, [&](FaultSetup &u) { u.ppr = 60, u.arm_mode = 0, u.arm_delta = 100; }), Fault::missing, 1},
        {"60 ppr coast-down, extra, rpm both ways",
         with(FaultSetup{}, [&](FaultSetup &u) { u.ppr = 60, u.run = down, u.arm_stop = 3300, u.arm_delta = 100; }),
         Fault::extra, 1},
        {"1 ppr run-up, missing, immediate", with(FaultSetup{}, [&](FaultSetup &u) { u.arm_source = 0; }), Fault::missing, 7},
        {"1 ppr coast-down, extra, immediate",
         with(FaultSetup{}, [&](FaultSetup &u) { u.arm_source = 0, u.run = down; }), Fault::extra, 7},
        {"60 ppr run-up, extra, time steps",
         with(FaultSetup{}, [&](FaultSetup &u) { u.ppr = 60, u.arm_source = 2, u.arm_delta = 0.05; }), Fault::extra, 2},
        {"1 ppr coast-down, missing, time steps",
         with(FaultSetup{}, [&](FaultSetup &u) { u.arm_source = 2, u.arm_delta = 0.05, u.run = down; }), Fault::missing, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const double fault_time = 1.4385;
        const FaultRun exact = stream(c.setup, Fault::none, fault_time);
        const FaultRun faulted = stream(c.setup, c.fault, fault_time);
        ASSERT_GE(exact.records.size(), 4u);
        EXPECT_EQ(exact.missing_reports, 0);
        EXPECT_EQ(faulted.missing_reports, 1);
        // Every record of the faulted run is a record of the exact run: bit
        // for bit away from the fault; next to it an arm point or a speed may
        // come from a neighbouring triple (the one across the fault is not
        // used), which moves its time or speed by rounding only. Times move
        // forward, and only records near the fault are missing.
        size_t identical = 0;
        for (size_t r = 0; r < faulted.records.size(); ++r) {
            const Record &f = faulted.records[r];
            if (r > 0) {
                EXPECT_GT(f.time, faulted.records[r - 1].time) << r;
            }
            const auto near = std::min_element(exact.records.begin(), exact.records.end(),
                                               [&](const Record &x, const Record &y) {
                                                   return std::fabs(x.time - f.time) < std::fabs(y.time - f.time);
                                               });
            EXPECT_NEAR(f.time, near->time, 1e-6) << "record " << r << " is not in the exact run";
            EXPECT_NEAR(f.rpm, near->rpm, 1e-6 * near->rpm) << r;
            identical += same_bits(f, *near);
        }
        EXPECT_GE(identical + c.most_lost, exact.records.size());
        EXPECT_LE(faulted.records.size(), exact.records.size());
        EXPECT_GE(faulted.records.size() + c.most_lost, exact.records.size());
    }
}

TEST(TachFaults, ShaftBeyondTheSweepGivesNoArmPoint) {
    // Steady at 4800 RPM, a sweep of 1200 to 2400 RPM: no arm point, however
    // the sweep is set again after an abort.
    FaultSetup u;
    u.run = narotest::RunUp{80.0, 0.0};
    u.arm_mode = 0;
    u.seconds = 1.0;
    EXPECT_TRUE(stream(u, Fault::none, 0.5).records.empty());
    u.arm_mode = 2;
    const FaultRun both = stream(u, Fault::none, 0.5);
    EXPECT_TRUE(both.records.empty());
    EXPECT_EQ(both.last_state, NARO_STATE_WF_ARM);
    // Coming down from 4800 RPM into the sweep, both ways: one record per
    // step from the stop down, at the step's speed, times increasing.
    u.run = narotest::RunUp{80.0, -40.0};
    u.seconds = 1.9;  // the shaft would stop at 2 s
    const FaultRun coast = stream(u, Fault::none, 0.5);
    const std::vector<double> steps = {2400, 2100, 1800, 1500, 1200};
    ASSERT_EQ(coast.records.size(), steps.size());
    for (size_t r = 0; r < steps.size(); ++r) {
        EXPECT_EQ(coast.records[r].rpm, steps[r]);
        EXPECT_NEAR(coast.records[r].time - 5000.25, (80.0 - steps[r] / 60.0) / 40.0, 1e-9);
    }
}

TEST(TachFaults, NewSweepAfterAbortStartsItsOwnLadder) {
    // A run-up beyond the old sweep's last step; abort; a new sweep both ways
    // over the same speeds arms on its own steps, not below the old ones.
    narotest::Stream st;
    st.run = narotest::RunUp{10.0, 40.0};
    st.orders = {{{2.0, 1.0}}};
    narotest::InitArgs a;
    a.sample_rate = st.rate;
    a.block_size = st.block;
    a.arm_source = 1;
    a.trigger_count = 1;
    narotest::Session session(a);
    int32_t length = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
    ASSERT_EQ(NAROResample_arm_setup(session.handle(), 3000.0, 300.0, 4500.0, 0), 0);
    std::vector<Record> first, second;
    while (st.now() < 2.2) {
        const narotest::Chunk chunk = st.next(2);
        const auto res = narotest::call(session.handle(), &chunk, 8, 1, length);
        first.insert(first.end(), res.records.begin(), res.records.end());
    }
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first.back().rpm, 4500.0);
    ASSERT_EQ(NAROResample_abort(session.handle()), 0);
    ASSERT_EQ(NAROResample_arm_setup(session.handle(), 1200.0, 300.0, 2400.0, 2), 0);
    // The shaft is far beyond the new sweep now, and turns down through it.
    st.run = narotest::RunUp{st.run.rev_per_s(st.now()) + 30.0 * st.now(), -30.0};
    while (st.now() < 5.2) {  // 2400 RPM at 4.13 s, 1200 RPM at 4.8 s, standstill at 5.47 s
        const narotest::Chunk chunk = st.next(2);
        const auto res = narotest::call(session.handle(), &chunk, 8, 1, length);
        second.insert(second.end(), res.records.begin(), res.records.end());
    }
    const std::vector<double> steps = {2400, 2100, 1800, 1500, 1200};
    ASSERT_EQ(second.size(), steps.size());
    for (size_t r = 0; r < steps.size(); ++r) {
        EXPECT_EQ(second[r].rpm, steps[r]);
        EXPECT_NEAR(second[r].rpm, st.run.rpm(second[r].time - st.base), 1e-6 * steps[r]);
        if (r > 0) {
            EXPECT_GT(second[r].time, second[r - 1].time);
        }
    }
}

TEST(TachFaults, TimeStepRecordsDoNotDependOnTheCut) {
    // 600 RPM rising 240 RPM/s, one pulse per revolution, a record every
    // 0.25 s at the arm point: the same bits however the stream is cut, and
    // the speed of the record's own time.
    std::vector<Record> reference;
    for (int32_t blocks : {1, 8, 64}) {
        SCOPED_TRACE(blocks);
        FaultSetup u;
        u.run = narotest::RunUp{10.0, 4.0};
        u.arm_source = 2;
        u.arm_delta = 0.25;
        u.blocks_per_call = blocks;
        u.seconds = 3.0;
        const FaultRun run = stream(u, Fault::none, 1.0);
        ASSERT_GE(run.records.size(), 8u);
        for (size_t r = 0; r < run.records.size(); ++r) {
            const double t = run.records[r].time - 5000.25;
            EXPECT_NEAR(t, 0.25 * (r + 1), 1e-9);
            EXPECT_NEAR(run.records[r].rpm, u.run.rpm(t), 1e-3 * u.run.rpm(t)) << r;
        }
        if (blocks == 1) {
            reference = run.records;
            continue;
        }
        const size_t n = std::min(reference.size(), run.records.size());
        for (size_t r = 0; r < n; ++r) EXPECT_TRUE(same_bits(run.records[r], reference[r])) << r;
    }
}

TEST(TachFaults, TriggerAtTheArmPointOncePerArmPoint) {
    // Any trigger limit gives the records of limit 1: one per ladder step.
    std::vector<Record> reference;
    for (int32_t count : {1, 0, 5}) {
        SCOPED_TRACE(count);
        FaultSetup u;
        u.trigger_count = count;
        const FaultRun run = stream(u, Fault::none, 1.0);
        if (count == 1) {
            reference = run.records;
            ASSERT_EQ(reference.size(), 5u);
            continue;
        }
        ASSERT_EQ(run.records.size(), reference.size());
        for (size_t r = 0; r < reference.size(); ++r) EXPECT_TRUE(same_bits(run.records[r], reference[r])) << r;
    }
}

}  // namespace
