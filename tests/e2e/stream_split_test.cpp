// How a driver cuts its stream into calls must not change a single bit of what
// comes out: the same signal fed one block per call or sixteen, with room for
// one record per call or sixty-four, gives identical records, as long as the
// caller keeps calling (with no new data) until the held-back records are out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

struct Config {
    const char *name;
    narotest::InitArgs init;
    std::vector<std::vector<narotest::OrderComponent>> orders;
    std::vector<int> tach_ppr;  // edges handed to the session; empty: analog tachometer
    double order_resolution, max_order;
    bool rpm_steps;             // arm on an RPM ladder instead of at once
};

std::vector<Config> configs() {
    std::vector<Config> s;
    {
        Config a{"order mode, supplied 1/rev tachometer, triggers on every edge", {}, {}, {1}, 0.5, 8.0, false};
        a.init.num_channels = 2;
        a.init.sample_rate = 12800.0;
        a.init.block_size = 256;
        a.init.trigger_source = 1;
        a.orders = {{{2.0, 1.0}}, {{5.5, 0.6, 0.2}, {1.0, 0.4}}};
        s.push_back(a);
    }
    {
        Config b{"order mode, analog tachometer, oversample 2, RPM ladder", {}, {}, {}, 1.0, 10.0, true};
        b.init.num_channels = 2;
        b.init.num_tach_channels = 0;
        b.init.freq_ref_channel = 1;
        b.init.sample_rate = 12800.0;
        b.init.oversample_rate = 2;
        b.init.block_size = 256;
        b.init.arm_source = 1;
        b.init.trigger_count = 1;
        b.orders = {{{3.0, 1.0}, {7.0, 0.3}}, {{1.0, 1.0}}};  // channel 1 rises through 0 once a turn
        s.push_back(b);
    }
    {
        Config c{"edge mode, 60-pulse speed channel and 1/rev phase channel", {}, {}, {60, 1}, 1.0, 0.0, false};
        c.init.num_channels = 1;
        c.init.num_tach_channels = 2;
        c.init.sample_rate = 12800.0;
        c.init.block_size = 200;
        c.init.pulses_per_rev = 60;
        c.init.freq_ref_channel = 0;
        c.init.phase_ref_channel = 1;
        c.init.trigger_source = 1;
        c.orders = {{{4.0, 1.0}, {1.0, 0.5}}};
        s.push_back(c);
    }
    return s;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Feeds 2.5 s of a run-up in chunks of `blocks` blocks; after every chunk (and
// at the end) calls with no data until a call delivers nothing.
std::vector<narotest::Record> run(const Config &s, int32_t blocks, int32_t max_records) {
    narotest::Stream st;
    st.run = narotest::RunUp{10.0, 16.0};
    st.rate = s.init.sample_rate;
    st.block = s.init.block_size;
    st.channels = s.init.num_channels;
    st.orders = s.orders;
    st.tach_ppr = s.tach_ppr;
    narotest::Session session(s.init);
    EXPECT_EQ(session.init_result(), 0);
    const int32_t h = session.handle();
    int32_t length = 0;
    EXPECT_EQ(NAROResample_order_setup(h, s.order_resolution, s.max_order, &length), 0);
    if (s.tach_ppr.empty()) {
        EXPECT_EQ(NAROResample_analog_trigger_setup(h, 0.0, 0.05, 0), 0);
    }
    if (s.rpm_steps) {
        EXPECT_EQ(NAROResample_arm_setup(h, 900.0, 150.0, 1800.0, 0), 0);
    }

    std::vector<narotest::Record> out;
    const narotest::CallOptions opt{true, !s.tach_ppr.empty(), -1};
    auto drain = [&] {
        for (int guard = 0; guard < 100000; ++guard) {
            const auto idle = narotest::call(h, nullptr, max_records, st.channels, length);
            if (idle.records.empty()) return;
            out.insert(out.end(), idle.records.begin(), idle.records.end());
        }
        ADD_FAILURE() << "held-back records never ran out";
    };
    const long total_blocks = static_cast<long>(2.5 * st.rate / st.block);
    for (long fed = 0; fed < total_blocks; fed += blocks) {
        const narotest::Chunk chunk = st.next(static_cast<int32_t>(std::min<long>(blocks, total_blocks - fed)));
        const auto res = narotest::call(h, &chunk, max_records, st.channels, length, opt);
        out.insert(out.end(), res.records.begin(), res.records.end());
        drain();
    }
    return out;
}

TEST(StreamSplit, RecordsDoNotDependOnHowTheStreamIsCut) {
    for (const Config &s : configs()) {
        SCOPED_TRACE(s.name);
        const auto want = run(s, 1, 64);
        ASSERT_GE(want.size(), 5u);
        std::printf("%s: %zu records\n", s.name, want.size());
        for (int32_t blocks : {1, 3, 16})
            for (int32_t max_records : {1, 64}) {
                if (blocks == 1 && max_records == 64) continue;
                SCOPED_TRACE("blocks per call " + std::to_string(blocks) + ", max_records " +
                             std::to_string(max_records));
                const auto got = run(s, blocks, max_records);
                ASSERT_EQ(got.size(), want.size());
                for (size_t r = 0; r < want.size(); ++r) {
                    SCOPED_TRACE("record " + std::to_string(r));
                    ASSERT_TRUE(same_bits(got[r].time, want[r].time)) << got[r].time << " vs " << want[r].time;
                    ASSERT_TRUE(same_bits(got[r].rpm, want[r].rpm)) << got[r].rpm << " vs " << want[r].rpm;
                    ASSERT_EQ(got[r].point_times.size(), want[r].point_times.size());
                    for (size_t j = 0; j < want[r].point_times.size(); ++j)
                        ASSERT_TRUE(same_bits(got[r].point_times[j], want[r].point_times[j])) << j;
                    for (size_t c = 0; c < want[r].values.size(); ++c)
                        for (size_t j = 0; j < want[r].values[c].size(); ++j)
                            ASSERT_TRUE(same_bits(got[r].values[c][j], want[r].values[c][j])) << c << "," << j;
                }
            }
    }
}

}  // namespace
