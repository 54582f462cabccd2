// Sessions on many threads: each thread opens its own sessions, streams a
// run-up through them and closes them again, over and over, while the other
// threads do the same. Every run must give the records a run on one thread
// gives, bit for bit. Under ThreadSanitizer this also shows that opening,
// closing and processing different sessions at once share nothing unguarded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

struct Kind {
    int32_t tach_channels;  // 0: analog tachometer on data channel 1
    double max_order;       // 0: edge mode
};
constexpr Kind kKinds[] = {{1, 8.0}, {0, 10.0}, {1, 0.0}};

// FNV-1a over the bytes of every record: its time, RPM, point times and values.
uint64_t run_hash(const Kind &k) {
    narotest::Stream st;
    st.run = narotest::RunUp{10.0, 16.0};
    st.rate = 12800.0;
    st.block = 256;
    st.channels = 2;
    st.orders = {{{2.0, 1.0}, {5.5, 0.3}}, {{1.0, 1.0}}};
    st.tach_ppr = k.tach_channels ? std::vector<int>{1} : std::vector<int>{};
    narotest::InitArgs a;
    a.num_channels = 2;
    a.num_tach_channels = k.tach_channels;
    a.freq_ref_channel = k.tach_channels ? 0 : 1;
    a.sample_rate = st.rate;
    a.block_size = st.block;
    a.trigger_source = 1;
    narotest::Session session(a);
    if (session.init_result() != 0) return 0;
    int32_t length = 0;
    if (NAROResample_order_setup(session.handle(), 0.5, k.max_order, &length) != 0) return 0;
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](double v) {
        unsigned char b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
    };
    const narotest::CallOptions opt{true, k.tach_channels > 0, -1};
    while (st.now() < 1.5) {
        const narotest::Chunk chunk = st.next(4);
        const auto res = narotest::call(session.handle(), &chunk, 16, st.channels, length, opt);
        for (const auto &r : res.records) {
            mix(r.time);
            mix(r.rpm);
            for (double t : r.point_times) mix(t);
            for (const auto &c : r.values)
                for (double v : c) mix(v);
        }
    }
    return h;
}

TEST(Threads, SessionsOnManyThreadsGiveTheRecordsOfOneThread) {
    // The threads go first, so that the library's one-time choices (kernel
    // table, vector loops) are made while several threads race for them.
    constexpr int kThreads = 4;
    constexpr size_t kCount = sizeof kKinds / sizeof kKinds[0];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::vector<uint64_t>> seen(kThreads * kCount);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&, t] {
            // At least two rounds each, so that opens and closes overlap runs.
            for (int i = 0; i < 2 * static_cast<int>(kCount) || std::chrono::steady_clock::now() < until; ++i) {
                const size_t kind = static_cast<size_t>(t + i) % kCount;
                seen[t * kCount + kind].push_back(run_hash(kKinds[kind]));
            }
        });
    for (auto &th : pool) th.join();

    for (size_t kind = 0; kind < kCount; ++kind) {
        const uint64_t want = run_hash(kKinds[kind]);
        ASSERT_NE(want, 0u) << "kind " << kind;
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_FALSE(seen[t * kCount + kind].empty()) << "thread " << t << ", kind " << kind;
            for (uint64_t h : seen[t * kCount + kind]) EXPECT_EQ(h, want) << "thread " << t << ", kind " << kind;
        }
    }
}

}  // namespace
