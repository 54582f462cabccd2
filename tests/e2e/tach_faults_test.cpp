// Field faults of the tachometer, end to end through the C interface: a
// missing or an extra pulse, a shaft beyond the arm sweep, time-step arming
// with the stream cut in different ways, and triggers at the arm point with
// any trigger limit. Every fault must leave the records that do not touch it
// exactly as they are without it, and never produce a wrong or repeated one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/naro_test.h"
#include "support/run_stream.h"

namespace {

using narotest::Record;
using narotest::same_bits;

enum class Fault { none, missing, extra };

struct FaultSetup {
    int ppr = 1;
    narotest::RunUp run{10.0, 20.0};
    int32_t arm_source = 1, arm_mode = 2;
    double arm_start = 1200, arm_delta = 300, arm_stop = 2400;
    int32_t trigger_source = 0, trigger_count = 1;
    int32_t blocks_per_call = 2;
    double seconds = 2.6;
};

struct FaultRun {
    std::vector<Record> records;
    int missing_reports = 0;
    int32_t last_state = -1;
};

// Streams the run-up with the pulse nearest fault_time removed or a glitch
// pulse added 30 % into the interval after it.
FaultRun stream(const FaultSetup &u, Fault fault, double fault_time) {
    narotest::Stream st;
    st.run = u.run;
    st.orders = {{{2.0, 1.0}, {5.5, 0.3, 0.4}}};
    st.tach_ppr = {u.ppr};
    narotest::InitArgs a;
    a.sample_rate = st.rate;
    a.block_size = st.block;
    a.pulses_per_rev = u.ppr;
    a.arm_source = u.arm_source;
    a.trigger_source = u.trigger_source;
    a.trigger_count = u.trigger_count;
    narotest::Session session(a);
    EXPECT_EQ(session.init_result(), 0);
    int32_t length = 0;
    EXPECT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
    EXPECT_EQ(NAROResample_arm_setup(session.handle(), u.arm_start, u.arm_delta, u.arm_stop, u.arm_mode), 0);

    const std::vector<double> all = u.run.edges(u.ppr, 0.0, u.seconds + 0.05);
    const size_t m = static_cast<size_t>(std::lower_bound(all.begin(), all.end(), fault_time) - all.begin());
    const double victim = st.base + all[m];
    const double glitch = st.base + all[m] + 0.3 * (all[m + 1] - all[m]);
    FaultRun out;
    while (st.now() < u.seconds) {
        narotest::Chunk chunk = st.next(u.blocks_per_call);
        // The edges of the chunk's stretch of time, taken from one list of
        // the whole run so that no pulse is lost at a chunk boundary.
        const double chunk_end = chunk.time + u.blocks_per_call * st.block / st.rate;
        std::vector<double> &e = chunk.edges[0];
        e.clear();
        for (double t : all)
            if (st.base + t >= chunk.time && st.base + t < chunk_end) e.push_back(st.base + t);
        if (fault == Fault::missing) e.erase(std::remove(e.begin(), e.end(), victim), e.end());
        if (fault == Fault::extra && glitch >= chunk.time && glitch < chunk_end) {
            e.insert(std::upper_bound(e.begin(), e.end(), glitch), glitch);
        }
        const auto res = narotest::call(session.handle(), &chunk, 64, 1, length);
        for (int32_t code : res.errors) out.missing_reports += code == NARO_E_MISSING_EDGES;
        out.records.insert(out.records.end(), res.records.begin(), res.records.end());
        out.last_state = res.state;
    }
    return out;
}

TEST(TachFaults, MissingOrExtraPulseMakesNoWrongRecord) {
    struct Case {
        const char *name;
        FaultSetup setup;
        Fault fault;
        size_t most_lost;  // records of the exact run whose edges span the fault
    };
    auto with = [](FaultSetup u, auto change) {
        change(u);
        return u;
    };
    const narotest::RunUp down{60.0, -20.0};
    const Case cases[] = {
        {"1 ppr run-up, missing, rpm both ways", FaultSetup{}, Fault::missing, 1},
        {"1 ppr run-up, extra, rpm both ways", FaultSetup{}, Fault::extra, 1},
        {"1 ppr coast-down, missing, rpm falling",
         with(FaultSetup{}, [&](FaultSetup &u) { u.run = down, u.arm_mode = 1, u.arm_stop = 3300; }), Fault::missing, 1},
        {"1 ppr coast-down, extra, rpm both ways",
         with(FaultSetup{}, [&](FaultSetup &u) { u.run = down, u.arm_stop = 3300; }), Fault::extra, 1},
        {"60 ppr run-up, missing, rpm rising",
         with(FaultSetup{}, [&](FaultSetup &u) { u.ppr = 60, u.arm_mode = 0, u.arm_delta = 100; }), Fault::missing, 1},
        {"60 ppr coast-down, extra, rpm both ways",
         with(FaultSetup{}, [&](FaultSetup &u) { u.ppr = 60, u.run = down, u.arm_stop = 3300, u.arm_delta = 100; }),
         Fault::extra, 1},
        {"1 ppr run-up, missing, immediate", with(FaultSetup{}, [&](FaultSetup &u) { u.arm_source = 0; }), Fault::missing, 7},
        {"1 ppr coast-down, extra, immediate",
         with(FaultSetup{}, [&](FaultSetup &u) { u.arm_source = 0, u.run = down; }), Fault::extra, 7},
        {"60 ppr run-up, extra, time steps",
         with(FaultSetup{}, [&](FaultSetup &u) { u.ppr = 60, u.arm_source = 2, u.arm_delta = 0.05; }), Fault::extra, 2},
        {"1 ppr coast-down, missing, time steps",
         with(FaultSetup{}, [&](FaultSetup &u) { u.arm_source = 2, u.arm_delta = 0.05, u.run = down; }), Fault::missing, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const double fault_time = 1.4385;
        const FaultRun exact = stream(c.setup, Fault::none, fault_time);
        const FaultRun faulted = stream(c.setup, c.fault, fault_time);
        ASSERT_GE(exact.records.size(), 4u);
        EXPECT_EQ(exact.missing_reports, 0);
        EXPECT_EQ(faulted.missing_reports, 1);
        // Every record of the faulted run is a record of the exact run: bit
        // for bit away from the fault; next to it an arm point or a speed may
        // come from a neighbouring triple (the one across the fault is not
        // used), which moves its time or speed by rounding only. Times move
        // forward, and only records near the fault are missing.
        size_t identical = 0;
        for (size_t r = 0; r < faulted.records.size(); ++r) {
            const Record &f = faulted.records[r];
            if (r > 0) {
                EXPECT_GT(f.time, faulted.records[r - 1].time) << r;
            }
            const auto near = std::min_element(exact.records.begin(), exact.records.end(),
                                               [&](const Record &x, const Record &y) {
                                                   return std::fabs(x.time - f.time) < std::fabs(y.time - f.time);
                                               });
            EXPECT_NEAR(f.time, near->time, 1e-6) << "record " << r << " is not in the exact run";
            EXPECT_NEAR(f.rpm, near->rpm, 1e-6 * near->rpm) << r;
            identical += same_bits(f, *near);
        }
        EXPECT_GE(identical + c.most_lost, exact.records.size());
        EXPECT_LE(faulted.records.size(), exact.records.size());
        EXPECT_GE(faulted.records.size() + c.most_lost, exact.records.size());
    }
}

TEST(TachFaults, ShaftBeyondTheSweepGivesNoArmPoint) {
    // Steady at 4800 RPM, a sweep of 1200 to 2400 RPM: no arm point, however
    // the sweep is set again after an abort.
    FaultSetup u;
    u.run = narotest::RunUp{80.0, 0.0};
    u.arm_mode = 0;
    u.seconds = 1.0;
    EXPECT_TRUE(stream(u, Fault::none, 0.5).records.empty());
    u.arm_mode = 2;
    const FaultRun both = stream(u, Fault::none, 0.5);
    EXPECT_TRUE(both.records.empty());
    EXPECT_EQ(both.last_state, NARO_STATE_WF_ARM);
    // Coming down from 4800 RPM into the sweep, both ways: one record per
    // step from the stop down, at the step's speed, times increasing.
    u.run = narotest::RunUp{80.0, -40.0};
    u.seconds = 1.9;  // the shaft would stop at 2 s
    const FaultRun coast = stream(u, Fault::none, 0.5);
    const std::vector<double> steps = {2400, 2100, 1800, 1500, 1200};
    ASSERT_EQ(coast.records.size(), steps.size());
    for (size_t r = 0; r < steps.size(); ++r) {
        EXPECT_EQ(coast.records[r].rpm, steps[r]);
        EXPECT_NEAR(coast.records[r].time - 5000.25, (80.0 - steps[r] / 60.0) / 40.0, 1e-9);
    }
}

TEST(TachFaults, NewSweepAfterAbortStartsItsOwnLadder) {
    // A run-up beyond the old sweep's last step; abort; a new sweep both ways
    // over the same speeds arms on its own steps, not below the old ones.
    narotest::Stream st;
    st.run = narotest::RunUp{10.0, 40.0};
    st.orders = {{{2.0, 1.0}}};
    narotest::InitArgs a;
    a.sample_rate = st.rate;
    a.block_size = st.block;
    a.arm_source = 1;
    a.trigger_count = 1;
    narotest::Session session(a);
    int32_t length = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
    ASSERT_EQ(NAROResample_arm_setup(session.handle(), 3000.0, 300.0, 4500.0, 0), 0);
    std::vector<Record> first, second;
    while (st.now() < 2.2) {
        const narotest::Chunk chunk = st.next(2);
        const auto res = narotest::call(session.handle(), &chunk, 8, 1, length);
        first.insert(first.end(), res.records.begin(), res.records.end());
    }
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first.back().rpm, 4500.0);
    ASSERT_EQ(NAROResample_abort(session.handle()), 0);
    ASSERT_EQ(NAROResample_arm_setup(session.handle(), 1200.0, 300.0, 2400.0, 2), 0);
    // The shaft is far beyond the new sweep now, and turns down through it.
    st.run = narotest::RunUp{st.run.rev_per_s(st.now()) + 30.0 * st.now(), -30.0};
    while (st.now() < 5.2) {  // 2400 RPM at 4.13 s, 1200 RPM at 4.8 s, standstill at 5.47 s
        const narotest::Chunk chunk = st.next(2);
        const auto res = narotest::call(session.handle(), &chunk, 8, 1, length);
        second.insert(second.end(), res.records.begin(), res.records.end());
    }
    const std::vector<double> steps = {2400, 2100, 1800, 1500, 1200};
    ASSERT_EQ(second.size(), steps.size());
    for (size_t r = 0; r < steps.size(); ++r) {
        EXPECT_EQ(second[r].rpm, steps[r]);
        EXPECT_NEAR(second[r].rpm, st.run.rpm(second[r].time - st.base), 1e-6 * steps[r]);
        if (r > 0) {
            EXPECT_GT(second[r].time, second[r - 1].time);
        }
    }
}

TEST(TachFaults, TimeStepRecordsDoNotDependOnTheCut) {
    // 600 RPM rising 240 RPM/s, one pulse per revolution, a record every
    // 0.25 s at the arm point: the same bits however the stream is cut, and
    // the speed of the record's own time.
    std::vector<Record> reference;
    for (int32_t blocks : {1, 8, 64}) {
        SCOPED_TRACE(blocks);
        FaultSetup u;
        u.run = narotest::RunUp{10.0, 4.0};
        u.arm_source = 2;
        u.arm_delta = 0.25;
        u.blocks_per_call = blocks;
        u.seconds = 3.0;
        const FaultRun run = stream(u, Fault::none, 1.0);
        ASSERT_GE(run.records.size(), 8u);
        for (size_t r = 0; r < run.records.size(); ++r) {
            const double t = run.records[r].time - 5000.25;
            EXPECT_NEAR(t, 0.25 * (r + 1), 1e-9);
            EXPECT_NEAR(run.records[r].rpm, u.run.rpm(t), 1e-3 * u.run.rpm(t)) << r;
        }
        if (blocks == 1) {
            reference = run.records;
            continue;
        }
        const size_t n = std::min(reference.size(), run.records.size());
        for (size_t r = 0; r < n; ++r) EXPECT_TRUE(same_bits(run.records[r], reference[r])) << r;
    }
}

TEST(TachFaults, TriggerAtTheArmPointOncePerArmPoint) {
    // Any trigger limit gives the records of limit 1: one per ladder step.
    std::vector<Record> reference;
    for (int32_t count : {1, 0, 5}) {
        SCOPED_TRACE(count);
        FaultSetup u;
        u.trigger_count = count;
        const FaultRun run = stream(u, Fault::none, 1.0);
        if (count == 1) {
            reference = run.records;
            ASSERT_EQ(reference.size(), 5u);
            continue;
        }
        ASSERT_EQ(run.records.size(), reference.size());
        for (size_t r = 0; r < reference.size(); ++r) EXPECT_TRUE(same_bits(run.records[r], reference[r])) << r;
    }
}

}  // namespace

