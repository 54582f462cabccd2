// Whole sessions on the vector loops: a run-up in order mode gives the same
// records, bit for bit, on every loop variant this processor runs; and once
// the session runs, the data path allocates nothing but the one trigger event
// of each trigger.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/memory.h"
#include "naro_resample.h"
#include "sample/data_fifo.h"
#include "simd/dispatch.h"

namespace naro {
namespace {

constexpr std::int32_t kChannels = 4;
constexpr std::int32_t kBlock = 1024;
constexpr double kRate = 51200.0;
constexpr std::int32_t kMaxRecords = 8;

// A shaft speeding up from 15 to 60 revolutions per second over `seconds`,
// one tachometer pulse per revolution; every channel carries a few orders.
struct run_up {
    std::int32_t blocks;
    std::vector<double> edges;  // seconds after the start of the data
    explicit run_up(double seconds) : blocks(static_cast<std::int32_t>(seconds * kRate / kBlock)) {
        const double f0 = 15.0, a = 45.0 / seconds;
        for (long k = 1;; ++k) {
            const double t = (-f0 + std::sqrt(f0 * f0 + 2.0 * a * k)) / a;
            if (t >= blocks * kBlock / kRate) break;
            edges.push_back(t);
        }
    }
    double angle(double t) const { return 15.0 * t + 0.5 * (45.0 / (blocks * kBlock / kRate)) * t * t; }
    void block(std::int32_t b, std::vector<double> &data) const {
        data.resize(static_cast<std::size_t>(kChannels) * kBlock);
        for (std::int32_t i = 0; i < kBlock; ++i) {
            const double th = 6.283185307179586 * angle((static_cast<double>(b) * kBlock + i) / kRate);
            for (std::int32_t c = 0; c < kChannels; ++c)
                data[static_cast<std::size_t>(c) * kBlock + i] = std::sin(th) + 0.3 * std::sin((4 + c) * th + c);
        }
    }
};

struct session_run {
    std::vector<double> values;  // every record's data, then its time and speed
    std::int32_t records = 0;
    std::int64_t allocations = -1;      // counted over the measured stretch
    std::int32_t records_measured = 0;  // records written in that stretch
};

// Runs the whole run-up through one session on the given loop variant. With
// edges false only samples are fed (the machine stays idle). Allocations are
// counted from block `count_from` on.
session_run run_session(const run_up &r, int path, std::int32_t oversample, bool edges, std::int32_t count_from) {
    session_run out;
    EXPECT_EQ(simd_force_path(path), 0);
    std::int32_t h = 0, record_length = 0;
    EXPECT_EQ(NAROResample_init(kChannels, 1, kRate, oversample, kBlock, 1, -1, 0, 0, 0, 0, 1, 0.0, 0, &h), 0);
    EXPECT_EQ(NAROResample_order_setup(h, 1.0, 20.0, &record_length), 0);
    const std::int32_t capacity = kMaxRecords * kChannels * record_length;
    std::vector<double> data, rec(capacity), rs(kMaxRecords), rf(kMaxRecords), rpm(kMaxRecords);
    std::vector<double> es(r.edges.size()), ef(r.edges.size());
    for (std::size_t k = 0; k < r.edges.size(); ++k) {
        es[k] = 50.0 + std::floor(r.edges[k]);
        ef[k] = r.edges[k] - std::floor(r.edges[k]);
    }
    std::size_t next_edge = 0;
    alloc_failure_hook &hook = alloc_hook();
    for (std::int32_t b = 0; b < r.blocks; ++b) {
        r.block(b, data);  // made before counting: the test's own allocations stay out
        const double t = b * kBlock / kRate, end = (b + 1) * kBlock / kRate;
        const std::size_t first = next_edge;
        while (edges && next_edge < r.edges.size() && r.edges[next_edge] < end) ++next_edge;
        const std::int32_t count = static_cast<std::int32_t>(next_edge - first);
        const double *e_s = es.data() + first, *e_f = ef.data() + first;
        if (b == count_from) hook = {0, std::numeric_limits<std::int64_t>::max(), false};
        std::int32_t done = 0;
        NAROResample_process(h, 1, data.data(), 50.0 + std::floor(t), t - std::floor(t), edges ? &count : nullptr,
                             &e_s, &e_f, kMaxRecords, capacity, nullptr, &done, rs.data(), rf.data(), rpm.data(),
                             nullptr, nullptr, rec.data(), nullptr, nullptr, nullptr, nullptr);
        if (b >= count_from) out.records_measured += done;
        out.records += done;
        out.values.insert(out.values.end(), rec.begin(), rec.begin() + done * kChannels * record_length);
        out.values.insert(out.values.end(), rs.begin(), rs.begin() + done);
        out.values.insert(out.values.end(), rf.begin(), rf.begin() + done);
        out.values.insert(out.values.end(), rpm.begin(), rpm.begin() + done);
    }
    if (count_from < r.blocks) out.allocations = hook.count;
    hook = {0, 0, false};
    EXPECT_EQ(NAROResample_close(h), 0);
    simd_force_path(-1);
    return out;
}

TEST(SimdSession, RunUpRecordsAreIdenticalOnEveryPath) {
    const run_up r(3.0);
    for (std::int32_t oversample : {1, 2}) {
        const session_run plain = run_session(r, kSimdPlain, oversample, true, r.blocks);
        ASSERT_GT(plain.records, 50) << "the run-up should give a record per revolution";
        for (int path = kSimdSse2; path < kSimdPathCount; ++path) {
            if (!simd_path_supported(path)) continue;
            SCOPED_TRACE(std::string(simd_path_name(path)) + " oversample " + std::to_string(oversample));
            const session_run fast = run_session(r, path, oversample, true, r.blocks);
            EXPECT_EQ(fast.records, plain.records);
            ASSERT_EQ(fast.values.size(), plain.values.size());
            EXPECT_EQ(std::memcmp(fast.values.data(), plain.values.data(), sizeof(double) * plain.values.size()), 0);
        }
    }
}

// The data FIFO on each vector path against the plain one, ring for ring, with
// blocks of 192 and 960 samples that do not divide the level sizes: the
// slots that run past the end of a level (written through the staging
// buffer, whose output the next stage reads) and the blocks after them. A
// few infinities and NaN pass through too.
TEST(SimdSession, FifoRingsMatchPlainOnEveryPathAcrossWraps) {
    for (std::int32_t block : {192, 960}) {
        for (std::int32_t oversample : {1, 2}) {
            for (int path = kSimdSse2; path < kSimdPathCount; ++path) {
                if (!simd_path_supported(path)) continue;
                SCOPED_TRACE(std::string(simd_path_name(path)) + " block " + std::to_string(block) + " oversample " +
                             std::to_string(oversample));
                // Two FIFOs as a two-channel session in order mode (highest order 20) makes them.
                data_fifo_bank plain, fast;
                for (data_fifo_bank *f : {&plain, &fast}) {
                    f->block_size = block;
                    f->oversample_rate = static_cast<naro::oversample>(oversample);
                    ASSERT_EQ(allocate_data_fifo(*f, 2, fifo_levels_for(20.0)), 0);
                    ASSERT_EQ(f->levels, 7);
                }
                std::vector<double> data(2 * static_cast<std::size_t>(block));
                const std::int32_t blocks = 3 * 32768 / block + 7;  // level 0 wraps three times
                for (std::int32_t b = 0; b < blocks; ++b) {
                    for (std::size_t i = 0; i < data.size(); ++i) {
                        const std::size_t n = static_cast<std::size_t>(b) * data.size() + i;
                        data[i] = std::sin(0.001 * static_cast<double>(n * n % 100003));
                    }
                    if (b == blocks / 2) data[5] = std::numeric_limits<double>::infinity();
                    if (b == blocks / 2 + 1) data[block + 7] = std::numeric_limits<double>::quiet_NaN();
                    ASSERT_EQ(simd_force_path(kSimdPlain), 0);
                    send_data_to_adc_fifo(plain, 1, data.data());
                    ASSERT_EQ(simd_force_path(path), 0);
                    send_data_to_adc_fifo(fast, 1, data.data());
                }
                simd_force_path(-1);
                for (int c = 0; c < 2; ++c) {
                    const double *a = plain.channels[c].ring.get(), *b = fast.channels[c].ring.get();
                    std::int32_t differ = 0;
                    for (std::int32_t i = 0; i < kRingSize; ++i)
                        if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(a + i, b + i, sizeof(double)) != 0)
                            ++differ;
                    EXPECT_EQ(differ, 0) << "channel " << c;
                }
            }
        }
    }
}

// After the first second (FIFO filled, speed model running, records flowing),
// neither samples nor records cost a single allocation: triggers wait in a
// ring of values and every buffer was made by init and order setup.
TEST(SimdSession, SteadyStateAllocatesNothing) {
    const run_up r(3.0);
    const std::int32_t settle = static_cast<std::int32_t>(1.0 * kRate / kBlock);
    const int path = fir_chosen_path();

    const session_run running = run_session(r, path, 1, true, settle);
    ASSERT_GT(running.records_measured, 30);
    EXPECT_EQ(running.allocations, 0);

    const session_run idle = run_session(r, path, 1, false, settle);
    EXPECT_EQ(idle.records, 0);
    EXPECT_EQ(idle.allocations, 0);
}

}  // namespace
}  // namespace naro
