// Arming on the RPM steps of a sweep, end to end: one arm point, and so one
// record, per step, at the moment the run-up passes the step's speed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

TEST(EndToEndArming, OneRecordPerRpmStepOfASweep) {
    struct Case {
        const char *name;
        narotest::RunUp run;
        int32_t arm_mode;
        std::vector<double> steps;  // RPM, in the order the sweep meets them
    } const cases[] = {
        {"rising, 600 to 3600 RPM", {10.0, 20.0}, 0, {900, 1200, 1500, 1800, 2100, 2400, 2700, 3000, 3300}},
        {"falling, 3600 to 600 RPM", {60.0, -20.0}, 1, {3300, 3000, 2700, 2400, 2100, 1800, 1500, 1200, 900}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        narotest::Stream st;
        st.run = c.run;
        st.orders = {{{3.0, 1.0}}};

        narotest::InitArgs a;
        a.sample_rate = st.rate;
        a.block_size = st.block;
        a.arm_source = 1;  // RPM steps
        a.trigger_count = 1;
        narotest::Session session(a);
        ASSERT_EQ(session.init_result(), 0);
        int32_t length = 0;
        ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
        ASSERT_EQ(NAROResample_arm_setup(session.handle(), 900.0, 300.0, 3300.0, c.arm_mode), 0);

        std::vector<narotest::Record> records;
        int32_t state = -1;
        while (st.now() < 2.6) {
            const narotest::Chunk chunk = st.next(2);
            const auto res = narotest::call(session.handle(), &chunk, 4, 1, length);
            records.insert(records.end(), res.records.begin(), res.records.end());
            state = res.state;
        }
        // The sweep is over after its last step: the machine rests in idle.
        EXPECT_EQ(state, NARO_STATE_IDLE);
        ASSERT_EQ(records.size(), c.steps.size());
        for (size_t r = 0; r < records.size(); ++r) {
            SCOPED_TRACE("step " + std::to_string(c.steps[r]));
            EXPECT_EQ(records[r].rpm, c.steps[r]);
            // The shaft passes the step's speed at (rpm / 60 - f0) / alpha.
            const double when = (c.steps[r] / 60.0 - c.run.f0) / c.run.alpha;
            EXPECT_NEAR(records[r].time - st.base, when, 1e-9);
            EXPECT_NEAR(records[r].point_times[0], records[r].time, 1e-9);
            if (when >= 0.3) {
                EXPECT_LT(narotest::worst_relative_error(st, records[r]), 0.005);
            }
        }
    }
}

}  // namespace