namespace oddplace {

// One missing or extra pulse, on the speed channel or on a phase channel of
// one pulse per revolution, and the records it may cost: exactly the records
// of the clean run whose own span holds an odd edge (the glitch, or the two
// edges around the missing pulse). The span is the edges the points lie
// between in edge mode, and the record's window (its pulses plus three edges,
// from the edge at or before the trigger) in order mode.
enum class Tach { supplied, analog, phase };

struct OddCase {
    int ppr;
    bool order;
    int32_t arm_source, trigger_source;
    Tach tach;
};

struct OddRun {
    std::vector<Record> records;
    int odd_reports = 0;
    int internal_errors = 0;
    bool went_idle = false;
    std::vector<double> speed_edges, phase_edges;  // as streamed (relative times)
};

constexpr double kRate = 12800.0;
constexpr int32_t kBlock = 64;

// How a run is handed over: samples per block (fixed when the session is
// opened) and blocks per process call.
struct Cut {
    int32_t block = kBlock;
    int32_t blocks_per_call = 1;
};
constexpr double kBase = 700.5;
constexpr double kSeconds = 1.6;
const narotest::RunUp kRun{12.0, 18.0};

OddRun run_odd(const OddCase &c, Fault fault, double fraction, Cut cut) {
    const int32_t block = cut.block, blocks_per_call = cut.blocks_per_call;
    const bool analog = c.tach == Tach::analog;
    const int channels = analog ? 2 : 1;
    narotest::InitArgs a;
    a.num_channels = channels;
    a.num_tach_channels = analog ? 0 : (c.tach == Tach::phase ? 2 : 1);
    a.freq_ref_channel = analog ? 1 : 0;
    a.phase_ref_channel = c.tach == Tach::phase ? 1 : -1;
    a.sample_rate = kRate;
    a.block_size = block;
    a.pulses_per_rev = c.ppr;
    a.arm_source = c.arm_source;
    a.trigger_source = c.trigger_source;
    a.trigger_count = 1;
    a.trigger_spacing = 1e-6;
    narotest::Session session(a);
    EXPECT_EQ(session.init_result(), 0);
    int32_t length = 0;
    EXPECT_EQ(NAROResample_order_setup(session.handle(), 1.0, c.order ? 8.0 : 0.0, &length), 0);
    if (c.arm_source == 2) {
        EXPECT_EQ(NAROResample_arm_setup(session.handle(), 0.0, 0.043, 10.0, 0), 0);
    }
    if (analog) {
        EXPECT_EQ(NAROResample_analog_trigger_setup(session.handle(), 0.0, 0.05, 0), 0);
    }

    OddRun out;
    out.speed_edges = kRun.edges(c.ppr, 0.0, kSeconds + 0.1);
    out.phase_edges = kRun.edges(1, 0.0, kSeconds + 0.1);
    std::vector<double> &faulted = c.tach == Tach::phase ? out.phase_edges : out.speed_edges;
    const size_t m = static_cast<size_t>(std::lower_bound(faulted.begin(), faulted.end(), 0.9) - faulted.begin());
    const double glitch = faulted[m] + fraction * (faulted[m + 1] - faulted[m]);
    if (fault == Fault::missing) faulted.erase(faulted.begin() + static_cast<long>(m));
    if (fault == Fault::extra) faulted.insert(faulted.begin() + static_cast<long>(m) + 1, glitch);
    const long glitch_sample = static_cast<long>(std::ceil(glitch * kRate));

    long next = 0;
    const long total = static_cast<long>(kSeconds * kRate);
    while (next < total) {
        narotest::Chunk chunk;
        chunk.blocks = blocks_per_call;
        chunk.time = kBase + next / kRate;
        chunk.data = narotest::make_blocks(channels, block, blocks_per_call, next, kRate, [&](int32_t ch, double t) {
            if (ch == 0) return narotest::order_signal(kRun, {{2.0, 1.0}, {5.5, 0.3, 0.4}}, t);
            // The analog tachometer: ppr rising zero crossings per revolution;
            // the extra pulse is a noise spike (down, then up for two samples).
            const long n = std::lround(t * kRate);
            if (fault == Fault::extra && n == glitch_sample - 1) return -0.5;
            if (fault == Fault::extra && (n == glitch_sample || n == glitch_sample + 1)) return 1.0;
            return std::sin(2.0 * narotest::kPi * c.ppr * kRun.revolutions(t));
        });
        const double t0 = next / kRate;
        next += static_cast<long>(blocks_per_call) * block;
        const double t1 = next / kRate;
        if (!analog) {
            auto pick = [&](const std::vector<double> &all) {
                std::vector<double> e;
                for (double t : all)
                    if (t >= t0 && t < t1) e.push_back(kBase + t);
                return e;
            };
            chunk.edges.push_back(pick(out.speed_edges));
            if (c.tach == Tach::phase) chunk.edges.push_back(pick(out.phase_edges));
        }
        const auto res =
            narotest::call(session.handle(), &chunk, 16 + 8 * (blocks_per_call * block / kBlock), channels, length);
        for (int32_t code : res.errors) {
            out.odd_reports += code == NARO_E_MISSING_EDGES;
            out.internal_errors += code == NARO_E_INTERNAL;
        }
        // Idle before the run has begun (too few edges yet) is no return to it.
        out.went_idle = out.went_idle || (!out.records.empty() && res.state == NARO_STATE_IDLE);
        // Records of the stretch every cut has streamed in full.
        for (const Record &r : res.records)
            if (r.time - kBase < kSeconds - 0.25) out.records.push_back(r);
    }
    return out;
}

// What an odd place does to a record of the clean run.
enum class Span { clear, holds };

// Whether the record's span in the faulted edges holds an odd edge. In order
// mode a glitch as the window's newest edge is found wherever it lies in the
// interval (late in it, the short interval it ends holds the record until
// later edges tell); an edge before a missing pulse ends an interval of the
// usual length, the record is made at once and is that of the clean run.
Span span_of(const OddCase &c, const OddRun &faulted, Fault fault, const Record &rec) {
    const std::vector<double> &e = c.tach == Tach::phase ? faulted.phase_edges : faulted.speed_edges;
    const std::vector<double> all = kRun.edges(c.tach == Tach::phase ? 1 : c.ppr, 0.0, kSeconds + 0.1);
    std::vector<double> odd;
    for (double t : e)
        if (!std::binary_search(all.begin(), all.end(), t)) odd.push_back(t);  // the glitch
    if (fault == Fault::missing)
        for (size_t k = 1; k + 1 < all.size(); ++k)
            if (!std::binary_search(e.begin(), e.end(), all[k])) {
                odd.push_back(all[k - 1]);
                odd.push_back(all[k + 1]);
            }
    const double t = rec.time - kBase;
    // Analog edges lie within a sample or two of the analytic ones.
    const double tol = c.tach == Tach::analog ? 2.0 / kRate : 1e-7;
    if (c.tach == Tach::phase) {
        // A record triggered on the missing pulse cannot be made at all.
        if (std::none_of(e.begin(), e.end(), [&](double x) { return std::fabs(x - t) < 1e-7; })) return Span::holds;
        for (double o : odd)
            if (std::fabs(o - t) < tol) return Span::holds;
        return Span::clear;
    }
    // The located edge: at or before the trigger (order mode), the nearest (edge mode).
    size_t L = static_cast<size_t>(std::upper_bound(e.begin(), e.end(), t + tol) - e.begin());
    L = L > 0 ? L - 1 : 0;
    if (!c.order && L + 1 < e.size() && (e[L + 1] - t) <= (t - e[L])) L += 1;
    const size_t n = c.order ? static_cast<size_t>(c.ppr) + 3 : static_cast<size_t>(c.ppr);
    const size_t last = std::min(L + n - 1, e.size() - 1);
    for (double o : odd) {
        if (o < e[L] - tol || o > e[last] + tol) continue;
        if (c.order && fault == Fault::missing && std::fabs(o - e[last]) < tol) continue;
        return Span::holds;
    }
    return Span::clear;
}

}  // namespace oddplace

