// The analog tachometer in a session: the settings, reference channel,
// sample rate and time base the session hands the detector, and the record
// the detected and the caller's edges share. Which edges the session holds is
// its own state, read here inside it; the detector itself is tested on its own
// with the tach parts. At a sample rate of 1 Hz an edge time in seconds is its
// position in samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "naro_resample.h"
#include "session/session.h"
#include "support/naro_test.h"
#include "support/tach_parts.h"
#include "tach/tach.h"

namespace {

using naro::session_info;
using naro::tach_fifo_channel;

narotest::InitArgs analog_args(std::int32_t channels, std::int32_t block, std::int32_t freq_ref = 0) {
    narotest::InitArgs a;
    a.num_channels = channels;
    a.num_tach_channels = 0;
    a.sample_rate = 1.0;
    a.block_size = block;
    a.freq_ref_channel = freq_ref;
    return a;
}

std::vector<double> stored_edges(const session_info *s) { return narotest::held_edges(s->tach.records[0]); }

// One process call carrying blocks that start at data_time (no edges, no output room).
narotest::ProcessOutput feed(std::int32_t handle, std::int32_t num_blocks, const std::vector<double> &data,
                             double data_time) {
    return narotest::process(handle, num_blocks, data.data(), data_time, {}, 0, 1, 1);
}

// The session hands the detector its analog trigger settings and reads the
// speed reference channel: the falling "level and hysteresis" case of the
// table, on channel 1 of 2.
TEST(AnalogTachSession, SessionPassesItsSettingsAndReferenceChannel) {
    narotest::Session session(analog_args(2, 8, 1));
    ASSERT_EQ(session.init_result(), 0);
    ASSERT_EQ(NAROResample_analog_trigger_setup(session.handle(), 2.0, 0.5, 1), 0);
    const std::vector<double> ch1 = {4, 1, 1.6, 3, 1, 1.4, 3, 1};
    std::vector<double> data(16);
    for (int i = 0; i < 8; ++i) {
        data[i] = i % 2 ? 4.0 : 0.0;  // channel 0 crosses 2.0 all the time
        data[8 + i] = ch1[i];
    }
    feed(session.handle(), 1, data, 0.0);
    const session_info *s = naro::find_session(session.handle());
    const std::vector<double> got = stored_edges(s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_DOUBLE_EQ(got[0], 1.0 - 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(got[1], 7 - 1.0 / 2.0);
    EXPECT_EQ(s->analog.armed, 0);
    EXPECT_EQ(s->analog.prev_value, 1.0);
}

TEST(AnalogTachSession, EdgeTimesScaleWithTheSampleRate) {
    narotest::InitArgs a = analog_args(1, 2);
    a.sample_rate = 3000.0;
    narotest::Session session(a);
    ASSERT_EQ(session.init_result(), 0);
    feed(session.handle(), 1, {-1, 0.5}, 0.0);
    const std::vector<double> got = stored_edges(naro::find_session(session.handle()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0], (1.0 - 0.5 / 1.5) / 3000.0);
}

// After an order setup in idle the data FIFO restarts its sample count while
// the time origin stays: detected edges are stored on the session's time base
// (sample time plus data_start_time), next to the earlier ones.
TEST(AnalogTachSession, EdgesCarryDataStartTimeAfterOrderSetupInIdle) {
    narotest::Session session(analog_args(1, 64));
    ASSERT_EQ(session.init_result(), 0);
    session_info *s = naro::find_session(session.handle());
    std::vector<double> block(64, -1.0);
    for (int i = 11; i < 64; ++i) block[i] = 1.0;
    feed(session.handle(), 1, block, 100.0);  // edge at sample 10.5; origin 100 s
    ASSERT_EQ(stored_edges(s), std::vector<double>({10.5}));
    std::int32_t length = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 10.0, &length), 0);
    ASSERT_EQ(naro::interface_number(s->acq.state), NARO_STATE_IDLE);
    for (int i = 0; i < 64; ++i) block[i] = i <= 20 ? -1.0 : 1.0;
    feed(session.handle(), 1, block, 164.0);  // sample 20.5 of the new run, 64 s after the origin
    EXPECT_EQ(s->clock.data_start_time, 64.0);
    EXPECT_EQ(stored_edges(s), std::vector<double>({10.5, 84.5}));
    // In order mode each detected edge updates the speed model.
    const tach_fifo_channel &r = s->tach.records[0];
    ASSERT_NE(r.coef_b, nullptr);
    EXPECT_EQ(r.coef_a[1], 0.0);
    EXPECT_EQ(r.coef_b[1], 1.0 / 74.0);
    EXPECT_EQ(r.coef_b[0], 1.0 / 74.0);
}

// Edges the caller passes for a session without tachometer channels go to
// the same record as the detected ones, on the same time base.
TEST(AnalogTachSession, CallerEdgesJoinTheDetectedOnes) {
    narotest::Session session(analog_args(1, 64));
    ASSERT_EQ(session.init_result(), 0);
    std::vector<double> block(64, -1.0);
    for (int i = 11; i < 64; ++i) block[i] = 1.0;
    narotest::process(session.handle(), 1, block.data(), 100.0, {{130.25}}, 0, 1, 1);
    EXPECT_EQ(stored_edges(naro::find_session(session.handle())), std::vector<double>({10.5, 30.25}));
}

}  // namespace
