// Analog tachometer: level crossings with hysteresis on one data channel,
// interpolated between the two samples around them. At a sample rate of 1 Hz
// an edge time in seconds is its position in samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "naro_resample.h"
#include "sample/data_fifo.h"
#include "session/session.h"
#include "support/naro_test.h"
#include "tach/tach.h"

namespace {

using naro::session_info;
using naro::tach_fifo_channel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

narotest::InitArgs analog_args(std::int32_t channels, std::int32_t block, std::int32_t freq_ref = 0) {
    narotest::InitArgs a;
    a.num_channels = channels;
    a.num_tach_channels = 0;
    a.sample_rate = 1.0;
    a.block_size = block;
    a.freq_ref_channel = freq_ref;
    return a;
}

std::vector<double> stored_edges(const session_info *s) {
    const tach_fifo_channel &r = s->tach_fifo[0];
    std::vector<double> out;
    for (std::uint64_t k = naro::oldest_edge(&r); k < r.edge_count; ++k) out.push_back(naro::edge_time(&r, k));
    return out;
}

// One process call carrying blocks that start at data_time (no edges, no output room).
narotest::ProcessOutput feed(std::int32_t handle, std::int32_t num_blocks, const std::vector<double> &data,
                             double data_time) {
    return narotest::process(handle, num_blocks, data.data(), data_time, {}, 0, 1, 1);
}

// The samples of one call as the process call handles them in an analog-
// tachometer session: the detector reads the speed channel, then the FIFO
// stores every channel.
void take_samples(session_info *s, std::int32_t blocks, const double *data) {
    const naro::analog_input in{data,
                                blocks,
                                s->cfg.block_size,
                                s->cfg.num_channels,
                                s->cfg.freq_ref_channel,
                                s->data_fifo.channels[s->cfg.freq_ref_channel].write_count,
                                1.0 / s->cfg.sample_rate,
                                s->timebase.data_start_time,
                                s->settings.analog_trigger_level,
                                s->settings.analog_trigger_hysteresis,
                                s->settings.analog_trigger_slope == 0};
    naro::detect_analog_tach_edges(s->analog, in, s->tach_fifo[0]);
    naro::send_data_to_adc_fifo(s->data_fifo, blocks, data);
}

TEST(AnalogTach, CrossingsHysteresisAndInterpolation) {
    struct Case {
        const char *name;
        double level, hysteresis;
        std::int32_t slope;
        std::vector<double> samples;
        std::vector<double> edges;  // in samples
        std::int16_t armed_after;
    };
    const Case table[] = {
        {"rising", 0.0, 0.01, 0, {-1, 0.5}, {1.0 - 0.5 / 1.5}, 0},
        {"rearms only on the far side", 0.0, 0.01, 0, {-1, 1, -1, 1, -1, 1}, {0.5, 4.5}, 0},
        {"noise below the level fires", 0.0, 0.01, 0, {-1, 1, 1, 0.005, -0.002, 0.003, -1, 1}, {0.5, 5.0 - 0.003 / 0.005}, 1},
        {"still disarmed below level + H", 0.0, 0.01, 0, {-1, 1, 0.009, -1, 1}, {0.5}, 1},
        {"falling", 0.0, 0.01, 1, {1, -1, 1, -0.005, 1, -1, 1, -1}, {0.5, 6.5}, 0},
        {"prev on the level", 0.0, 0.01, 0, {0, 2}, {0.0}, 0},
        {"sample on the level", 0.0, 0.01, 0, {-1, 0, 1}, {1.0}, 0},
        {"falling onto the level", 0.0, 0.01, 1, {1, 0, -1}, {1.0}, 0},
        {"sample 0 is never tested", 0.0, 0.01, 0, {1, -1, 1}, {1.5}, 0},
        {"level and hysteresis", 2.0, 0.5, 0, {0, 3, 2.4, 1, 3, 2.6, 1, 3}, {1.0 - 1.0 / 3.0, 7 - 1.0 / 2.0}, 0},
        {"not a number becomes prev", 0.0, 0.01, 0, {-1, 1, 1, -1, kNaN, 1}, {0.5}, 1},
        {"not a number does not rearm", 0.0, 0.01, 0, {-1, 1, kNaN, -1, 1}, {0.5}, 1},
        {"zero hysteresis", 0.0, 0.0, 0, {-1, 1, 0, -1, 1}, {0.5, 3.5}, 0},
    };
    for (const Case &c : table) {
        narotest::Session session(analog_args(1, static_cast<std::int32_t>(c.samples.size())));
        ASSERT_EQ(session.init_result(), 0);
        ASSERT_EQ(NAROResample_analog_trigger_setup(session.handle(), c.level, c.hysteresis, c.slope), 0);
        feed(session.handle(), 1, c.samples, 0.0);
        const session_info *s = naro::find_session(session.handle());
        const std::vector<double> got = stored_edges(s);
        ASSERT_EQ(got.size(), c.edges.size()) << c.name;
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_DOUBLE_EQ(got[k], c.edges[k]) << c.name << " edge " << k;
        EXPECT_EQ(s->analog.armed, c.armed_after) << c.name;
        const double last = c.samples.back();
        EXPECT_TRUE(s->analog.prev_value == last || (std::isnan(last) && std::isnan(s->analog.prev_value))) << c.name;
    }
}

TEST(AnalogTach, EdgeTimesScaleWithTheSampleRate) {
    narotest::InitArgs a = analog_args(1, 2);
    a.sample_rate = 3000.0;
    narotest::Session session(a);
    ASSERT_EQ(session.init_result(), 0);
    feed(session.handle(), 1, {-1, 0.5}, 0.0);
    const std::vector<double> got = stored_edges(naro::find_session(session.handle()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0], (1.0 - 0.5 / 1.5) / 3000.0);
}

// A crossing between the last sample of one call and the first of the next is
// one edge, interpolated with the stored previous sample.
TEST(AnalogTach, CrossingStraddlesTwoCalls) {
    narotest::Session session(analog_args(1, 4));
    ASSERT_EQ(session.init_result(), 0);
    const session_info *s = naro::find_session(session.handle());
    feed(session.handle(), 1, {-1, -1, -1, -0.5}, 0.0);
    EXPECT_TRUE(stored_edges(s).empty());
    EXPECT_EQ(s->analog.prev_value, -0.5);
    feed(session.handle(), 1, {1.5, 1, 1, 1}, 4.0);
    const std::vector<double> got = stored_edges(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0], 4.0 - 1.5 / 2.0);
}