using oddplace::kBase;

TEST(TachFaults, OddPlaceCostsExactlyTheRecordsWhoseSpanHoldsIt) {
    using namespace oddplace;
    const OddCase cases[] = {
        {1, true, 0, 0, Tach::supplied},  {8, true, 0, 0, Tach::supplied},  {60, true, 0, 0, Tach::supplied},
        {1, false, 0, 1, Tach::supplied}, {8, false, 0, 1, Tach::supplied}, {60, false, 2, 0, Tach::supplied},
        {8, true, 2, 0, Tach::supplied},  {8, true, 0, 1, Tach::supplied},  {1, true, 0, 0, Tach::analog},
        {8, false, 0, 1, Tach::analog},   {8, true, 0, 1, Tach::phase},     {60, false, 0, 1, Tach::phase},
        {1, true, 0, 1, Tach::supplied},
    };
    for (const OddCase &c : cases) {
        for (Fault fault : {Fault::missing, Fault::extra}) {
            if (c.tach == Tach::analog && fault == Fault::missing) continue;  // a spike adds, it cannot take away
            // 0.97: the latest glitch an order-mode record is held for (the
            // short interval it ends lies within 2 % of the trend beyond it).
            for (double fraction : {0.05, 0.3, 0.5, 0.95, 0.97}) {
                if (fault == Fault::missing && fraction != 0.5) continue;  // the fraction places a glitch only
                if (fraction == 0.97 && (!c.order || c.tach == Tach::phase)) continue;
                SCOPED_TRACE(testing::Message() << c.ppr << " ppr, " << (c.order ? "order" : "edge") << ", arm "
                                                << c.arm_source << ", trigger " << c.trigger_source << ", tach "
                                                << static_cast<int>(c.tach) << ", "
                                                << (fault == Fault::missing ? "missing" : "extra") << " at "
                                                << fraction);
                const OddRun clean = run_odd(c, Fault::none, fraction, Cut{kBlock, 7});
                ASSERT_GE(clean.records.size(), 4u);
                EXPECT_EQ(clean.odd_reports, 0);
                std::vector<Record> expected;
                const OddRun probe = run_odd(c, fault, fraction, Cut{kBlock, 64});
                for (const Record &r : clean.records)
                    if (span_of(c, probe, fault, r) == Span::clear) expected.push_back(r);
                EXPECT_LE(expected.size(), clean.records.size());
                // The stream cut into calls of 64, 448 and 4096 samples; in edge
                // mode, which takes blocks of any size, a few representative
                // rows also one sample and seven samples per call (sessions of
                // blocks of 1 and 7). Order mode takes blocks of a multiple of
                // 64 samples only: its finest cut is one block of 64.
                std::vector<Cut> cuts = {{kBlock, 1}, {kBlock, 7}, {kBlock, 64}};
                const bool fine = !c.order && c.ppr == 8 && (fraction == 0.3 || fault == Fault::missing);
                if (fine) cuts.insert(cuts.end(), {{1, 1}, {7, 1}});
                std::vector<Record> first;
                for (const Cut &cut : cuts) {
                    SCOPED_TRACE(testing::Message() << cut.blocks_per_call << " blocks of " << cut.block);
                    const OddRun f = cut.blocks_per_call == 64 ? probe : run_odd(c, fault, fraction, cut);
                    EXPECT_EQ(f.odd_reports, 1);
                    EXPECT_EQ(f.internal_errors, 0);
                    EXPECT_FALSE(f.went_idle);
                    ASSERT_EQ(f.records.size(), expected.size());
                    for (size_t r = 0; r < expected.size(); ++r) {
                        // The speed label of a record next to the place comes
                        // from the nearest triple without an odd edge.
                        Record x = f.records[r];
                        EXPECT_EQ(x.time, expected[r].time) << r;
                        EXPECT_NEAR(x.rpm, expected[r].rpm, 2e-3 * expected[r].rpm) << r;
                        x.rpm = expected[r].rpm;
                        Record y = expected[r];
                        // The analog tachometer's own channel carries the spike.
                        if (c.tach == Tach::analog) x.values.resize(1), y.values.resize(1);
                        EXPECT_TRUE(same_bits(x, y)) << r << " at " << expected[r].time - kBase;
                    }
                    if (&cut == &cuts.front()) first = f.records;
                    else
                        for (size_t r = 0; r < first.size() && r < f.records.size(); ++r)
                            EXPECT_TRUE(same_bits(f.records[r], first[r])) << "cut " << r;
                }
            }
        }
    }
}

