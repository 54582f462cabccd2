// The session's time base seen from outside: split times that never wrap,
// also before the time origin, and edges handed to an analog-tachometer
// session placed on the time base whatever arrives first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/naro_test.h"

namespace {

// Edges arrive first and set the origin at 100 s; the samples start before
// it. The current time (the next sample expected) is split into floor and a
// fraction in [0, 1) whether it lies before or after the origin.
TEST(TimeBase, SplitTimeNeverWraps) {
    struct Case {
        const char *name;
        double data_start;  // absolute time of the first sample
        int32_t blocks;     // of 100 samples at 1 kHz
    } const cases[] = {
        {"half a second before the origin", 99.5, 1},       // now 99.6 s
        {"three seconds before", 97.0, 2},                  // now 97.2 s
        {"ends a hair before the origin", 99.9 - 1e-9, 1},  // now just below 100 s
        {"after the origin", 100.25, 3},                    // now 100.55 s
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        narotest::InitArgs a;
        a.sample_rate = 1000.0;
        a.block_size = 100;
        narotest::Session session(a);
        ASSERT_EQ(session.init_result(), 0);
        const int32_t h = session.handle();
        narotest::process(h, 0, nullptr, 0.0, {{100.0, 100.5, 101.0}}, 0, 1, 1);
        const std::vector<double> data(static_cast<size_t>(c.blocks) * 100, 0.25);
        const auto o = narotest::process(h, c.blocks, data.data(), c.data_start, {}, 0, 1, 1);
        const double now = c.data_start + c.blocks * 0.1;
        EXPECT_EQ(o.time_seconds, std::floor(now));
        EXPECT_GE(o.time_fraction, 0.0);
        EXPECT_LT(o.time_fraction, 1.0);
        EXPECT_NEAR(o.time_seconds + o.time_fraction, now, 1e-9);
    }
}

// A session without tach channels takes supplied edges too. Given before any
// sample, they set the time origin as they would in a session with a tach
// channel, so both sessions give the same records whichever comes first.
TEST(TimeBase, AnalogSessionPlacesSuppliedEdgesLikeADigitalOne) {
    for (bool edges_first : {true, false}) {
        SCOPED_TRACE(edges_first ? "edges first" : "samples first");
        narotest::InitArgs a;
        a.sample_rate = 1000.0;
        a.block_size = 100;
        a.trigger_count = 1;
        narotest::Session digital(a);
        a.num_tach_channels = 0;  // the data channel never crosses the level
        narotest::Session analog(a);
        std::vector<double> edges;
        for (int k = 0; k < 20; ++k) edges.push_back(100.05 + 0.1 * k);
        std::vector<double> data(2000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = 0.5 + 0.25 * std::sin(0.01 * static_cast<double>(i));
        std::vector<narotest::ProcessOutput> got[2];
        const int32_t handles[2] = {digital.handle(), analog.handle()};
        for (int k = 0; k < 2; ++k) {
            if (edges_first) {
                got[k].push_back(narotest::process(handles[k], 0, nullptr, 0.0, {edges}, 32, 1, 1));
                got[k].push_back(narotest::process(handles[k], 20, data.data(), 100.0, {}, 32, 1, 1));
            } else {
                got[k].push_back(narotest::process(handles[k], 20, data.data(), 100.0, {}, 32, 1, 1));
                got[k].push_back(narotest::process(handles[k], 0, nullptr, 0.0, {edges}, 32, 1, 1));
            }
        }
        int32_t total = 0;
        for (size_t call = 0; call < 2; ++call) {
            const auto &d = got[0][call], &an = got[1][call];
            ASSERT_EQ(an.records, d.records) << call;
            total += d.records;
            const size_t n = static_cast<size_t>(d.records);
            EXPECT_EQ(std::memcmp(an.record_seconds.data(), d.record_seconds.data(), n * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(an.record_fraction.data(), d.record_fraction.data(), n * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(an.record_rpm.data(), d.record_rpm.data(), n * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(an.data.data(), d.data.data(), n * sizeof(double)), 0);
        }
        // One record per edge whose window (the edge and three more) has arrived.
        EXPECT_EQ(total, 17);
        EXPECT_NEAR(got[0][1].record_seconds[0] + got[0][1].record_fraction[0], 100.05, 1e-9);
    }
}

// Edges from 100 s, samples only from 101 s, time-step arm points every
// 0.25 s with the trigger at the arm point: every arm point before the first
// sample would trigger at the first sample. One does; the others are passed
// over, so no record is made twice, and the ladder goes on from there.
TEST(TimeBase, ArmPointsBeforeTheFirstSampleGiveOneRecord) {
    narotest::InitArgs a;
    a.sample_rate = 1000.0;
    a.block_size = 100;
    a.arm_source = NARO_ARM_TIME_STEPS;
    a.trigger_source = NARO_TRIGGER_AT_ARM;
    narotest::Session session(a);
    ASSERT_EQ(session.init_result(), 0);
    const int32_t h = session.handle();
    ASSERT_EQ(NAROResample_arm_setup(h, 0.0, 0.25, 10.0, NARO_ARM_RISING), 0);
    std::vector<double> edges;
    for (int k = 0; k < 40; ++k) edges.push_back(100.05 + 0.1 * k);
    narotest::process(h, 0, nullptr, 0.0, {edges}, 32, 1, 1);
    std::vector<double> data(2000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::sin(0.01 * static_cast<double>(i));
    std::vector<double> times;
    for (int call = 0; call < 4; ++call) {
        const auto o = narotest::process(h, 5, data.data() + call * 500, 101.0 + 0.5 * call, {}, 32, 1, 1);
        for (int r = 0; r < o.records; ++r) times.push_back(o.record_time(r));
    }
    // The ladder counts from the time origin, the first edge (100.05 s).
    ASSERT_GE(times.size(), 4u);
    EXPECT_NEAR(times[0], 101.0, 1e-9);
    for (size_t r = 1; r < times.size(); ++r)
        EXPECT_NEAR(times[r], 100.05 + 0.25 * static_cast<double>(r + 3), 1e-9) << r;
}

}  // namespace