// The reference channel of every block is read, whatever the channel count
// and the blocks per call; a crossing between two blocks of one call counts.
TEST(AnalogTach, ReadsTheReferenceChannelOfEachBlock) {
    narotest::Session session(analog_args(3, 4, 1));
    ASSERT_EQ(session.init_result(), 0);
    // Channels 0 and 2 cross the level all the time; channel 1 once, across the
    // boundary of blocks 0 and 1.
    const std::vector<double> ch1 = {-1, -1, -1, -1, 0.5, 1, 1, -1, -1, -1, -1, -0.25};
    std::vector<double> data(3 * 3 * 4);
    for (int b = 0; b < 3; ++b)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 4; ++i) data[(b * 3 + c) * 4 + i] = c == 1 ? ch1[b * 4 + i] : (i % 2 ? 1.0 : -1.0);
    feed(session.handle(), 3, data, 0.0);
    const session_info *s = naro::find_session(session.handle());
    const std::vector<double> got = stored_edges(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0], 4.0 - 0.5 / 1.5);
    EXPECT_EQ(s->analog.prev_value, -0.25);
}

TEST(AnalogTach, NoBlocksChangeNothing) {
    narotest::Session session(analog_args(1, 4));
    ASSERT_EQ(session.init_result(), 0);
    session_info *s = naro::find_session(session.handle());
    feed(session.handle(), 1, {-1, 1, 1, -0.5}, 0.0);
    ASSERT_EQ(s->tach_fifo[0].edge_count, 1u);
    const double prev = s->analog.prev_value;
    const std::int16_t armed = s->analog.armed;
    const std::vector<double> rising = {1, 1, 1, 1};
    take_samples(s, 0, rising.data());
    EXPECT_EQ(s->tach_fifo[0].edge_count, 1u);
    EXPECT_EQ(s->analog.prev_value, prev);
    EXPECT_EQ(s->analog.armed, armed);
    EXPECT_EQ(s->data_fifo.channels[0].write_count, 4u);
}

