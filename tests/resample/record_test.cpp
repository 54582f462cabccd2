// Record production: the capacity check, the level choice, the data
// availability checks, the ten-tap interpolation, where each record's values
// and times go, and the index, input and output dumps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "support/machine_parts.h"
#include "support/naro_test.h"
#include "support/tach_parts.h"
#include "support/temp_dir.h"
#include "tach/tach.h"

namespace {

constexpr double kSentinel = -7777.0;
constexpr double kGain = 0.9991966;  // sum of the ten kernel weights of any phase

// The parts of a session after its order setup, whose FIFOs the tests fill
// directly, with its output buffers bound as the process call binds them.
struct RecordBench {
    narotest::MachineParts parts;
    std::vector<double> out, record_seconds, record_fraction, record_rpm, point_seconds, point_fraction;
    naro::record_sink sink;  // the caller's arrays, as one process call hands them down

    RecordBench(const narotest::InitArgs &a, double order_resolution, double max_order)
        : parts(a, order_resolution, max_order) {}

    std::int32_t record_length() const { return parts.cfg.record_length; }
    naro::data_fifo_channel &channel(int c) { return parts.fifo.channels[c]; }
    // Every channel holds `count` input samples.
    void set_count(std::uint64_t count) {
        for (int c = 0; c < parts.cfg.num_channels; ++c) channel(c).write_count = count;
        parts.clock.samples_held = count;
    }
    // Sets every stored sample of one level: value(channel, level sample number).
    void fill_level(int level, const std::function<double(int, std::int64_t)> &value) {
        for (int c = 0; c < parts.cfg.num_channels; ++c) {
            naro::data_fifo_channel &ch = channel(c);
            const std::int64_t size = ch.level0_size >> level;
            double *base = ch.ring.get() + naro::level_start(ch.level0_size, level);
            const std::int64_t count = static_cast<std::int64_t>(ch.write_count >> level);
            for (std::int64_t n = count - size; n < count; ++n)
                if (n >= 0) base[n % size] = value(c, n);
        }
    }
    void store_edges(const std::vector<double> &times) { narotest::add_edges(parts.tach.speed(), times); }
    void bind(int32_t max_records, std::int64_t capacity, std::size_t out_size) {
        out.assign(out_size, kSentinel);
        record_seconds.assign(max_records, kSentinel);
        record_fraction.assign(max_records, kSentinel);
        record_rpm.assign(max_records, kSentinel);
        point_seconds.assign(static_cast<std::size_t>(max_records) * record_length(), kSentinel);
        point_fraction.assign(static_cast<std::size_t>(max_records) * record_length(), kSentinel);
        sink = naro::record_sink{};
        sink.max_records = max_records;
        sink.output_capacity = static_cast<int32_t>(capacity);
        sink.data = out.data();
        sink.record_seconds = record_seconds.data();
        sink.record_fraction = record_fraction.data();
        sink.record_rpm = record_rpm.data();
        sink.point_seconds = point_seconds.data();
        sink.point_fraction = point_fraction.data();
    }
    // The code of the record's outcome; the outcome itself stays in `last`.
    int32_t produce(double time, double rpm = 1234.5) {
        const naro::trigger_event ev{time, rpm};
        last = naro::process_trigger(naro::record_job_of(parts.machine()), sink, ev);
        return last.code;
    }
    naro::record_result last{naro::record_outcome::failed, -1, false};
    std::vector<int32_t> errors() const { return parts.posted(); }
    const naro::resample_buffer &buffer() const { return parts.records; }
    double position(int32_t i) const {
        return static_cast<double>(buffer().resample_index[i] + 4) + (1.0 - buffer().resample_frac[i]);
    }
};

narotest::InitArgs args(int32_t channels, double rate, int32_t oversample, int32_t ppr) {
    narotest::InitArgs a;
    a.num_channels = channels;
    a.sample_rate = rate;
    a.oversample_rate = oversample;
    a.pulses_per_rev = ppr;
    a.block_size = 256;
    return a;
}

std::vector<double> edges_every(double spacing, double until) {
    std::vector<double> t;
    for (int k = 0; k * spacing < until; ++k) t.push_back(k * spacing);
    return t;
}

// Edge mode, two channels, four points per record, 1024 samples per second
// taken as they come: an edge at time t lies t x 1024 samples in.
struct EdgeBench : RecordBench {
    explicit EdgeBench(uint32_t debug_flags = 0) : RecordBench(with_flags(debug_flags), 1.0, 0.0) {
        EXPECT_EQ(record_length(), 4);
    }
    static narotest::InitArgs with_flags(uint32_t flags) {
        narotest::InitArgs a = args(2, 1024.0, 2, 4);
        a.debug_flags = flags;
        return a;
    }
};

TEST(ProcessTrigger, CapacityCheckedInSixtyFourBits) {
    // Two channels of four points: record r needs (r + 1) x 8 doubles.
    struct Case {
        const char *name;
        int32_t records_done;
        std::int64_t capacity;
        int32_t rc;
    } const cases[] = {
        {"first record, exactly enough", 0, 8, 0},
        {"first record, one double less", 0, 7, NARO_E_BUFFER_TOO_SMALL},
        {"third record, exactly enough", 2, 24, 0},
        {"third record, one double less", 2, 23, NARO_E_BUFFER_TOO_SMALL},
        // (2^29 + 1) x 8 is 8 modulo 2^32: a 32-bit product would accept it.
        {"product beyond 32 bits", 1 << 29, std::numeric_limits<int32_t>::max(), NARO_E_BUFFER_TOO_SMALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EdgeBench b;
        b.set_count(8192);
        b.fill_level(0, [](int ch, std::int64_t) { return ch + 1.0; });
        b.store_edges(edges_every(0.125, 6.0));
        b.bind(4, c.capacity, 32);
        b.sink.records_done = c.records_done;
        EXPECT_EQ(b.produce(1.0), c.rc);
        EXPECT_EQ(b.last.outcome, c.rc == 0 ? naro::record_outcome::written : naro::record_outcome::no_room);
        if (c.rc == 0) {
            EXPECT_EQ(b.sink.records_done, c.records_done + 1);
            EXPECT_NEAR(b.out[c.capacity - 1], 2.0 * kGain, 1e-12);
            EXPECT_TRUE(b.errors().empty());
        } else {
            EXPECT_EQ(b.sink.records_done, c.records_done);
            EXPECT_EQ(b.parts.acq.last_trigger_time, -1.0);
            for (double v : b.out) EXPECT_EQ(v, kSentinel);
            EXPECT_TRUE(b.errors().empty());  // returned, not posted: the machine posts it
        }
    }
}

TEST(ProcessTrigger, SecondRecordGoesToItsElements) {
    // Channel 0 of the second record goes to elements 8 ... 11, channel 1 to
    // 12 ... 15; a constant v comes out as v x 0.9991966 at every point,
    // whatever the fractional positions (the edges fall between samples).
    EdgeBench b;
    b.set_count(8192);
    b.fill_level(0, [](int ch, std::int64_t) { return ch == 0 ? 1.5 : -2.0; });
    b.store_edges({0.1, 0.2113, 0.3371, 0.4402, 0.5519, 0.6667, 0.7777, 0.8888, 0.9999, 1.1, 1.2});
    b.bind(3, 24, 24);
    b.parts.clock.origin_seconds = 100.0;
    b.parts.clock.origin_fraction = 0.75;
    b.sink.records_done = 1;
    ASSERT_EQ(b.produce(0.4402, 2500.0), 0);
    for (int e = 0; e < 24; ++e) {
        if (e >= 8 && e < 12) {
            EXPECT_NEAR(b.out[e], 1.5 * kGain, 1e-13) << e;
        } else if (e >= 12 && e < 16) {
            EXPECT_NEAR(b.out[e], -2.0 * kGain, 1e-13) << e;
        } else {
            EXPECT_EQ(b.out[e], kSentinel) << e;
        }
    }
    // The trigger's absolute time (0.4402 s after 100.75 s) and speed go to element 1.
    EXPECT_EQ(b.record_seconds[1], 101.0);
    EXPECT_NEAR(b.record_fraction[1], 0.1902, 1e-12);
    EXPECT_EQ(b.record_rpm[1], 2500.0);
    EXPECT_EQ(b.record_seconds[0], kSentinel);
    EXPECT_EQ(b.record_rpm[2], kSentinel);
    // Point j of record 1 sits at edge 3 + j.
    const double edge_times[] = {0.4402, 0.5519, 0.6667, 0.7777};
    for (int j = 0; j < 4; ++j) {
        EXPECT_NEAR(b.point_seconds[4 + j] + b.point_fraction[4 + j], 100.75 + edge_times[j], 1e-12) << j;
        EXPECT_EQ(b.point_seconds[j], kSentinel);
    }
    EXPECT_EQ(b.sink.records_done, 2);
    EXPECT_EQ(b.parts.acq.last_trigger_time, -1.0);  // the machine, not the builder, moves it
}

TEST(ProcessTrigger, WithoutOptionalBuffersStillCountsTheRecord) {
    EdgeBench b;
    b.set_count(8192);
    b.fill_level(0, [](int, std::int64_t) { return 3.0; });
    b.store_edges(edges_every(0.125, 6.0));
    b.bind(2, 16, 16);
    b.sink.record_seconds = b.sink.record_fraction = b.sink.record_rpm = nullptr;
    b.sink.point_seconds = b.sink.point_fraction = nullptr;
    ASSERT_EQ(b.produce(1.0), 0);
    ASSERT_EQ(b.produce(1.5), 0);
    EXPECT_EQ(b.sink.records_done, 2);
    EXPECT_EQ(b.parts.acq.last_trigger_time, -1.0);
    for (double v : b.out) EXPECT_NEAR(v, 3.0 * kGain, 1e-13);
    for (double v : b.record_seconds) EXPECT_EQ(v, kSentinel);
    for (double v : b.point_fraction) EXPECT_EQ(v, kSentinel);
}

TEST(ProcessTrigger, LevelFollowsTheHighestOrderAtTheFastestSpeed) {
    // 51200 samples per second, highest order 10, one pulse per revolution.
    // Each level of the ring holds its own constant, so the output tells
    // which level was read; point 0 tells the level's sample period.
    struct Case {
        const char *name;
        int32_t oversample;
        double max_order, order_resolution, rev_per_s;
        int level;
        double offset;  // filter delay of the level, in its samples
    } const cases[] = {
        // limit 500: 10000, 5000, 2500, 1250 and 625 exceed it, 312.5 does not.
        {"25 rev/s", 1, 10.0, 1.0, 25.0, 5, 31.5},
        {"200 rev/s", 1, 10.0, 1.0, 200.0, 2, 31.5},
        // Limit 40, below 51200 / 5.12 / 64: the deepest level.
        {"2 rev/s", 1, 10.0, 4.0, 2.0, 6, 31.5},
        {"edge mode, plain input", 2, 0.0, 1.0, 2.0, 0, 0.0},
        {"edge mode, filtered input", 1, 0.0, 1.0, 200.0, 0, 31.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        narotest::InitArgs a = args(1, 51200.0, c.oversample, 1);
        a.block_size = 1024;
        RecordBench b(a, c.order_resolution, c.max_order);
        b.set_count(102400);  // two seconds
        for (int level = 0; level < b.parts.fifo.levels; ++level)
            b.fill_level(level, [level](int, std::int64_t) { return 100.0 + level; });
        b.store_edges(edges_every(1.0 / c.rev_per_s, 4.0));
        b.bind(1, b.record_length(), b.record_length());
        // Order mode starts at the trigger itself, edge mode at the nearest edge.
        const double trigger = c.max_order != 0.0 ? 1.7003 : std::round(1.7 * c.rev_per_s) / c.rev_per_s;
        ASSERT_EQ(b.produce(trigger), 0);
        const double rate = 51200.0 / (1 << c.level);
        EXPECT_NEAR(b.position(0), trigger * rate + c.offset, 1e-6);
        for (double v : b.out) EXPECT_NEAR(v, (100.0 + c.level) * kGain, 1e-11);
    }
}

constexpr std::int64_t kFar = std::int64_t{1} << 32;

TEST(ProcessTrigger, DataAvailabilityUsesTheLowestAndHighestIndex) {
    using outcome = naro::record_outcome;
    // Edge mode, one sample per 1/1024 s, no filter delay: an edge at
    // (n + 4) / 1024 s gives the index n exactly.
    struct Case {
        const char *name;
        std::uint64_t count;  // samples written; the level holds the newest 65536
        std::int64_t index[4];
        int32_t rc;
        naro::record_outcome result;
        bool data_gone;
    } const cases[] = {
        {"first = count - size, last = count - 10", 69632, {4096, 30000, 50000, 69622}, 0, outcome::written, false},
        {"first one before the oldest sample", 69632, {4095, 30000, 50000, 69622}, NARO_E_ADC_FIFO_OVERFLOW,
         outcome::dropped_and_reported, true},
        {"last one past the newest sample", 69632, {4096, 30000, 50000, 69623}, NARO_E_NO_ADC_DATA, outcome::wait_for_samples,
         false},
        {"nothing overwritten yet, first index 0", 8192, {0, 100, 200, 8182}, 0, outcome::written, false},
        {"negative first index", 8192, {-1, 100, 200, 300}, NARO_E_ADC_FIFO_OVERFLOW, outcome::dropped_and_reported, true},
        // Edges that came out of order are an odd place: the record is
        // dropped before its samples are looked at.
        {"last point before the oldest sample", 69632, {5000, 30000, 50000, 4095}, NARO_E_MISSING_EDGES,
         outcome::dropped_quietly, false},
        {"middle point past the newest sample", 69632, {5000, 69623, 50000, 60000}, NARO_E_MISSING_EDGES,
         outcome::dropped_quietly, false},
        // Indices and counters are 64-bit: a long run stays in range.
        {"past 2^32 samples, both ends held", kFar + 69632, {kFar + 4096, kFar + 30000, kFar + 50000, kFar + 69622}, 0,
         outcome::written, false},
        {"past 2^32 samples, last one missing", kFar + 69632,
         {kFar + 4096, kFar + 30000, kFar + 50000, kFar + 69623}, NARO_E_NO_ADC_DATA, outcome::wait_for_samples, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EdgeBench b;
        b.set_count(c.count);
        b.fill_level(0, [](int, std::int64_t) { return 1.0; });
        std::vector<double> edges;
        for (std::int64_t n : c.index) edges.push_back((n + 4) / 1024.0);
        // The window's last edges follow closely, so that the window fits
        // the level and the samples decide.
        for (double k : {-4.0, -3.5, -3.25}) edges.push_back((c.count + k) / 1024.0);
        b.store_edges(edges);
        b.bind(1, 8, 8);
        // In order, these uneven edges slow down towards the newest ones: no
        // odd place, so the samples decide.
        EXPECT_EQ(b.produce(edges[0]), c.rc);
        EXPECT_EQ(b.last.outcome, c.result);
        EXPECT_EQ(b.last.data_gone, c.data_gone);
        if (c.rc != NARO_E_MISSING_EDGES) {
            for (int j = 0; j < 4; ++j) EXPECT_EQ(b.buffer().resample_index[j], c.index[j]) << j;
        }
        EXPECT_EQ(b.sink.records_done, c.rc == 0 ? 1 : 0);
        EXPECT_TRUE(b.errors().empty());
        if (c.rc != 0) {
            for (double v : b.out) EXPECT_EQ(v, kSentinel);
        }
    }
}

TEST(ProcessTrigger, UnusablePositionsInterpolateNothing) {
    // The located edge's model, changed so that the points cannot be placed:
    // a standing shaft gives no finite position, and the record is dropped as
    // one at too low a speed (the run goes on); a model that puts the trigger
    // 1.6 pulses past its edge leaves the window's segments too few for the
    // record's points, a fault of the library named as such, not a slow
    // shaft. Either way the record is dropped and nothing is written.
    const double dt = 1.7003 - 42.0 / 25.0;  // the trigger lies dt past edge 42
    struct Case {
        const char *name;
        double a, b;
        int32_t rc;
    } const cases[] = {
        {"shaft standing", 0.0, 0.0, NARO_E_RPM_TOO_LOW},
        {"segments run out", 0.0, 1.6 / dt, NARO_E_INTERNAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        narotest::InitArgs a = args(1, 51200.0, 1, 1);
        a.block_size = 1024;
        RecordBench b(a, 1.0, 10.0);
        b.set_count(102400);
        b.fill_level(5, [](int, std::int64_t) { return 1.0; });
        b.store_edges(edges_every(1.0 / 25.0, 2.5));
        naro::tach_fifo_channel *r = &b.parts.tach.records[0];
        const std::uint64_t located = 42;
        r->coef_a[located] = c.a;
        r->coef_b[located] = c.b;
        b.bind(1, b.record_length(), b.record_length());
        EXPECT_EQ(b.produce(1.7003), c.rc);
        EXPECT_EQ(b.last.outcome, naro::record_outcome::dropped_and_reported);
        EXPECT_FALSE(b.last.data_gone);
        EXPECT_TRUE(b.errors().empty());
        EXPECT_EQ(b.sink.records_done, 0);
        EXPECT_EQ(b.parts.acq.last_trigger_time, -1.0);
        for (double v : b.out) EXPECT_EQ(v, kSentinel);
        EXPECT_EQ(b.record_rpm[0], kSentinel);
    }
}

TEST(InterpolateChannel, PhaseSelectsTheKernelEntries) {
    // An impulse at tap m of the ten samples returns the tap's kernel weight:
    // entry p + 1024 m, with p the fraction rounded to 1/1024.
    struct Case {
        double frac;
        int32_t phase;
    } const cases[] = {{1.0, 1024}, {1e-9, 0}, {0.5, 512}, {0.9995, 1023}, {0.0004, 0}, {0.0005, 1}};
    const std::int64_t starts[] = {20, 60, -3};  // plain, wrapping the ring, negative
    const double *kernel = narotest::kernel_table();
    for (const auto &c : cases) {
        for (std::int64_t start : starts) {
            for (int m = 0; m < 10; ++m) {
                SCOPED_TRACE(std::to_string(c.frac) + " start " + std::to_string(start) + " tap " +
                             std::to_string(m));
                std::vector<double> src(64, 0.0);
                src[((start + m) % 64 + 64) % 64] = 1.0;
                double out[2] = {kSentinel, kSentinel};
                const std::int64_t index[1] = {start};
                const double frac[1] = {c.frac};
                ASSERT_EQ(naro::interpolate_channel_scalar(src.data(), 64, out, 1, index, frac, kernel), 0);
                EXPECT_EQ(out[0], kernel[c.phase + 1024 * m]);
                EXPECT_EQ(out[1], kSentinel);
                ASSERT_EQ(naro::interpolate_channel(src.data(), 64, out, 1, index, frac, kernel), 0);
                EXPECT_EQ(out[0], kernel[c.phase + 1024 * m]);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Dumps

std::string lines(const std::vector<std::string> &values) {
    std::string s;
    for (const auto &v : values) s += v + "\n";
    return s + "\n";
}

std::string g(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

TEST(ProcessTrigger, DumpsTruncateAfterResetAndAppendAfterwards) {
    narotest::TempDirectory dir;
    ASSERT_TRUE(dir.ok());
    const char *files[] = {"ResampleIndex.txt", "ResampleIn0.txt", "ResampleIn1.txt", "ResampleOut0.txt",
                           "ResampleOut1.txt"};
    for (const char *f : files) narotest::write_file(f, "stale\n");

    EdgeBench b(NARO_DEBUG_DUMP_INDEX | NARO_DEBUG_DUMP_INPUT | NARO_DEBUG_DUMP_OUTPUT);
    // Each stored sample is its own number (channel 1: plus 1000), so the
    // input dump shows the first of the ten samples of every point.
    auto prepare = [&b] {
        b.set_count(8192);
        b.fill_level(0, [](int ch, std::int64_t n) { return 1000.0 * ch + static_cast<double>(n); });
        b.store_edges({0.10001, 0.21302, 0.33703, 0.44404, 0.55505, 0.66606, 0.77707, 0.88808, 0.99909, 1.1,
                       1.2});
        b.bind(2, 16, 16);
    };
    // What one record adds to each file.
    auto expected = [&b](int record) {
        std::vector<std::string> index, in[2], out[2];
        for (int j = 0; j < 4; ++j) {
            index.push_back(g(static_cast<double>(b.buffer().resample_index[j])) + ", " + g(b.buffer().resample_frac[j]));
            for (int c = 0; c < 2; ++c) {
                in[c].push_back(g(1000.0 * c + static_cast<double>(b.buffer().resample_index[j])));
                out[c].push_back(g(b.out[(record * 2 + c) * 4 + j]));
            }
        }
        return std::vector<std::string>{lines(index), lines(in[0]), lines(in[1]), lines(out[0]), lines(out[1])};
    };
    prepare();
    ASSERT_EQ(b.produce(0.21302), 0);
    const auto first = expected(0);
    for (int f = 0; f < 5; ++f) EXPECT_EQ(narotest::read_file(files[f]), first[f]) << files[f];
    b.parts.acq.last_trigger_time = 0.21302;  // as the machine notes a written record
    ASSERT_EQ(b.produce(0.55505), 0);
    const auto second = expected(1);
    for (int f = 0; f < 5; ++f) EXPECT_EQ(narotest::read_file(files[f]), first[f] + second[f]) << files[f];
    EXPECT_NE(first[0], second[0]);

    // The first record of a new run (no trigger yet, as after a reset) starts
    // the files afresh.
    naro::reset_data_fifo(b.parts.fifo);
    naro::reset_tach_fifo(b.parts.tach);
    b.parts.acq.last_trigger_time = -1.0;
    prepare();
    ASSERT_EQ(b.produce(0.33703), 0);
    const auto third = expected(0);
    for (int f = 0; f < 5; ++f) EXPECT_EQ(narotest::read_file(files[f]), third[f]) << files[f];
}

}  // namespace
