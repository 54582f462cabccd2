// Order mode end to end: a run-up from 600 to 3600 RPM, fed in small chunks,
// comes back as records at equal shaft-angle steps that match the analytic
// signal, each spanning exactly 1/order_resolution revolutions, with the
// trigger time and speed of the run-up.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

using narotest::OrderComponent;

struct RunCase {
    const char *name;
    std::vector<int> tach_ppr;  // pulses per revolution of each tach channel
    int32_t phase_ref;          // phase reference tach channel, or -1
    int32_t arm_source;         // 0 immediate (at an edge), 2 time steps
    int32_t trigger_source, trigger_count;
    std::vector<std::vector<OrderComponent>> orders;  // per data channel
    double order_resolution, max_order;
    int32_t record_length;
    int32_t oversample = 1;  // 2: samples taken as they come, each level with its own delay
    int32_t block = 256;     // samples per channel and block; two blocks' worth per call
};

TEST(EndToEndOrderMode, RecordsFollowTheShaftAngleOfARunUp) {
    const RunCase cases[] = {
        // One pulse per revolution; a trigger at every edge, one revolution per record.
        {"1 pulse per rev, one channel", {1}, -1, 0, 0, 1, {{{1.0, 1.0}}}, 1.0, 8.0, 64},
        // Half-revolution records, two channels, a fractional order, input
        // taken unfiltered.
        {"1 pulse per rev, half-rev records", {1}, -1, 0, 0, 1, {{{2.0, 1.0}}, {{5.5, 0.5}, {1.0, 0.3, 0.7}}},
         2.0, 10.0, 32, 2},
        // 60 pulses per revolution for the speed, a once-per-revolution phase
        // reference for the triggers, three channels.
        {"60 pulses per rev with phase reference", {60, 1}, 1, 0, 1, 0,
         {{{1.0, 1.0}}, {{2.0, 2.0, 0.3}}, {{5.5, 0.8, 1.1}}}, 1.0, 8.0, 64},
        // The same with the roles of the tach channels swapped, in blocks of
        // 64 samples (the deepest level gains one sample per block).
        {"phase reference on channel 0, 64-sample blocks", {1, 60}, 0, 0, 1, 0,
         {{{5.5, 1.0}}, {{1.0, 1.0}}}, 1.0, 8.0, 64, 1, 64},
        // 60 pulses per revolution, records every 50 ms at whatever angle the
        // shaft has then: about one point per segment.
        {"60 pulses per rev, time steps", {60}, -1, 2, 0, 1, {{{1.0, 0.5}, {5.5, 0.5, 0.9}}}, 1.0, 8.0, 64},
    };
    const double arm_step = 0.05;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        narotest::Stream st;
        st.run = narotest::RunUp{10.0, 20.0};  // 600 RPM, +1200 RPM per second
        st.channels = static_cast<int32_t>(c.orders.size());
        st.orders = c.orders;
        st.tach_ppr = c.tach_ppr;
        st.block = c.block;

        narotest::InitArgs a;
        a.num_channels = st.channels;
        a.num_tach_channels = static_cast<int32_t>(c.tach_ppr.size());
        a.sample_rate = st.rate;
        a.oversample_rate = c.oversample;
        a.block_size = st.block;
        a.pulses_per_rev = c.tach_ppr[c.phase_ref == 0 ? 1 : 0];  // of the speed reference
        a.phase_ref_channel = c.phase_ref;
        a.arm_source = c.arm_source;
        a.trigger_source = c.trigger_source;
        a.trigger_count = c.trigger_count;
        narotest::Session session(a);
        ASSERT_EQ(session.init_result(), 0);
        int32_t length = 0;
        ASSERT_EQ(NAROResample_order_setup(session.handle(), c.order_resolution, c.max_order, &length), 0);
        ASSERT_EQ(length, c.record_length);
        if (c.arm_source == 2) {
            ASSERT_EQ(NAROResample_arm_setup(session.handle(), 0.0, arm_step, 10.0, 0), 0);
        }

        std::vector<narotest::Record> records;
        // Past 2.56 s the FIFO's rings have wrapped.
        while (st.now() < 3.2) {
            const narotest::Chunk chunk = st.next(512 / c.block);
            const auto res = narotest::call(session.handle(), &chunk, 16, st.channels, length);
            // Waiting for data or edges is all that may hold a record back.
            for (int32_t e : res.errors)
                EXPECT_TRUE(e == NARO_E_NO_TACH_DATA || e == NARO_E_NO_ADC_DATA) << e << " at " << st.now();
            records.insert(records.end(), res.records.begin(), res.records.end());
        }
        if (c.arm_source == 2) {
            ASSERT_GE(records.size(), 60u);
        } else {
            // A record for every revolution, from the first trigger edge on
            // (the phase reference triggers from its third edge on).
            ASSERT_GE(records.size(), 130u);
            EXPECT_LE(st.run.revolutions(records[0].time - st.base), 2.0 + 1e-9);
        }
        double previous_rev = 0.0;
        for (size_t r = 0; r < records.size(); ++r) {
            const auto &rec = records[r];
            SCOPED_TRACE("record " + std::to_string(r));
            const double trigger = rec.time - st.base;
            const double trigger_rev = st.run.revolutions(trigger);
            if (c.arm_source == 2) {
                // Arm points every 50 ms, each triggering at once.
                EXPECT_NEAR(trigger, arm_step * (r + 1), 1e-9);
            } else {
                // Triggers sit on once-per-revolution edges, one revolution
                // apart, with the speed of the run-up there.
                EXPECT_NEAR(trigger_rev, std::round(trigger_rev), 1e-9);
                if (r > 0) {
                    EXPECT_NEAR(trigger_rev, previous_rev + 1.0, 1e-9);
                }
                EXPECT_NEAR(rec.rpm, st.run.rpm(trigger), 1e-6 * rec.rpm);
            }
            previous_rev = trigger_rev;
            // Point j lies j / (N x order_resolution) revolutions past the trigger.
            for (int32_t j = 0; j < length; ++j) {
                const double rev = st.run.revolutions(rec.point_times[j] - st.base);
                EXPECT_NEAR(rev - trigger_rev, j / (length * c.order_resolution), 1e-9) << j;
            }
            // Once the filters have settled.
            if (trigger >= 0.3) {
                EXPECT_LT(narotest::worst_relative_error(st, rec), 0.005);
            }
        }
    }
}

}  // namespace