namespace shaft {

// A shaft whose angle (revolutions) is revs(t), streamed at 12800 Hz in calls
// of 8 blocks of 64 samples: one data channel (and, for an analog session, the
// tachometer channel), the pulses from the angle. skip_from/skip_seconds
// leave a gap in the data (the analog tachometer sees nothing there);
// every_edge triggers a record at every pulse instead of at the arm point.
struct ShaftRun {
    std::vector<Record> records;
    std::vector<int32_t> codes;
    int32_t last_state = -1;
    std::vector<double> pulses;  // relative times
};

template <typename Revs>
ShaftRun stream_shaft(Revs revs, double seconds, int ppr, bool order, bool analog, double skip_from = -1.0,
                      double skip_seconds = 0.0, bool every_edge = false) {
    constexpr double kShaftRate = 12800.0;
    constexpr int32_t kShaftBlock = 64, kCall = 8;
    const int channels = analog ? 2 : 1;
    narotest::InitArgs a;
    a.num_channels = channels;
    a.num_tach_channels = analog ? 0 : 1;
    a.freq_ref_channel = analog ? 1 : 0;
    a.sample_rate = kShaftRate;
    a.block_size = kShaftBlock;
    a.pulses_per_rev = ppr;
    a.trigger_count = 1;
    if (every_edge) {
        a.trigger_source = 1;
        a.trigger_spacing = 1e-6;
    }
    narotest::Session session(a);
    EXPECT_EQ(session.init_result(), 0);
    int32_t length = 0;
    EXPECT_EQ(NAROResample_order_setup(session.handle(), 1.0, order ? 8.0 : 0.0, &length), 0);
    if (analog) {
        EXPECT_EQ(NAROResample_analog_trigger_setup(session.handle(), 0.0, 0.05, 0), 0);
    }
    // Pulse times from the angle, by bisection on each whole pulse.
    std::vector<double> pulses;
    for (long k = 0;; ++k) {
        const double target = static_cast<double>(k) / ppr;
        if (revs(seconds + 0.1) < target) break;
        double lo = 0.0, hi = seconds + 0.1;
        for (int i = 0; i < 100; ++i) {
            const double mid = 0.5 * (lo + hi);
            (revs(mid) < target ? lo : hi) = mid;
        }
        pulses.push_back(hi);
    }
    ShaftRun out;
    out.pulses = pulses;
    long next = 0;
    const long total = static_cast<long>(seconds * kShaftRate);
    while (next < total) {
        double t0 = next / kShaftRate;
        if (skip_from >= 0.0 && t0 >= skip_from && t0 < skip_from + skip_seconds) {
            next += kCall * kShaftBlock;
            continue;
        }
        narotest::Chunk chunk;
        chunk.blocks = kCall;
        chunk.time = kBase + t0;
        chunk.data = narotest::make_blocks(channels, kShaftBlock, kCall, next, kShaftRate, [&](int32_t ch, double t) {
            return ch == 0 ? std::sin(2.0 * narotest::kPi * 3.0 * revs(t)) : std::sin(2.0 * narotest::kPi * ppr * revs(t));
        });
        next += kCall * kShaftBlock;
        const double t1 = next / kShaftRate;
        if (!analog) {
            chunk.edges.emplace_back();
            for (double p : pulses)
                if (p >= t0 && p < t1) chunk.edges[0].push_back(kBase + p);
        }
        const auto res = narotest::call(session.handle(), &chunk, 64, channels, length);
        out.codes.insert(out.codes.end(), res.errors.begin(), res.errors.end());
        out.records.insert(out.records.end(), res.records.begin(), res.records.end());
        out.last_state = res.state;
    }
    return out;
}

int count_of(const ShaftRun &r, int32_t code) { return static_cast<int>(std::count(r.codes.begin(), r.codes.end(), code)); }

}  // namespace shaft

