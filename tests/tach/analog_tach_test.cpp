// Analog tachometer: level crossings with hysteresis on one data channel,
// interpolated between the two samples around them, tested on a detector and
// record of their own (what a session hands the detector is tested with the
// session, in tests/session). At a sample rate of 1 Hz an edge time in seconds
// is its position in samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "naro_resample.h"
#include "sample/data_fifo.h"
#include "support/naro_test.h"
#include "support/tach_parts.h"
#include "tach/tach.h"

namespace {

using naro::tach_fifo_channel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The detector and its edge record on their own, at 1 sample per second,
// started as the process call starts them for the first data of a run
// (previous sample 0, armed).
struct Detector {
    naro::analog_detector d{0.0, 1};
    tach_fifo_channel rec;
    double level = 0.0, hysteresis = 0.01;
    bool rising = true;
    std::uint64_t next_index = 0;  // samples read so far
    explicit Detector(bool with_model = false) : rec(narotest::tach_record(naro::kTwoPi, with_model)) {}
    // Reads channel `channel` of num_blocks blocks of block samples.
    void read(const double *data, std::int32_t num_blocks, std::int32_t block, std::int32_t channels = 1,
              std::int32_t channel = 0) {
        const naro::analog_input in{data, num_blocks, block, channels, channel, next_index, 1.0, 0.0,
                                    level, hysteresis, rising};
        naro::detect_analog_tach_edges(d, in, rec);
        next_index += static_cast<std::uint64_t>(num_blocks) * static_cast<std::uint64_t>(block);
    }
    void read(const std::vector<double> &samples) {
        read(samples.data(), 1, static_cast<std::int32_t>(samples.size()));
    }
    std::vector<double> edges() const { return narotest::held_edges(rec); }
};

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
        Detector det;
        det.level = c.level;
        det.hysteresis = c.hysteresis;
        det.rising = c.slope == 0;
        det.read(c.samples);
        const std::vector<double> got = det.edges();
        ASSERT_EQ(got.size(), c.edges.size()) << c.name;
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_DOUBLE_EQ(got[k], c.edges[k]) << c.name << " edge " << k;
        EXPECT_EQ(det.d.armed, c.armed_after) << c.name;
        const double last = c.samples.back();
        EXPECT_TRUE(det.d.prev_value == last || (std::isnan(last) && std::isnan(det.d.prev_value))) << c.name;
    }
}

// A crossing between the last sample of one call and the first of the next is
// one edge, interpolated with the stored previous sample.
TEST(AnalogTach, CrossingStraddlesTwoCalls) {
    Detector det;
    det.read({-1, -1, -1, -0.5});
    EXPECT_TRUE(det.edges().empty());
    EXPECT_EQ(det.d.prev_value, -0.5);
    det.read({1.5, 1, 1, 1});
    const std::vector<double> got = det.edges();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0], 4.0 - 1.5 / 2.0);
}

// The reference channel of every block is read, whatever the channel count
// and the blocks per call; a crossing between two blocks of one call counts.
TEST(AnalogTach, ReadsTheReferenceChannelOfEachBlock) {
    // Channels 0 and 2 cross the level all the time; channel 1 once, across the
    // boundary of blocks 0 and 1.
    const std::vector<double> ch1 = {-1, -1, -1, -1, 0.5, 1, 1, -1, -1, -1, -1, -0.25};
    std::vector<double> data(3 * 3 * 4);
    for (int b = 0; b < 3; ++b)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 4; ++i) data[(b * 3 + c) * 4 + i] = c == 1 ? ch1[b * 4 + i] : (i % 2 ? 1.0 : -1.0);
    Detector det;
    det.read(data.data(), 3, 4, 3, 1);
    const std::vector<double> got = det.edges();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0], 4.0 - 0.5 / 1.5);
    EXPECT_EQ(det.d.prev_value, -0.25);
}

// No blocks: the detector, its record and the data FIFO stay as they were.
TEST(AnalogTach, NoBlocksChangeNothing) {
    Detector det;
    naro::data_fifo_bank fifo;
    fifo.block_size = 4;
    ASSERT_EQ(naro::allocate_data_fifo(fifo, 1, 1), 0);
    const std::vector<double> first = {-1, 1, 1, -0.5};
    det.read(first);
    naro::send_data_to_adc_fifo(fifo, 1, first.data());
    ASSERT_EQ(det.rec.edge_count, 1u);
    const double prev = det.d.prev_value;
    const std::int16_t armed = det.d.armed;
    const std::vector<double> rising = {1, 1, 1, 1};
    det.read(rising.data(), 0, 4);
    naro::send_data_to_adc_fifo(fifo, 0, rising.data());
    EXPECT_EQ(det.rec.edge_count, 1u);
    EXPECT_EQ(det.d.prev_value, prev);
    EXPECT_EQ(det.d.armed, armed);
    EXPECT_EQ(naro::view_level(fifo, 0, 0).count, 4u);
}

TEST(AnalogTach, OrderModeUpdatesTheSpeedModelPerEdge) {
    Detector det(true);
    // A square wave of period 8: rising crossings at 3.5, 11.5, ... 59.5.
    std::vector<double> block(64);
    for (int i = 0; i < 64; ++i) block[i] = (i % 8) < 4 ? -1.0 : 1.0;
    det.read(block);
    const tach_fifo_channel &r = det.rec;
    ASSERT_EQ(r.edge_count, 8u);
    for (std::uint64_t k = 0; k < 8; ++k) {
        EXPECT_EQ(naro::edge_time(&r, k), 3.5 + 8.0 * k);
        EXPECT_EQ(r.coef_a[k], 0.0) << "slot " << k;
        EXPECT_EQ(r.coef_b[k], 0.125) << "slot " << k;  // one pulse per 8 s
    }
    std::uint64_t edge = 0;
    double pulses = 0.0;
    ASSERT_EQ(naro::locate_angle_on(&r, 13.5, &edge, &pulses), 1);
    EXPECT_EQ(edge, 1u);
    EXPECT_EQ(pulses, 0.25);
}

// Sample numbers are not cut to 32 bits: a run past 2^32 samples keeps its
// edge times and still tests the sample that follows number 2^32 - 1; the
// data FIFO's count goes on past 2^32 too.
TEST(AnalogTach, SampleNumbersBeyond32Bits) {
    Detector det;
    det.next_index = 4294967294u;  // 2^32 - 2
    det.d.prev_value = -1.0;
    naro::data_fifo_bank fifo;
    fifo.block_size = 4;
    ASSERT_EQ(naro::allocate_data_fifo(fifo, 1, 1), 0);
    fifo.channels[0].write_count = 4294967294u;
    const std::vector<double> block = {-1, -1, 1, 1};
    det.read(block);
    naro::send_data_to_adc_fifo(fifo, 1, block.data());
    EXPECT_EQ(det.edges(), std::vector<double>({4294967295.5}));
    EXPECT_EQ(naro::view_level(fifo, 0, 0).count, 4294967298u);
}

}  // namespace
