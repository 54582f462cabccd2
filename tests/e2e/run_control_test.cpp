// Interrupting a run end to end: abort and reset in the middle of a run-up,
// records held back by a full record list or a small buffer and finished by
// the next call, and a gap in the data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

using narotest::Record;

narotest::Stream run_up() {
    narotest::Stream st;
    st.run = narotest::RunUp{10.0, 20.0};
    st.channels = 2;
    st.orders = {{{1.0, 1.0}}, {{5.5, 0.6, 0.3}, {2.0, 0.4}}};
    return st;
}

narotest::InitArgs args_for(const narotest::Stream &st) {
    narotest::InitArgs a;
    a.num_channels = st.channels;
    a.sample_rate = st.rate;
    a.block_size = st.block;
    a.trigger_count = 1;  // a record at every revolution
    return a;
}

// A record taken once the filters have settled, checked against the run-up.
void expect_on_the_run(const narotest::Stream &st, const Record &rec, int32_t length) {
    const double trigger = rec.time - st.base;
    const double rev = st.run.revolutions(trigger);
    EXPECT_NEAR(rev, std::round(rev), 1e-9) << trigger;
    EXPECT_NEAR(rec.rpm, st.run.rpm(trigger), 1e-6 * rec.rpm) << trigger;
    EXPECT_NEAR(st.run.revolutions(rec.point_times[length - 1] - st.base) - rev, (length - 1.0) / length, 1e-9);
    EXPECT_LT(narotest::worst_relative_error(st, rec), 0.005) << trigger;
}

TEST(EndToEndRunControl, AbortOrResetMidRunStartsAFreshRun) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "abort");
        narotest::Stream st = run_up();
        narotest::Session session(args_for(st));
        int32_t length = 0;
        ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
        std::vector<Record> before, after;
        narotest::CallResult last;
        while (st.now() < 1.2) {
            const narotest::Chunk chunk = st.next(2);
            last = narotest::call(session.handle(), &chunk, 8, st.channels, length);
            before.insert(before.end(), last.records.begin(), last.records.end());
        }
        ASSERT_GE(before.size(), 15u);
        // Interrupted while a trigger waits for the edges of its window.
        ASSERT_EQ(last.state, NARO_STATE_PROCESS);
        ASSERT_EQ(last.rc, NARO_E_NO_TACH_DATA);
        ASSERT_EQ(reset ? NAROResample_reset(session.handle()) : NAROResample_abort(session.handle()), 0);
        // Nothing of the interrupted run is left (the session's own tests check
        // what it holds after an abort or a reset at this point of this run):
        // the waiting record never comes, and the first one after the restart
        // belongs to the new run.
        if (reset) {
            // A reset also restores the default settings: edge mode.
            ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
        }
        const double restart = st.now();
        while (st.now() < 2.6) {
            const narotest::Chunk chunk = st.next(2);
            const auto res = narotest::call(session.handle(), &chunk, 8, st.channels, length);
            after.insert(after.end(), res.records.begin(), res.records.end());
        }
        // The new run starts at the first edge after the restart and goes on
        // one record per revolution.
        ASSERT_GE(after.size(), 50u);
        EXPECT_NEAR(st.run.revolutions(after[0].time - st.base), std::ceil(st.run.revolutions(restart)), 1e-9);
        for (size_t r = 1; r < after.size(); ++r)
            EXPECT_NEAR(st.run.revolutions(after[r].time - st.base) - st.run.revolutions(after[r - 1].time - st.base),
                        1.0, 1e-9);
        for (const Record &rec : before)
            if (rec.time - st.base >= 0.3) expect_on_the_run(st, rec, length);
        for (const Record &rec : after)
            if (rec.time - st.base >= restart + 0.3) expect_on_the_run(st, rec, length);
    }
}

bool same_record(const Record &x, const Record &y) {
    if (x.time != y.time || x.rpm != y.rpm || x.point_times != y.point_times) return false;
    return x.values == y.values;
}

