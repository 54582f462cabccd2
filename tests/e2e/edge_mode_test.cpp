// Edge mode end to end: records whose points sit at the tachometer edges of a
// run-up and match the analytic signal there, armed on equal time steps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

TEST(EndToEndEdgeMode, PointsSitAtTheEdgesOfARunUp) {
    struct Case {
        const char *name;
        int ppr;
        double order_resolution;
        int32_t record_length;  // edges per record
    } const cases[] = {
        {"60 pulses per rev, one revolution", 60, 1.0, 60},
        {"1 pulse per rev, four revolutions", 1, 0.25, 4},
    };
    const double arm_step = 0.25;  // seconds between arm points
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        narotest::Stream st;
        st.run = narotest::RunUp{10.0, 20.0};
        st.channels = 2;
        st.orders = {{{1.0, 1.0}}, {{5.5, 0.7, 0.4}, {2.0, 0.3}}};
        st.tach_ppr = {c.ppr};

        narotest::InitArgs a;
        a.num_channels = st.channels;
        a.sample_rate = st.rate;
        a.block_size = st.block;
        a.pulses_per_rev = c.ppr;
        a.arm_source = 2;  // time steps
        a.trigger_count = 1;
        narotest::Session session(a);
        ASSERT_EQ(session.init_result(), 0);
        int32_t length = 0;
        ASSERT_EQ(NAROResample_order_setup(session.handle(), c.order_resolution, 0.0, &length), 0);
        ASSERT_EQ(length, c.record_length);
        ASSERT_EQ(NAROResample_arm_setup(session.handle(), 0.0, arm_step, 10.0, 0), 0);

        std::vector<narotest::Record> records;
        while (st.now() < 2.6) {
            const narotest::Chunk chunk = st.next(2);
            const auto res = narotest::call(session.handle(), &chunk, 4, st.channels, length);
            for (int32_t e : res.errors) EXPECT_TRUE(e == NARO_E_NO_TACH_DATA || e == NARO_E_NO_ADC_DATA) << e;
            records.insert(records.end(), res.records.begin(), res.records.end());
        }
        // Arm points at 0.25, 0.5, ... s; the last ones wait for their edges.
        ASSERT_GE(records.size(), 8u);
        for (size_t r = 0; r < records.size(); ++r) {
            const auto &rec = records[r];
            SCOPED_TRACE("record " + std::to_string(r));
            const double trigger = rec.time - st.base;
            EXPECT_NEAR(trigger, arm_step * (r + 1), 1e-9);
            // Point 0 is the edge nearest the trigger, the others the edges
            // after it (times to well below a microsecond; absolute times
            // near 5000 s carry about 1e-12 s of rounding).
            const double pulses = st.run.revolutions(trigger) * c.ppr;
            const double before = st.run.time_of(std::floor(pulses) / c.ppr);
            const double after = st.run.time_of(std::ceil(pulses) / c.ppr);
            const double first = std::round(trigger - before < after - trigger ? std::floor(pulses) : std::ceil(pulses));
            for (int32_t j = 0; j < length; ++j)
                EXPECT_NEAR(rec.point_times[j] - st.base, st.run.time_of((first + j) / c.ppr), 1e-11) << j;
            EXPECT_LT(narotest::worst_relative_error(st, rec), 0.005);
        }
    }
}

}  // namespace