TEST(TachFaults, StopAndRestartIsNoOddPlace) {
    // Down from 20 rev/s at 10 rev/s^2 to standstill at 2 s, a rest, then up
    // again at the same rate; at 1 and 8 pulses per revolution, order and
    // edge mode, supplied and analog pulses.
    for (double rest : {0.0, 0.4}) {
        const auto revs = [rest](double t) {
            if (t < 2.0) return 20.0 * t - 5.0 * t * t;
            if (t < 2.0 + rest) return 20.0;
            const double u = t - 2.0 - rest;
            return 20.0 + 5.0 * u * u;
        };
        for (int ppr : {1, 8}) {
            for (bool order : {true, false}) {
                for (bool analog : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "rest " << rest << ", " << ppr << " ppr, "
                                                    << (order ? "order" : "edge") << (analog ? ", analog" : ""));
                    const shaft::ShaftRun run = shaft::stream_shaft(revs, 4.0 + rest, ppr, order, analog);
                    EXPECT_EQ(shaft::count_of(run, NARO_E_MISSING_EDGES), 0);
                    EXPECT_EQ(shaft::count_of(run, NARO_E_INTERNAL), 0);
                    // Records before the stop and after the restart.
                    const auto before = std::count_if(run.records.begin(), run.records.end(),
                                                      [](const Record &r) { return r.time - kBase < 1.5; });
                    const auto after = std::count_if(run.records.begin(), run.records.end(),
                                                     [rest](const Record &r) { return r.time - kBase > 2.5 + rest; });
                    EXPECT_GT(before, 3);
                    EXPECT_GT(after, 3);
                }
            }
        }
    }
}

