// Twenty sessions with different settings, fed call by call in turn, give
// exactly the records, codes and states that each gives when it runs alone:
// sessions share nothing but the read-only tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "naro_resample.h"
#include "support/run_stream.h"

namespace {

using narotest::CallResult;
using narotest::InitArgs;
using narotest::Stream;

struct setup {
    InitArgs init;
    double order_resolution = 1.0, max_order = -1.0;  // max_order < 0: no order setup (edge mode default)
    bool arm = false;
    double arm_start = 0.0, arm_delta = 1.0, arm_stop = 10.0;
    std::int32_t arm_mode = 0;
    double f0 = 10.0, alpha = 6.0;  // run-up, rev/s and rev/s^2
    std::int32_t max_records = 6;
};

setup make(std::int32_t channels, std::int32_t tachs, std::int32_t phase, std::int32_t oversample,
           std::int32_t block, std::int32_t ppr, std::int32_t arm_source, std::int32_t arm_count,
           std::int32_t trigger_source, std::int32_t trigger_count, double max_order, double resolution) {
    setup s;
    s.init.num_channels = channels;
    s.init.num_tach_channels = tachs;
    s.init.phase_ref_channel = phase;
    s.init.freq_ref_channel = channels - 1;
    s.init.oversample_rate = oversample;
    s.init.block_size = block;
    s.init.pulses_per_rev = ppr;
    s.init.sample_rate = 4096.0;
    s.init.arm_source = arm_source;
    s.init.arm_count = arm_count;
    s.init.trigger_source = trigger_source;
    s.init.trigger_count = trigger_count;
    s.max_order = max_order;
    s.order_resolution = resolution;
    return s;
}

std::vector<setup> twenty_setups() {
    std::vector<setup> v = {
        make(1, 1, -1, 2, 256, 1, 0, 0, 0, 1, 10.0, 1.0),   // order mode, immediate arming
        make(2, 1, 0, 1, 512, 4, 0, 0, 1, 0, 0.0, 1.0),     // edge mode, phase-edge triggers
        make(3, 2, 1, 1, 256, 8, 0, 0, 1, 2, 8.0, 0.5),     // two tachs, order mode
        make(1, 0, -1, 1, 128, 2, 2, 0, 0, 1, 4.0, 1.0),    // analog tach, time steps
        make(2, 2, 0, 2, 1000, 3, 0, 2, 1, 3, 0.0, 1.0),    // edge mode, two tachs, limits
        make(1, 1, -1, 1, 64, 1, 1, 0, 0, 1, 5.0, 1.0),     // RPM steps rising
        make(2, 0, -1, 2, 333, 1, 0, 0, 0, 1, 0.0, 0.5),    // analog tach, edge mode, odd block
        make(1, 1, 0, 2, 4096, 6, 2, 3, 1, 1, 20.0, 2.0),   // large blocks
        make(4, 1, -1, 1, 192, 2, 1, 0, 0, 2, 10.0, 0.25),  // RPM steps both ways
        make(1, 2, 0, 1, 256, 2, 0, 0, 1, 0, 0.0, 0.5),     // edge mode, phase channel 0
        make(1, 1, -1, 2, 64, 3, 0, 0, 0, 1, 0.0, 3.0),     // edge mode, record of one edge
        make(3, 1, -1, 1, 320, 1, 2, 0, 0, 0, 6.0, 1.0),    // trigger count 0 at the arm point
        make(1, 0, 5, 2, 256, 1, 0, 0, 1, 1, 3.0, 1.0),     // analog tach, phase-edge triggers
        make(2, 1, -1, 1, 128, 60, 0, 0, 0, 1, 0.0, 2.0),   // 60 pulses per revolution
        make(1, 1, -1, 2, 2048, 2, 1, 4, 0, 1, 12.0, 1.0),  // RPM steps falling
        make(2, 2, 1, 2, 512, 5, 2, 0, 1, 2, 16.0, 4.0),    // two tachs, time steps
        make(1, 1, 0, 1, 100, 1, 0, 0, 1, 0, 0.0, 1.0),     // block of 100
        make(1, 1, -1, 1, 256, 4, 0, 1, 0, 0, 2.0, 0.5),    // one arm point, endless triggers
        make(5, 0, -1, 1, 64, 1, 2, 0, 0, 1, 0.0, 1.0),     // analog tach on the last of 5 channels
        make(1, 1, -1, 2, 256, 2, 0, 0, 1, 1, 25.0, 1.0)};  // order mode, 128 points
    v[3].arm = true, v[3].arm_delta = 0.25;
    v[5].arm = true, v[5].arm_start = 600.0, v[5].arm_delta = 60.0, v[5].arm_stop = 1200.0;
    v[7].arm = true, v[7].arm_delta = 0.5;
    v[8].arm = true, v[8].arm_start = 500.0, v[8].arm_delta = 150.0, v[8].arm_stop = 1500.0, v[8].arm_mode = 2;
    v[11].arm = true, v[11].arm_delta = 0.3;
    v[14].arm = true, v[14].arm_start = 300.0, v[14].arm_delta = 90.0, v[14].arm_stop = 1300.0, v[14].arm_mode = 1;
    v[14].f0 = 20.0, v[14].alpha = -1.0;  // 1200 RPM falling to 240 RPM
    v[15].arm = true, v[15].arm_delta = 0.2;
    v[18].arm = true, v[18].arm_delta = 0.4;
    v[2].max_records = 2, v[9].max_records = 1, v[16].f0 = 25.0, v[19].alpha = 12.0;
    return v;
}

Stream stream_for(const setup &s) {
    Stream st;
    st.run.f0 = s.f0;
    st.run.alpha = s.alpha;
    st.rate = s.init.sample_rate;
    st.block = s.init.block_size;
    st.channels = s.init.num_channels;
    st.orders.assign(static_cast<std::size_t>(s.init.num_channels), {{1.0, 1.0}, {2.5, 0.4, 0.3}});
    st.tach_ppr.clear();
    for (int c = 0; c < s.init.num_tach_channels; ++c)
        st.tach_ppr.push_back(s.init.num_tach_channels == 2 && c == s.init.phase_ref_channel ? 1
                                                                                             : s.init.pulses_per_rev);
    // The analog tachometer's channel carries pulses_per_rev cycles per revolution.
    if (s.init.num_tach_channels == 0)
        st.orders[static_cast<std::size_t>(s.init.freq_ref_channel)] = {{static_cast<double>(s.init.pulses_per_rev), 1.0}};
    return st;
}

struct runner {
    explicit runner(const setup &x) : s(x), stream(stream_for(x)) {}
    setup s;
    Stream stream;
    std::int32_t handle = 0;
    std::int32_t record_length = 0;
    std::vector<CallResult> calls;