// After an order setup in idle the data FIFO restarts its sample count while
// the time origin stays: detected edges are stored on the session's time base
// (sample time plus data_start_time), next to the earlier ones.
TEST(AnalogTach, EdgesCarryDataStartTimeAfterOrderSetupInIdle) {
    narotest::Session session(analog_args(1, 64));
    ASSERT_EQ(session.init_result(), 0);
    session_info *s = naro::find_session(session.handle());
    std::vector<double> block(64, -1.0);
    for (int i = 11; i < 64; ++i) block[i] = 1.0;
    feed(session.handle(), 1, block, 100.0);  // edge at sample 10.5; origin 100 s
    ASSERT_EQ(stored_edges(s), std::vector<double>({10.5}));
    std::int32_t length = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 10.0, &length), 0);
    ASSERT_EQ(s->acq.state, NARO_STATE_IDLE);
    for (int i = 0; i < 64; ++i) block[i] = i <= 20 ? -1.0 : 1.0;
    feed(session.handle(), 1, block, 164.0);  // sample 20.5 of the new run, 64 s after the origin
    EXPECT_EQ(s->timebase.data_start_time, 64.0);
    EXPECT_EQ(stored_edges(s), std::vector<double>({10.5, 84.5}));
    // In order mode each detected edge updates the speed model.
    const tach_fifo_channel &r = s->tach_fifo[0];
    ASSERT_NE(r.coef_b, nullptr);
    EXPECT_EQ(r.coef_a[1], 0.0);
    EXPECT_EQ(r.coef_b[1], 1.0 / 74.0);
    EXPECT_EQ(r.coef_b[0], 1.0 / 74.0);
}

TEST(AnalogTach, OrderModeUpdatesTheSpeedModelPerEdge) {
    narotest::Session session(analog_args(1, 64));
    ASSERT_EQ(session.init_result(), 0);
    std::int32_t length = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 10.0, &length), 0);
    session_info *s = naro::find_session(session.handle());
    s->analog.prev_value = 0.0;  // as the process call sets it for the first data of a run
    s->analog.armed = 1;
    // A square wave of period 8: rising crossings at 3.5, 11.5, ... 59.5.
    std::vector<double> block(64);
    for (int i = 0; i < 64; ++i) block[i] = (i % 8) < 4 ? -1.0 : 1.0;
    take_samples(s, 1, block.data());
    const tach_fifo_channel &r = s->tach_fifo[0];
    ASSERT_EQ(r.edge_count, 8u);
    for (std::uint64_t k = 0; k < 8; ++k) {
        EXPECT_EQ(naro::edge_time(&r, k), 3.5 + 8.0 * k);
        EXPECT_EQ(r.coef_a[k], 0.0) << "slot " << k;
        EXPECT_EQ(r.coef_b[k], 0.125) << "slot " << k;  // one pulse per 8 s
    }
    std::uint64_t edge = 0;
    double pulses = 0.0;
    ASSERT_EQ(naro::locate_angle(s, 13.5, &edge, &pulses), 1);
    EXPECT_EQ(edge, 1u);
    EXPECT_EQ(pulses, 0.25);
}

// Sample numbers are not cut to 32 bits: a run past 2^32 samples keeps its
// edge times and still tests the sample that follows number 2^32 - 1.
TEST(AnalogTach, SampleNumbersBeyond32Bits) {
    narotest::Session session(analog_args(1, 4));
    ASSERT_EQ(session.init_result(), 0);
    session_info *s = naro::find_session(session.handle());
    s->data_fifo.channels[0].write_count = 4294967294u;  // 2^32 - 2
    s->analog.prev_value = -1.0;
    s->analog.armed = 1;
    const std::vector<double> block = {-1, -1, 1, 1};
    take_samples(s, 1, block.data());
    EXPECT_EQ(stored_edges(s), std::vector<double>({4294967295.5}));
    EXPECT_EQ(s->data_fifo.channels[0].write_count, 4294967298u);
}

// Edges the caller passes for a session without tachometer channels go to
// the same record as the detected ones, on the same time base.
TEST(AnalogTach, CallerEdgesJoinTheDetectedOnes) {
    narotest::Session session(analog_args(1, 64));
    ASSERT_EQ(session.init_result(), 0);
    std::vector<double> block(64, -1.0);
    for (int i = 11; i < 64; ++i) block[i] = 1.0;
    narotest::process(session.handle(), 1, block.data(), 100.0, {{130.25}}, 0, 1, 1);
    EXPECT_EQ(stored_edges(naro::find_session(session.handle())), std::vector<double>({10.5, 30.25}));
}

}  // namespace
