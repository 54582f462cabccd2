// Fingerprints of whole runs: every output array of a few canonical runs
// (order and edge mode, supplied and analog tachometer, one and two tach
// channels, RPM-step and immediate arming, triggers at the arm point and on
// phase edges) hashed bit for bit. The runs stay clear of resets, aborts,
// data gaps, time-step arming and unlimited triggers at the arm point, so
// their records are a fixed contract: any change to a single bit of them
// changes a hash.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

struct Fnv1a {
    std::uint64_t h = 14695981039346656037ull;
    void add(const void *p, size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
    void add(double v) { add(&v, sizeof v); }
};

struct GoldenCase {
    const char *name;
    std::vector<int> tach_ppr;  // empty: analog tachometer on data channel 1
    int32_t phase_ref;
    int32_t arm_source, trigger_source, trigger_count;
    double order_resolution, max_order;
    int32_t oversample;
    double arm_start, arm_delta, arm_stop;
    int32_t arm_mode;
    narotest::RunUp run;
    size_t min_records;
    std::uint64_t hash;
};

TEST(Golden, CanonicalRunsKeepEveryBit) {
    const GoldenCase cases[] = {
        {"order, 1 ppr, immediate, trigger at arm", {1}, -1, 0, 0, 1, 1.0, 8.0, 1, 0, 1, 10, 0, {10.0, 20.0}, 40,
         0xed77a030d1c6bfd0ull},
        {"order, 60 ppr + phase, rpm rising, phase edges", {60, 1}, 1, 1, 1, 2, 0.5, 10.0, 2, 900, 150, 3300, 0,
         {10.0, 20.0}, 25, 0xb492d73de6d38188ull},
        {"edge, 60 ppr, immediate, phase edges", {60}, -1, 0, 1, 1, 1.0, 0.0, 1, 0, 1, 10, 0, {12.0, 15.0}, 40,
         0xa2702a0352a269efull},
        {"edge, 1 ppr quarter resolution, rpm falling", {1}, -1, 1, 0, 1, 0.25, 0.0, 1, 900, 300, 3300, 1,
         {55.0, -18.0}, 7, 0xbaeff6faa5688666ull},
        {"order, analog tach, rpm both", {}, -1, 1, 0, 1, 1.0, 8.0, 2, 1200, 300, 3000, 2, {10.0, 20.0}, 6, 0xbbf1b9f23fa83c4dull},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        narotest::Stream st;
        st.run = c.run;
        st.channels = 2;
        // Channel 1 doubles as the analog tachometer: one rising zero crossing per revolution.
        st.orders = {{{2.0, 1.0}, {5.5, 0.4, 0.3}}, {{1.0, 1.0}}};
        st.tach_ppr = c.tach_ppr.empty() ? std::vector<int>{} : c.tach_ppr;

        narotest::InitArgs a;
        a.num_channels = st.channels;
        a.num_tach_channels = static_cast<int32_t>(c.tach_ppr.size());
        a.freq_ref_channel = 1;
        a.sample_rate = st.rate;
        a.block_size = st.block;
        a.oversample_rate = c.oversample;
        a.pulses_per_rev = c.tach_ppr.empty() ? 1 : c.tach_ppr[0];
        a.phase_ref_channel = c.phase_ref;
        a.arm_source = c.arm_source;
        a.trigger_source = c.trigger_source;
        a.trigger_count = c.trigger_count;
        narotest::Session session(a);
        ASSERT_EQ(session.init_result(), 0);
        int32_t length = 0;
        ASSERT_EQ(NAROResample_order_setup(session.handle(), c.order_resolution, c.max_order, &length), 0);
        ASSERT_EQ(NAROResample_arm_setup(session.handle(), c.arm_start, c.arm_delta, c.arm_stop, c.arm_mode), 0);
        if (c.tach_ppr.empty()) {
            ASSERT_EQ(NAROResample_analog_trigger_setup(session.handle(), 0.0, 0.05, 0), 0);
        }

        Fnv1a fp;
        size_t records = 0;
        while (st.now() < 2.4) {
            const narotest::Chunk chunk = st.next(3);
            const auto o = narotest::process(session.handle(), chunk.blocks, chunk.data.data(), chunk.time,
                                             chunk.edges, 6, st.channels, length);
            const size_t n = static_cast<size_t>(o.records);
            const size_t points = n * static_cast<size_t>(length);
            fp.add(o.record_seconds.data(), n * sizeof(double));
            fp.add(o.record_fraction.data(), n * sizeof(double));
            fp.add(o.record_rpm.data(), n * sizeof(double));
            fp.add(o.point_seconds.data(), points * sizeof(double));
            fp.add(o.point_fraction.data(), points * sizeof(double));
            fp.add(o.data.data(), points * st.channels * sizeof(double));
            records += n;
        }
        EXPECT_GE(records, c.min_records);
        EXPECT_EQ(fp.h, c.hash) << std::hex << "0x" << fp.h << "ull, records " << std::dec << records;
    }
}

}  // namespace