    void open() {
        ASSERT_EQ(narotest::open_session(s.init, &handle), 0);
        // One point per pulse until an order setup says otherwise.
        record_length = s.init.pulses_per_rev;
        if (s.max_order >= 0.0) {
            ASSERT_EQ(NAROResample_order_setup(handle, s.order_resolution, s.max_order, &record_length), 0);
        }
        if (s.arm) {
            ASSERT_EQ(NAROResample_arm_setup(handle, s.arm_start, s.arm_delta, s.arm_stop, s.arm_mode), 0);
        }
    }
    void step() {
        const narotest::Chunk chunk = stream.next(2);
        calls.push_back(narotest::call(handle, &chunk, s.max_records, s.init.num_channels, record_length));
    }
    void close() { EXPECT_EQ(NAROResample_close(handle), 0); }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult same_calls(const std::vector<CallResult> &a, const std::vector<CallResult> &b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " calls vs " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].rc != b[i].rc || a[i].state != b[i].state || a[i].errors != b[i].errors)
            return ::testing::AssertionFailure() << "call " << i << ": codes or state differ";
        if (a[i].records.size() != b[i].records.size())
            return ::testing::AssertionFailure() << "call " << i << ": " << a[i].records.size() << " vs "
                                                 << b[i].records.size() << " records";
        for (std::size_t r = 0; r < a[i].records.size(); ++r) {
            const auto &x = a[i].records[r], &y = b[i].records[r];
            bool same = same_bits(x.time, y.time) && same_bits(x.rpm, y.rpm) &&
                        x.point_times.size() == y.point_times.size() && x.values.size() == y.values.size();
            for (std::size_t j = 0; same && j < x.point_times.size(); ++j) same = same_bits(x.point_times[j], y.point_times[j]);
            for (std::size_t c = 0; same && c < x.values.size(); ++c) {
                same = x.values[c].size() == y.values[c].size();
                for (std::size_t j = 0; same && j < x.values[c].size(); ++j) same = same_bits(x.values[c][j], y.values[c][j]);
            }
            if (!same) return ::testing::AssertionFailure() << "call " << i << ", record " << r << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(Interleaved, TwentySessionsCallByCallGiveTheRecordsOfEachAlone) {
    const std::vector<setup> setups = twenty_setups();
    ASSERT_EQ(setups.size(), 20u);
    const int steps = 16;

    std::vector<std::vector<CallResult>> alone;
    for (const setup &s : setups) {
        runner r(s);
        r.open();
        for (int i = 0; i < steps; ++i) r.step();
        r.close();
        alone.push_back(r.calls);
    }

    std::vector<runner> all;
    for (const setup &s : setups) all.emplace_back(s);
    for (std::size_t k = 0; k < all.size(); ++k) {
        all[k].open();
        EXPECT_EQ(all[k].handle, 1000 + static_cast<std::int32_t>(k));
    }
    // Round after round, each time in another order.
    for (int i = 0; i < steps; ++i)
        for (std::size_t k = 0; k < all.size(); ++k) all[(k * 7 + static_cast<std::size_t>(i) * 3) % 20].step();
    std::size_t with_records = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        EXPECT_TRUE(same_calls(all[k].calls, alone[k])) << "session " << k;
        std::size_t records = 0;
        for (const auto &c : alone[k]) records += c.records.size();
        if (records > 0) ++with_records;
        all[k].close();
    }
    // Nearly every set-up reaches records within the run (a falling RPM sweep
    // may not); the comparison would be weak otherwise.
    EXPECT_GE(with_records, 18u);
}

}  // namespace
