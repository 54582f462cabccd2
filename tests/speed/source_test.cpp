// naro-track's speed source through its function: a two-channel recording
// read in chunks gives pulses whose angles step by whole revolutions of the
// true shaft, the curve file holds the exact values, and refusals name their
// reason without leaving a file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "speed/speed_signals.h"
#include "speed_source.h"
#include "support/temp_dir.h"

namespace {

using speedtest::Machine;

// Channel 0 quiet noise, channel 1 the machine; frame after frame.
std::vector<double> recording(const Machine &m) {
    // A copy of the machine with no orders, no fixed line and another seed, so channel 0 is noise
    // only, with the same length as channel 1.
    Machine quiet = m;
    quiet.orders.clear();
    quiet.resonance_amp = 0.0;
    quiet.seed = 3;
    const std::vector<double> a = quiet.signal(), b = m.signal();
    // Interleaved frames: sample i of channel c sits at index 2 * i + c, so x holds a.size()
    // frames of two values each.
    std::vector<double> x(2 * a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        x[2 * i] = a[i];
        x[2 * i + 1] = b[i];
    }
    return x;
}

// The reader holds x by reference, so x must outlive it. The position is shared, so every copy of
// the reader advances the same cursor.
track::FrameReader reader_of(const std::vector<double> &x, int channels, int64_t chunk) {
    auto pos = std::make_shared<size_t>(0);
    return [&x, channels, chunk, pos](double *out, int64_t count) -> int64_t {
        // Each call yields at most count, chunk and the frames left, and 0 at the end. For
        // example, 40960 frames read with chunk 3000 give 13 full chunks, then 1960 frames, then
        // 0.
        const int64_t left = static_cast<int64_t>(x.size() - *pos) / channels;
        const int64_t n = std::min({count, chunk, left});
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(*pos), n * channels, out);
        *pos += static_cast<size_t>(n * channels);
        return n;
    };
}