TEST(TachFaults, DataGapInAnAnalogSessionIsReportedOnce) {
    // 40 rev/s at 1 and 8 pulses per revolution; 0.2 s of samples never
    // arrive: -1023 alone, and records go on after the gap.
    const auto revs = [](double t) { return 40.0 * t; };
    for (int ppr : {1, 8}) {
        for (bool order : {true, false}) {
            SCOPED_TRACE(testing::Message() << ppr << " ppr, " << (order ? "order" : "edge"));
            const shaft::ShaftRun run = shaft::stream_shaft(revs, 2.0, ppr, order, true, 0.8, 0.2);
            EXPECT_EQ(shaft::count_of(run, NARO_E_DATA_NOT_CONTINUOUS), 1);
            EXPECT_EQ(shaft::count_of(run, NARO_E_MISSING_EDGES), 0);
            EXPECT_EQ(shaft::count_of(run, NARO_E_ADC_FIFO_OVERFLOW), 0);
            EXPECT_EQ(shaft::count_of(run, NARO_E_INTERNAL), 0);
            EXPECT_GT(std::count_if(run.records.begin(), run.records.end(),
                                    [](const Record &r) { return r.time - kBase > 1.2; }),
                      3);
        }
    }
}

TEST(TachFaults, SlowestShaftIsTheDocumentedOne) {
    // RPM_min = 60 (round(ppr / resolution) + 2) rate / (ppr (S - block - 320)),
    // S = 32768 (order mode) or 65536 (edge mode): at 2 % above it every
    // record is made; at 10 % below it none is, each dropped with -1004.
    constexpr double kRateHz = 12800.0;
    for (bool order : {true, false}) {
        for (int ppr : {1, 4}) {
            const double S = order ? 32768.0 : 65536.0;
            const double limit = 60.0 * (ppr + 2) * kRateHz / (ppr * (S - 64.0 - 320.0));
            for (double factor : {1.02, 0.9}) {
                SCOPED_TRACE(testing::Message() << (order ? "order" : "edge") << ", " << ppr << " ppr, " << factor
                                                << " x " << limit << " RPM");
                const double rev_s = factor * limit / 60.0;
                const double seconds = 4.0 * (ppr + 2) / ppr / rev_s + 1.0;
                const shaft::ShaftRun run =
                    shaft::stream_shaft([rev_s](double t) { return rev_s * t; }, seconds, ppr, order, false);
                EXPECT_EQ(shaft::count_of(run, NARO_E_ADC_FIFO_OVERFLOW), 0);
                EXPECT_EQ(shaft::count_of(run, NARO_E_MISSING_EDGES), 0);
                if (factor > 1.0) {
                    EXPECT_EQ(shaft::count_of(run, NARO_E_RPM_TOO_LOW), 0);
                    EXPECT_GE(run.records.size(), 2u);
                } else {
                    EXPECT_GE(shaft::count_of(run, NARO_E_RPM_TOO_LOW), 2);
                    EXPECT_TRUE(run.records.empty());
                }
            }
        }
    }
}