TEST(EndToEndRunControl, HeldBackRecordsAreFinishedByTheNextCall) {
    // A session that may take only one record per call (-1021), or whose data
    // buffer holds only one record (-1022), keeps the trigger it could not
    // finish and finishes it first thing in the next call: its records are
    // exactly those of a session with room to spare.
    struct Case {
        const char *name;
        int32_t max_records;
        long capacity_records;
        int32_t code;
    } const cases[] = {
        {"one record per call", 1, 1, NARO_E_TOO_MANY_TRIGGERS},
        {"buffer for one record", 8, 1, NARO_E_BUFFER_TOO_SMALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        narotest::Stream st = run_up();
        narotest::Session roomy(args_for(st)), tight(args_for(st));
        int32_t length = 0;
        ASSERT_EQ(NAROResample_order_setup(roomy.handle(), 1.0, 8.0, &length), 0);
        ASSERT_EQ(NAROResample_order_setup(tight.handle(), 1.0, 8.0, &length), 0);
        narotest::CallOptions opt;
        opt.capacity = c.capacity_records * st.channels * length;
        std::vector<Record> want, got;
        int held_back = 0;
        // Larger chunks than the records a call may take, then calls without
        // new data until the held-back records are out.
        while (st.now() < 2.4) {
            const narotest::Chunk chunk = st.next(4);
            const auto w = narotest::call(roomy.handle(), &chunk, 16, st.channels, length);
            const auto g = narotest::call(tight.handle(), &chunk, c.max_records, st.channels, length, opt);
            want.insert(want.end(), w.records.begin(), w.records.end());
            got.insert(got.end(), g.records.begin(), g.records.end());
            if (g.rc == c.code) {
                ++held_back;
                EXPECT_EQ(g.state, NARO_STATE_PROCESS);
                EXPECT_EQ(g.records.size(), 1u);
            }
        }
        for (int call = 0; call < 100 && got.size() < want.size(); ++call) {
            const auto g = narotest::call(tight.handle(), nullptr, c.max_records, st.channels, length, opt);
            got.insert(got.end(), g.records.begin(), g.records.end());
        }
        EXPECT_GE(held_back, 20);
        ASSERT_GE(want.size(), 50u);
        ASSERT_EQ(got.size(), want.size());
        for (size_t r = 0; r < want.size(); ++r) EXPECT_TRUE(same_record(got[r], want[r])) << r;
    }
}

TEST(EndToEndRunControl, CallerThatTookNoRecordsForLongCatchesUp) {
    // The caller takes no records (max_records 0) for three seconds, longer
    // than the FIFOs hold. The first call that takes records again drops
    // every trigger whose samples are gone and goes on with records from the
    // samples still held; the records then follow one per revolution.
    narotest::Stream st = run_up();
    st.run = narotest::RunUp{10.0, 10.0};
    narotest::Session session(args_for(st));
    int32_t length = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
    std::vector<Record> records;
    while (st.now() < 1.0) {
        const narotest::Chunk chunk = st.next(2);
        const auto res = narotest::call(session.handle(), &chunk, 16, st.channels, length);
        records.insert(records.end(), res.records.begin(), res.records.end());
    }
    const size_t before = records.size();
    while (st.now() < 4.0) {
        const narotest::Chunk chunk = st.next(2);
        const auto res = narotest::call(session.handle(), &chunk, 0, st.channels, length);
        EXPECT_EQ(res.rc, NARO_E_TOO_MANY_TRIGGERS);
        EXPECT_TRUE(res.records.empty());
    }
    const double resumed = st.now();
    const narotest::Chunk chunk = st.next(2);
    const auto res = narotest::call(session.handle(), &chunk, 16, st.channels, length);
    EXPECT_EQ(res.rc, NARO_E_ADC_FIFO_OVERFLOW);
    ASSERT_EQ(res.records.size(), 16u);
    records.insert(records.end(), res.records.begin(), res.records.end());
    while (st.now() < 4.5) {
        const narotest::Chunk next = st.next(2);
        const auto more = narotest::call(session.handle(), &next, 16, st.channels, length);
        records.insert(records.end(), more.records.begin(), more.records.end());
    }
    // Level 0 holds 32768 samples: 2.56 s before the resumption.
    const double held_from = resumed - 32768 / st.rate;
    EXPECT_GE(records[before].point_times.front() - st.base, held_from);
    EXPECT_LT(records[before].time - st.base, held_from + 0.1);
    for (size_t r = before; r < records.size(); ++r) {
        if (r > before) {
            EXPECT_NEAR(st.run.revolutions(records[r].time - st.base) -
                            st.run.revolutions(records[r - 1].time - st.base),
                        1.0, 1e-9);
        }
        expect_on_the_run(st, records[r], length);
    }
    // Caught up: the last record waits only for the edges of its window
    // (three revolutions past its trigger) and its last samples.
    EXPECT_GT(st.run.revolutions(records.back().time - st.base), st.run.revolutions(4.5) - 4.0);
}

TEST(EndToEndRunControl, DataGapRestartsTheSamplesAndTheRunGoesOn) {
    narotest::Stream st = run_up();
    narotest::Session session(args_for(st));
    int32_t length = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
    std::vector<Record> records;
    std::vector<int32_t> codes;
    while (st.now() < 1.0) {
        const narotest::Chunk chunk = st.next(2);
        const auto res = narotest::call(session.handle(), &chunk, 8, st.channels, length);
        records.insert(records.end(), res.records.begin(), res.records.end());
    }
    // 0.4 s of samples never arrive; the edges of that stretch still do.
    const double gap_start = st.now();
    narotest::CallOptions edges_only;
    edges_only.data = false;
    while (st.now() < gap_start + 0.4) {
        const narotest::Chunk chunk = st.next(2);
        const auto res = narotest::call(session.handle(), &chunk, 8, st.channels, length, edges_only);
        records.insert(records.end(), res.records.begin(), res.records.end());
    }
    const double gap_end = st.now();
    int gap_reports = 0;
    bool first = true;
    while (st.now() < 2.6) {
        const narotest::Chunk chunk = st.next(2);
        const auto res = narotest::call(session.handle(), &chunk, 8, st.channels, length);
        if (first) {
            EXPECT_EQ(res.rc, NARO_E_DATA_NOT_CONTINUOUS);
            // The held samples start again at the end of the gap: the next
            // sample expected follows this chunk's.
            EXPECT_NEAR(res.next_time - st.base, gap_end + 2.0 * st.block / st.rate, 1e-9);
        }
        EXPECT_NEAR(res.next_time - st.base, st.now(), 1e-9);
        first = false;
        for (int32_t e : res.errors) gap_reports += e == NARO_E_DATA_NOT_CONTINUOUS;
        records.insert(records.end(), res.records.begin(), res.records.end());
    }
    EXPECT_EQ(gap_reports, 1);

    // No record reads across the gap; records go on after it, one per
    // revolution, and agree with the run-up once the filters have settled.
    // (An arm point inside the gap triggers at the first sample after it.)
    const double rounding = 1e-9;  // absolute times near 5000 s
    int after = 0;
    double previous_rev = -1.0;
    for (const Record &rec : records) {
        const double first_point = rec.point_times.front() - st.base;
        const double last_point = rec.point_times.back() - st.base;
        EXPECT_FALSE(last_point > gap_start && first_point < gap_end - rounding) << first_point;
        const double rev = st.run.revolutions(rec.time - st.base);
        if (first_point >= gap_end - rounding) {
            ++after;
            if (previous_rev > st.run.revolutions(gap_end)) {
                EXPECT_NEAR(rev - previous_rev, 1.0, 1e-9);
            }
        }
        previous_rev = rev;
        if (first_point >= gap_end + 0.3 || (last_point < gap_start && first_point >= 0.3))
            expect_on_the_run(st, rec, length);
    }
    EXPECT_GE(after, 50);
}

TEST(EndToEndRunControl, EdgesOlderThanTheFirstSamplesMoveTheOrigin) {
    // The tachometer ran half a second before the first samples were taken:
    // the first call brings samples from 0.5 s on and every edge from 0 s on.
    // The origin moves back to the first edge, and the records still sit at
    // the right absolute times with the right values.
    narotest::Stream st = run_up();
    st.next_sample = static_cast<long>(0.5 * st.rate);
    narotest::Session session(args_for(st));
    int32_t length = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
    std::vector<Record> records;
    bool first = true;
    while (st.now() < 2.6) {
        narotest::Chunk chunk = st.next(2);
        if (first) {
            std::vector<double> early;
            for (double t : st.run.edges(1, 0.0, 0.5)) early.push_back(st.base + t);
            chunk.edges[0].insert(chunk.edges[0].begin(), early.begin(), early.end());
        }
        const auto res = narotest::call(session.handle(), &chunk, 8, st.channels, length);
        // The samples keep their place on the moved time base: the next one
        // expected follows this chunk's, half a second and more after the origin.
        EXPECT_NEAR(res.next_time - st.base, st.now(), 1e-9) << (first ? "first call" : "");
        first = false;
        records.insert(records.end(), res.records.begin(), res.records.end());
    }
    ASSERT_GE(records.size(), 60u);
    for (const Record &rec : records) {
        EXPECT_GE(rec.point_times.front() - st.base, 0.5 - 1e-9);
        if (rec.time - st.base >= 0.8) expect_on_the_run(st, rec, length);
    }
}

}  // namespace