TEST(SpeedSource, PulsesFollowTheShaftAndTheCurveIsWrittenExactly) {
    Machine m;  // 600 -> 6000 RPM over 10 s, a louder fixed line crossing order 2
    const std::vector<double> x = recording(m);
    track::SpeedSourceSettings s;
    s.order = 2.0;
    s.rpm_low = 300.0;
    s.rpm_high = 7000.0;
    // Only channel 1 is analysed; the noise channel is read but ignored.
    s.channels = {1};
    s.pulses_per_rev = 2;
    // With a chunk of 3000, the recording reaches the source over many reader calls, which the
    // result must not depend on.
    const track::SpeedSource src = speed_from_vibration(reader_of(x, 2, 3000), 2, m.rate, s);
    EXPECT_EQ(src.status, 0);
    EXPECT_EQ(src.confident_share, 1.0);
    EXPECT_TRUE(src.lost_spans.empty());
    // Pulses cover the frames' span, each half a true revolution after the first.
    ASSERT_GT(src.pulse_times.size(), 100u);
    // The first pulse is placed exactly at the first frame time; the last pulse stays within the
    // frames' span.
    EXPECT_EQ(src.pulse_times.front(), src.time_seconds.front());
    EXPECT_LE(src.pulse_times.back(), src.time_seconds.back());
    const double a0 = m.angle(src.pulse_times.front());
    const double span = m.angle(src.time_seconds.back()) - a0;
    // With 2 pulses per revolution, the count minus one is twice the revolutions between the first
    // and last frame, to within one pulse.
    EXPECT_NEAR(static_cast<double>(src.pulse_times.size() - 1), 2.0 * span, 1.0);
    double worst = 0.0;
    for (size_t i = 0; i < src.pulse_times.size(); ++i)
        worst = std::max(worst, std::fabs(m.angle(src.pulse_times[i]) - a0 - 0.5 * static_cast<double>(i)));
    EXPECT_LT(worst, 0.02);  // revolutions, over some 270 of them
    // The summary must count every frame as confident.
    EXPECT_NE(src.summary(s).find("100.0 % of " + std::to_string(src.time_seconds.size()) + " frames confident"),
              std::string::npos)
        << src.summary(s);

    narotest::TempDirectory dir;
    ASSERT_TRUE(dir.ok());
    write_speed_curve("speed.csv", src);
    std::FILE *f = std::fopen("speed.csv", "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    EXPECT_STREQ(line, "time_s,rpm,confidence\n");
    size_t rows = 0;
    double t, r, c;
    // Rows are compared with exact equality, so the writer must print each value with enough
    // digits to read back unchanged.
    while (std::fscanf(f, "%lf,%lf,%lf\n", &t, &r, &c) == 3) {
        ASSERT_LT(rows, src.time_seconds.size());
        EXPECT_EQ(t, src.time_seconds[rows]);
        EXPECT_EQ(r, src.rpm[rows]);
        EXPECT_EQ(c, src.confidence[rows]);
        ++rows;
    }
    std::fclose(f);
    EXPECT_EQ(rows, src.time_seconds.size());
    // No speed.csv.tmp may remain beside the finished curve.
    EXPECT_EQ(narotest::read_file("speed.csv.tmp"), "<missing>");
}

TEST(SpeedSource, LostStretchesAreSummarisedAndCarryNoPulses) {
    Machine m;
    // From 6 s on, only the fixed line and noise remain, so the ridge cannot be followed.
    m.fade_at = 6.0;
    const std::vector<double> x = recording(m);
    track::SpeedSourceSettings s;
    s.order = 2.0;
    s.rpm_low = 300.0;
    s.rpm_high = 7000.0;
    // Both channels are analysed, the noise channel as well.
    s.channels = {1, 0};
    // A chunk of 777 frames does not divide the recording evenly.
    const track::SpeedSource src = speed_from_vibration(reader_of(x, 2, 777), 2, m.rate, s);
    EXPECT_EQ(src.status, 1);
    ASSERT_EQ(src.lost_spans.size(), 1u);
    // The one lost span starts within 1.5 s of the fade and runs to the last frame time.
    EXPECT_GT(src.lost_spans[0].first, 6.0 - 1.5);
    EXPECT_LT(src.lost_spans[0].first, 6.0 + 1.5);
    EXPECT_EQ(src.lost_spans[0].second, src.time_seconds.back());
    EXPECT_LT(src.confident_share, 0.7);
    // No pulse falls in or after the lost stretch.
    EXPECT_LT(src.pulse_times.back(), src.lost_spans[0].first);
    EXPECT_NE(src.summary(s).find("; ridge lost "), std::string::npos) << src.summary(s);
}

TEST(SpeedSource, RefusalsNameTheirReason) {
    Machine m;
    m.seconds = 3.0;
    const std::vector<double> x = recording(m);
    struct Case {
        const char *name;
        std::vector<int32_t> channels;
        double lo, hi;
        const char *says;
    } cases[] = {
        {"missing channel", {2}, 300.0, 7000.0, "speed channel 2 does not exist"},
        {"channel twice", {1, 1}, 300.0, 7000.0, "named twice"},
        {"range reversed", {1}, 7000.0, 300.0, "Invalid parameter"},
        // Order 3 of the run-up passes through the range as order 2 would.
        {"range above the speed", {1}, 9000.0, 12000.0, "could as well be order 3"},
        {"range far above the speed", {1}, 30000.0, 40000.0, "lost in every frame"},
    };
    // Each case must throw a runtime_error whose message contains the expected phrase; returning
    // normally is a failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        track::SpeedSourceSettings s;
        s.order = 2.0;
        s.rpm_low = c.lo;
        s.rpm_high = c.hi;
        s.channels = c.channels;
        try {
            // A recording of only 3 s keeps each refusal quick.
            speed_from_vibration(reader_of(x, 2, 4096), 2, m.rate, s);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // A range below the truth (a run-up whose dominant order is 4): refused
    // as a likely wrong range, not tracked.
    const Machine plate = speedtest::plate();
    const std::vector<double> px = recording(plate);
    track::SpeedSourceSettings s;
    s.order = 4.0;
    s.rpm_low = 100.0;
    s.rpm_high = 300.0;
    s.channels = {1};
    try {
        speed_from_vibration(reader_of(px, 2, 4096), 2, plate.rate, s);
        ADD_FAILURE() << "range below the truth not refused";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("the range (or the order) is likely wrong"), std::string::npos) << e.what();
    }
    narotest::TempDirectory dir;
    ASSERT_TRUE(dir.ok());
    // A curve written into a folder that does not exist must throw, even for an empty default
    // SpeedSource.
    EXPECT_THROW(write_speed_curve("no-such-folder/speed.csv", track::SpeedSource()), std::runtime_error);
}

}  // namespace