namespace jitter {

// Whether the order-mode window of the record triggered at t (relative; the
// edge at or before it and ppr + 2 more, resolution 1) ends in an interval
// more than 2 % short of I[n-1]^2 / I[n-2]: the records held for a later edge.
bool window_ends_short(const std::vector<double> &edges, double t, int ppr) {
    const size_t located =
        static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), t + 1e-9) - edges.begin()) - 1;
    const size_t n = located + static_cast<size_t>(ppr) + 2;
    if (n >= edges.size() || n < 3) {
        ADD_FAILURE() << "no window at " << t;
        return false;
    }
    const double i0 = edges[n - 2] - edges[n - 3], i1 = edges[n - 1] - edges[n - 2], i2 = edges[n] - edges[n - 1];
    return i2 < 0.98 * (i1 * i1 / i0);
}

// A run-up whose pulses carry jitter, streamed in order mode with a trigger on
// every edge: many newest intervals fall short of the trend before them and
// hold their record for an edge or two; none is odd, so the records, in
// order, are exactly those made before records were ever held.
struct JitterRun {
    std::vector<narotest::Record> records;
    int odd_reports = 0, internal_errors = 0;
    // Records whose window's newest interval falls more than 2 % short of
    // I[n-1]^2 / I[n-2]: the ones held for a later edge.
    int held = 0;
};

// Edge times of kRun at ppr pulses per revolution, each moved by a normal
// deviate of sigma times its pulse interval (a fixed generator, so that the
// run is the same on every platform).
std::vector<double> jittered_edges(int ppr, double sigma, unsigned seed) {
    const std::vector<double> exact = oddplace::kRun.edges(ppr, 0.0, oddplace::kSeconds + 0.1);
    std::mt19937 g(seed);
    auto uniform = [&] { return (static_cast<double>(g()) + 0.5) / 4294967296.0; };
    std::vector<double> out;
    for (size_t k = 1; k + 1 < exact.size(); ++k) {
        const double normal = std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * narotest::kPi * uniform());
        out.push_back(exact[k] + sigma * (exact[k + 1] - exact[k]) * normal);
    }
    return out;
}

JitterRun run_jittery(int ppr, int32_t blocks_per_call, const std::vector<double> &edges) {
    using oddplace::kBase;
    using oddplace::kRate;
    narotest::InitArgs a;
    a.num_channels = 1;
    a.sample_rate = kRate;
    a.block_size = oddplace::kBlock;
    a.pulses_per_rev = ppr;
    a.arm_source = 0;
    a.trigger_source = 1;
    a.trigger_count = 1;
    a.trigger_spacing = 1e-6;
    narotest::Session session(a);
    EXPECT_EQ(session.init_result(), 0);
    int32_t length = 0;
    EXPECT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
    JitterRun out;
    long next = 0;
    const long total = static_cast<long>(oddplace::kSeconds * kRate);
    while (next < total) {
        narotest::Chunk chunk;
        chunk.blocks = blocks_per_call;
        chunk.time = kBase + next / kRate;
        chunk.data = narotest::make_blocks(1, oddplace::kBlock, blocks_per_call, next, kRate, [&](int32_t, double t) {
            return narotest::order_signal(oddplace::kRun, {{2.0, 1.0}, {5.5, 0.3, 0.4}}, t);
        });
        const double t0 = next / kRate;
        next += static_cast<long>(blocks_per_call) * oddplace::kBlock;
        const double t1 = next / kRate;
        chunk.edges.emplace_back();
        for (double t : edges)
            if (t >= t0 && t < t1) chunk.edges[0].push_back(kBase + t);
        const auto res = narotest::call(session.handle(), &chunk, 64, 1, length);
        for (int32_t code : res.errors) {
            out.odd_reports += code == NARO_E_MISSING_EDGES;
            out.internal_errors += code == NARO_E_INTERNAL;
        }
        for (const narotest::Record &r : res.records) {
            const double t = r.time - kBase;
            if (t >= oddplace::kSeconds - 0.25) continue;
            out.records.push_back(r);
            out.held += window_ends_short(edges, t, ppr);
        }
    }
    return out;
}

std::uint64_t fingerprint(const std::vector<narotest::Record> &records) {
    std::uint64_t h = 14695981039346656037ull;
    auto add = [&h](const double *p, size_t n) {
        const auto *b = reinterpret_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n * sizeof(double); ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    for (const narotest::Record &r : records) {
        add(&r.time, 1);
        add(&r.rpm, 1);
        add(r.point_times.data(), r.point_times.size());
        for (const auto &v : r.values) add(v.data(), v.size());
    }
    return h;
}

}  // namespace jitter

TEST(TachFaults, JitteryRunKeepsItsRecordsAndOnlyDelaysSome) {
    // Pulse jitter of sigma 2 % of an interval at 1 and 8 pulses per
    // revolution: no odd place, and the records (fingerprinted before records
    // were held) come out identical however the stream is cut.
    struct Case {
        int ppr;
        size_t records;
        std::uint64_t hash;
    };
    const Case cases[] = {{1, 30, 0x33ffd812b2aaa656ull}, {8, 258, 0x2bbe46711721931cull}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ppr << " ppr");
        const std::vector<double> edges = jitter::jittered_edges(c.ppr, 0.02, 22u + static_cast<unsigned>(c.ppr));
        const jitter::JitterRun one = jitter::run_jittery(c.ppr, 1, edges);
        const jitter::JitterRun seven = jitter::run_jittery(c.ppr, 7, edges);
        for (const jitter::JitterRun *run : {&one, &seven}) {
            EXPECT_EQ(run->odd_reports, 0);
            EXPECT_EQ(run->internal_errors, 0);
            EXPECT_EQ(run->records.size(), c.records);
            EXPECT_EQ(jitter::fingerprint(run->records), c.hash)
                << std::hex << "0x" << jitter::fingerprint(run->records) << "ull";
            // The jitter does hold records: the test covers them.
            EXPECT_GE(run->held, 3) << run->records.size() << " records";
        }
    }
}

