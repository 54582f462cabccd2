// Arming on the RPM steps of a sweep, end to end: one arm point, and so one
// record, per step, at the moment the run-up passes the step's speed.
#include <gtest/gtest.h>

#include <algorithm>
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

namespace {

// Time steps against times so large that a step hardly moves them: every
// call returns. Where the step no longer changes the arm point at all, the
// run ends with -1016 (the setting cannot move it on) and the machine is
// idle; where it still does, the call stops after a bounded number of
// dropped records (the shaft is far too slow for any: -1004) and the run
// goes on in the next call.
TEST(EndToEndArming, TimeStepsAtHugeTimesReturn) {
    struct Case {
        const char *name;
        double edge_spacing;  // s, from the first edge
        double data_time;     // s after the first edge
        double arm_delta;     // s
        bool ends;            // the step no longer moves the arm point
    } const cases[] = {
        {"1 s steps at 1e17 s: ulp 16 s", 1e17, 1e17, 1.0, true},
        {"8 s steps at 1e17 s: half an ulp", 1e17, 1e17, 8.0, true},
        {"16 s steps at 1e17 s: one ulp", 1e17, 1e17, 16.0, false},
        {"1 s steps at 1e6 s towards edges 8e283 s apart", 8e283, 1e6, 1.0, false},
        {"1 s steps from 1000 s, edges 8e283 s apart", 8e283, 1000.0, 1.0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        narotest::InitArgs a;
        a.arm_source = NARO_ARM_TIME_STEPS;
        a.trigger_count = 1;
        narotest::Session session(a);
        ASSERT_EQ(session.init_result(), 0);
        ASSERT_EQ(NAROResample_arm_setup(session.handle(), 0.0, c.arm_delta, 1.0, NARO_ARM_RISING), 0);
        const double t0 = 5.0;
        std::vector<double> edges;
        for (int k = 0; k < 8; ++k) edges.push_back(t0 + k * c.edge_spacing);
        const std::vector<double> data(2 * a.block_size, 0.0);
        // Two calls: the second goes on from wherever the first stopped.
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            const auto out = narotest::process(session.handle(), call == 0 ? 2 : 0, data.data(), t0 + c.data_time,
                                               call == 0 ? std::vector<std::vector<double>>{edges}
                                                         : std::vector<std::vector<double>>{},
                                               4, 1, 1);
            const auto codes = narotest::drain_errors(session.handle());
            EXPECT_EQ(out.records, 0);
            const bool refused = std::find(codes.begin(), codes.end(), NARO_E_INVALID_PARAMETER) != codes.end();
            if (c.ends && call == 0) {
                EXPECT_TRUE(refused);
                EXPECT_EQ(out.state, NARO_STATE_IDLE);
            } else if (!c.ends) {
                EXPECT_FALSE(refused);
                EXPECT_NE(out.state, NARO_STATE_IDLE);
                EXPECT_NE(std::find(codes.begin(), codes.end(), NARO_E_RPM_TOO_LOW), codes.end());
            }
        }
    }
}

}  // namespace
