// The analog tachometer end to end: a session that finds its edges as level
// crossings of a pulse train on one of its data channels gives the records of
// a session that is handed the exact edge times of the same shaft.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

TEST(EndToEndAnalogTach, MatchesASessionFedTheExactEdges) {
    narotest::Stream st;
    st.run = narotest::RunUp{10.0, 20.0};
    st.channels = 3;
    // Channel 1 carries the tachometer: one rising zero crossing per revolution.
    st.orders = {{{2.0, 1.0}}, {{1.0, 1.0}}, {{5.5, 0.6, 0.2}, {1.0, 0.4}}};
    st.tach_ppr = {1};  // the exact edges: where the pulse train rises through 0

    narotest::InitArgs a;
    a.num_channels = st.channels;
    a.sample_rate = st.rate;
    a.block_size = st.block;
    a.trigger_count = 1;
    narotest::Session digital(a);
    a.num_tach_channels = 0;
    a.freq_ref_channel = 1;
    narotest::Session analog(a);
    ASSERT_EQ(digital.init_result(), 0);
    ASSERT_EQ(analog.init_result(), 0);
    int32_t length = 0;
    for (int32_t h : {digital.handle(), analog.handle()})
        ASSERT_EQ(NAROResample_order_setup(h, 1.0, 8.0, &length), 0);
    ASSERT_EQ(NAROResample_analog_trigger_setup(analog.handle(), 0.0, 0.05, 0), 0);

    std::vector<narotest::Record> got, want;
    while (st.now() < 2.6) {
        const narotest::Chunk chunk = st.next(2);
        const auto d = narotest::call(digital.handle(), &chunk, 8, st.channels, length);
        const auto an = narotest::call(analog.handle(), &chunk, 8, st.channels, length, {true, false, -1});
        EXPECT_EQ(an.rc, d.rc) << st.now();
        EXPECT_EQ(an.state, d.state) << st.now();
        want.insert(want.end(), d.records.begin(), d.records.end());
        got.insert(got.end(), an.records.begin(), an.records.end());
    }
    ASSERT_GE(want.size(), 85u);
    ASSERT_EQ(got.size(), want.size());
    // Tolerances. A crossing interpolated on a straight line between two
    // samples of a sine is off by well under 1e-8 s here (the curvature of a
    // sine vanishes at its zero crossing), which moves a point by less than
    // 2e-5 of the amplitude. The kernel phase rounds each position to 1/1024
    // of a sample, and such a tiny shift can tip that rounding: a change of at
    // most 2 pi f / f_level / 1024 of the amplitude, below 1.2e-3 for any
    // order within the level's band (f < f_level / 5.12). One sample of
    // misalignment would cost tenths of the amplitude.
    for (size_t r = 0; r < want.size(); ++r) {
        SCOPED_TRACE("record " + std::to_string(r));
        EXPECT_NEAR(got[r].time, want[r].time, 1e-8);
        EXPECT_NEAR(got[r].rpm, want[r].rpm, 1e-5 * want[r].rpm);
        for (int32_t j = 0; j < length; ++j) EXPECT_NEAR(got[r].point_times[j], want[r].point_times[j], 1e-8) << j;
        for (int c = 0; c < st.channels; ++c) {
            double amplitude = 0.0;
            for (const auto &o : st.orders[c]) amplitude += o.amplitude;
            for (int32_t j = 0; j < length; ++j)
                EXPECT_NEAR(got[r].values[c][j], want[r].values[c][j], 1.2e-3 * amplitude) << c << "," << j;
        }
    }
}

}  // namespace