TEST(TachFaults, HeldRecordNeedsOneMorePulseOfSamples) {
    // A shaft whose speed wobbles by 4 % over every three pulses: many
    // windows end in an interval short of the trend, and their records wait
    // for the edge after it. Above the slowest speed with one more pulse
    // interval, RPM_min = 60 (round(ppr / resolution) + 3) rate / (ppr (S -
    // block - 320)), every record is made, held ones too; above the plain
    // limit but below that one the held records are dropped with -1004 (once
    // each) and the others are made.
    constexpr double kRateHz = 12800.0, S = 32768.0;
    for (int ppr : {1, 4}) {
        for (int extra : {3, 2}) {
            SCOPED_TRACE(testing::Message() << ppr << " ppr, window + " << extra);
            const double rev_s = 1.02 * (ppr + extra) * kRateHz / (ppr * (S - 64.0 - 320.0));
            const auto revs = [rev_s, ppr](double t) {
                const double pulses = ppr * rev_s * t;
                return (pulses + 0.02 * std::sin(2.0 * narotest::kPi * pulses / 3.0)) / ppr;
            };
            const double seconds = 6.0 * (ppr + 3) / ppr / rev_s;
            const shaft::ShaftRun run = shaft::stream_shaft(revs, seconds, ppr, true, false);
            EXPECT_EQ(shaft::count_of(run, NARO_E_MISSING_EDGES), 0);
            EXPECT_EQ(shaft::count_of(run, NARO_E_ADC_FIFO_OVERFLOW), 0);
            ASSERT_GE(run.records.size(), 1u);
            int held = 0;
            for (const Record &r : run.records) held += jitter::window_ends_short(run.pulses, r.time - kBase, ppr);
            if (extra == 3) {
                EXPECT_EQ(shaft::count_of(run, NARO_E_RPM_TOO_LOW), 0);
                EXPECT_GE(held, 1) << run.records.size() << " records";
            } else {
                EXPECT_GE(shaft::count_of(run, NARO_E_RPM_TOO_LOW), 1);
                EXPECT_EQ(held, 0);
            }
        }
    }
}

TEST(TachFaults, RecordHeldForSeveralEdgesNearTheLimitGetsRpmTooLow) {
    // A shaft turning steadily (pulse interval T) slows sharply for a few
    // pulses and recovers: intervals T, 1.2 T, 1.3 T, 2 T, 2.9 T, 2 T, 1.4 T,
    // 1.1 T, T. The window ending in the 1.3 T interval falls short of its
    // trend and is held; the pair after it disagrees (a slowing shaft, no
    // odd place), so it waits three edges more, to the end of the 2.9 T
    // interval. The record ending in the 2 T interval waits for the same pair,
    // and the records after it wait behind the held one. Where its samples up
    // to that edge still fit, the held record is made; where only the plain
    // window fits, it is dropped with -1004 (once) and never with -1005;
    // slower still, records queued behind it lose their samples to the same
    // wait and each is dropped with -1004 once. Every other record around
    // the place is made.
    struct Case {
        const char *name;
        int ppr;
        double interval;  // T, seconds
        size_t lost;      // records dropped, from the held one on
    };
    const Case cases[] = {
        {"1 ppr, room for the wait", 1, 0.20, 0},
        {"1 ppr, held record too slow", 1, 0.28, 1},
        {"1 ppr, the record behind it too", 1, 0.30, 2},
        {"4 ppr, room for the wait", 4, 0.15, 0},
        {"4 ppr, held record too slow", 4, 0.20, 1},
        {"4 ppr, six records behind it too", 4, 0.27, 7},
    };
    const double pattern[] = {1.2, 1.3, 2.0, 2.9, 2.0, 1.4, 1.1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int window = c.ppr + 3;  // edges of an order-mode window, resolution 1
        const size_t place = 8 + 3 * static_cast<size_t>(c.ppr);  // the first interval of the pattern
        std::vector<double> edges = {0.0};
        for (size_t k = 1; k < place + 7 + 6 * static_cast<size_t>(window); ++k)
            edges.push_back(edges.back() + c.interval * (k >= place && k < place + 7 ? pattern[k - place] : 1.0));
        // The angle through those pulses, straight between them.
        const auto revs = [&edges, &c](double t) {
            const size_t k = std::min(static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), t) - edges.begin()),
                                      edges.size() - 1);
            const double from = edges[k - 1], to = edges[k];
            return (static_cast<double>(k - 1) + (t - from) / (to - from)) / c.ppr;
        };
        const double seconds = edges[edges.size() - 2 * static_cast<size_t>(window)];
        const shaft::ShaftRun run = shaft::stream_shaft(revs, seconds, c.ppr, true, false, -1.0, 0.0, true);
        EXPECT_EQ(shaft::count_of(run, NARO_E_ADC_FIFO_OVERFLOW), 0);
        EXPECT_EQ(shaft::count_of(run, NARO_E_MISSING_EDGES), 0);
        EXPECT_EQ(shaft::count_of(run, NARO_E_INTERNAL), 0);
        EXPECT_EQ(shaft::count_of(run, NARO_E_RPM_TOO_LOW), static_cast<int>(c.lost));
        // The held record is the one whose window's newest edge ends the
        // 1.3 T interval; the records of the edges around it are all made.
        const size_t held_first = place + 1 - static_cast<size_t>(window - 1);
        for (size_t k = held_first - 3; k <= place + 7; ++k) {
            const bool made = std::any_of(run.records.begin(), run.records.end(), [&](const Record &r) {
                return std::fabs(r.time - kBase - run.pulses[k]) < 1e-6;
            });
            EXPECT_EQ(made, k < held_first || k >= held_first + c.lost) << "record at edge " << k;
        }
    }
}
