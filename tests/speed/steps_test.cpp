// The estimator step by step (spectra, ridge, refinement, smoothing, lost
// frames), its order and range checks on a run-up whose dominant order is
// not the first, dropouts in the vibration, anchors, and pulse counts that
// cost no memory. White-box where a step is tested, the C interface where
// the behaviour is the caller's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/guard.h"
#include "naro_speed.h"
#include "speed/estimator.h"
#include "speed/speed_signals.h"

// Allocations of this program, counted (the pulse count must make none).
static std::atomic<long> g_allocations{0};
void *operator new(std::size_t n) {
    ++g_allocations;
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using speedtest::Machine;
using speedtest::plate;

narospeed::Plan plan_for(double rate, double lo, double hi, std::vector<double> orders) {
    NAROSpeed_settings s;
    NAROSpeed_default_settings(&s);
    s.sample_rate = rate;
    s.rpm_low = lo;
    s.rpm_high = hi;
    s.num_orders = static_cast<int32_t>(orders.size());
    for (size_t k = 0; k < orders.size(); ++k) s.orders[k] = orders[k];
    narospeed::Plan p;
    EXPECT_EQ(narospeed::make_plan(s, p), 0);
    return p;
}

// Step 1: a tone peaks at its bin in every frame; two channels add in power;
// a frame whose window touches a NaN is broken (row 0), its neighbours not.
TEST(SpeedSteps, SpectraPeakAtTheToneAndMarkBrokenFrames) {
    const narospeed::Plan p = plan_for(4096.0, 600.0, 3000.0, {1.0});
    const int64_t n = 4 * 4096;
    std::vector<double> x(2 * static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        x[static_cast<size_t>(i)] = std::sin(2.0 * speedtest::kPi * 30.0 * static_cast<double>(i) / 4096.0);
        x[static_cast<size_t>(n + i)] = 2.0 * x[static_cast<size_t>(i)];
    }
    const narospeed::Spectra one = narospeed::spectra(p, x.data(), n, {0});
    const narospeed::Spectra both = narospeed::spectra(p, x.data(), n, {0, 1});
    ASSERT_GT(one.frames, 3);
    EXPECT_GE(one.bins, one.core_bins);
    const int64_t expect = std::llround(30.0 / p.bin_hz());
    for (int64_t j = 0; j < one.frames; ++j) {
        int64_t top = 0;
        for (int64_t b = 1; b < one.bins; ++b)
            if (one.at(j, b) > one.at(j, top)) top = b;
        EXPECT_EQ(top, expect) << j;
        EXPECT_NEAR(both.at(j, top), std::sqrt(5.0) * one.at(j, top), 1e-9 * both.at(j, top));
    }
    x[static_cast<size_t>(2 * 4096)] = NAN;  // t = 2 s
    const narospeed::Spectra gap = narospeed::spectra(p, x.data(), n, {0});
    const std::vector<double> t = narospeed::frame_times(p, gap.frames);
    const double half = 0.5 * static_cast<double>(p.frame_samples) / p.sample_rate;
    for (int64_t j = 0; j < gap.frames; ++j) {
        const bool touches = std::fabs(t[static_cast<size_t>(j)] - 2.0) < half;
        EXPECT_EQ(gap.broken[static_cast<size_t>(j)] != 0, touches) << j;
        if (touches) EXPECT_EQ(gap.at(j, expect), 0.0);
        else EXPECT_EQ(gap.at(j, expect), one.at(j, expect));
    }
}

// Steps 2 and 3: on a run-up, the ridge lies within two grid steps of the
// truth in every frame after the first second, and the refined observation
// of the named order within 0.3 % with full quality, except where the fixed
// 110 Hz line crosses it (order 2 at 3300 RPM): a peak made mostly of a line
// that stands still is no observation of the order.
TEST(SpeedSteps, RidgeAndRefinementFollowARunUp) {
    Machine m;
    m.resonance_amp = 0.5;
    const std::vector<double> x = m.signal();
    const narospeed::Plan p = plan_for(m.rate, 300.0, 7000.0, {2.0});
    const narospeed::Spectra sp = narospeed::spectra(p, x.data(), m.samples(), {0});
    const narospeed::Ridge r = narospeed::find_ridge(p, sp);
    const std::vector<narospeed::Observation> obs = narospeed::refine(p, sp, r);
    const std::vector<double> t = narospeed::frame_times(p, sp.frames);
    size_t seen = 0;
    for (size_t j = 0; j < t.size(); ++j) {
        if (t[j] < 1.0) continue;
        ++seen;
        EXPECT_NEAR(r.rpm(j), m.rpm(t[j]), 2.0 * r.step_rpm) << t[j];
        if (std::fabs(m.rpm(t[j]) - 3300.0) < 200.0) continue;
        EXPECT_NEAR(obs[j].rpm, m.rpm(t[j]), 0.003 * m.rpm(t[j])) << t[j];
        EXPECT_EQ(obs[j].quality, 1.0) << t[j];
    }
    EXPECT_GT(seen, 50u);
}

// Step 4 on observations made by hand: a line with one wild observation and
// a gap. The fit keeps to the line (the wild one is rejected), the gap of one
// frame is bridged, the longer stretch without observations is not.
TEST(SpeedSteps, SmoothingRejectsOutliersAndBridgesOnlyShortGaps) {
    narospeed::Plan p = plan_for(1000.0, 100.0, 5000.0, {1.0});
    p.frame_samples = 200;
    p.hop_samples = 100;  // gaps of one frame bridged
    p.smooth_seconds = 0.9;
    const size_t F = 60;
    std::vector<double> t(F);
    std::vector<narospeed::Observation> obs(F);
    for (size_t j = 0; j < F; ++j) {
        t[j] = 0.1 * static_cast<double>(j);
        obs[j] = {1000.0 + 100.0 * t[j], 1.0};
    }
    obs[20].rpm *= 1.06;  // wild
    obs[30].quality = 0.0;  // a one-frame gap
    for (size_t j = 45; j < 52; ++j) obs[j].quality = 0.0;  // a long gap
    const narospeed::Smoothed sm = narospeed::smooth(p, t, obs);
    for (size_t j = 5; j < 40; ++j) EXPECT_NEAR(sm.fit[j], 1000.0 + 100.0 * t[j], 1e-6) << j;
    EXPECT_GT(sm.confidence[30], 0.9);
    EXPECT_EQ(sm.confidence[48], 0.0);
    EXPECT_GT(sm.confidence[10], 0.9);
}

// Step 5: confidence 0 out of the range and for broken frames, the check's
// share applied, speed NaN under the threshold.
TEST(SpeedSteps, KeepConfidentDropsWhatIsNotToBeTrusted) {
    const narospeed::Plan p = plan_for(1000.0, 500.0, 2000.0, {1.0});
    narospeed::Smoothed sm;
    sm.fit = {1000.0, 2500.0, 1000.0, 1000.0, 1000.0, NAN};
    sm.confidence = {0.9, 0.9, 0.9, 0.9, 0.4, 0.9};
    narospeed::Spectra sp;
    sp.broken = {0, 0, 1, 0, 0, 0};
    narospeed::OrderCheck check;
    check.alternative = {0.0, 0.0, 0.0, 2.0, 0.0, 0.0};
    check.share = {1.0, 1.0, 1.0, 0.5, 1.0, 1.0};
    narospeed::Curve c;
    narospeed::keep_confident(p, sm, sp, check, c);
    const double conf[] = {0.9, 0.0, 0.0, 0.45, 0.4, 0.0};
    for (size_t j = 0; j < 6; ++j) {
        EXPECT_DOUBLE_EQ(c.confidence[j], conf[j]) << j;
        EXPECT_EQ(std::isnan(c.rpm[j]), j != 0) << j;
    }
    EXPECT_EQ(c.alternative[3], 2.0);
}

struct Outcome {
    int32_t rc = 0;
    size_t frames = 0, confident_wrong = 0, ambiguous = 0, kept = 0;
    double median_error = INFINITY;
};

Outcome run_case(const Machine &m, double lo, double hi, std::vector<double> orders, const NAROSpeed_anchor *anchor,
                 const std::vector<double> &x) {
    NAROSpeed_settings s;
    NAROSpeed_default_settings(&s);
    s.sample_rate = m.rate;
    s.rpm_low = lo;
    s.rpm_high = hi;
    s.num_orders = static_cast<int32_t>(orders.size());
    for (size_t k = 0; k < orders.size(); ++k) s.orders[k] = orders[k];
    int32_t frames = 0;
    EXPECT_EQ(NAROSpeed_frame_count(&s, static_cast<int64_t>(x.size()), &frames), NARO_SPEED_OK);
    std::vector<double> t(static_cast<size_t>(frames)), rpm(t.size()), conf(t.size()), alt(t.size());
    Outcome o;
    o.rc = NAROSpeed_estimate_anchored(&s, anchor, x.data(), 1, static_cast<int64_t>(x.size()), nullptr, 0, frames,
                                       &frames, t.data(), rpm.data(), conf.data(), nullptr, alt.data());
    o.frames = t.size();
    std::vector<double> err;
    for (size_t j = 0; j < t.size(); ++j) {
        if (alt[j] != 0.0 && conf[j] < s.lost_confidence) ++o.ambiguous;
        if (std::isnan(rpm[j])) continue;
        ++o.kept;
        const double e = std::fabs(rpm[j] - m.rpm(t[j])) / m.rpm(t[j]);
        err.push_back(e);
        if (e > 0.02 && conf[j] >= s.lost_confidence) ++o.confident_wrong;
    }
    std::sort(err.begin(), err.end());
    if (!err.empty()) o.median_error = err[err.size() / 2];
    return o;
}

// The order table: single orders of a run-up whose dominant order is 4, fused
// orders, a fixed line crossing, and ranges that miss the truth. Each case is
// either right (median error at most 0.5 %, no frame wrong by 2 % with a
// confidence above the threshold) or reported: the range refused (-2008, the
// results not for use), every frame lost (-2005), or an ambiguous stretch (at
// least a tenth of the frames lost to another reading, and no confident
// wrong frame). A case expected right is right, not merely reported.
TEST(SpeedOrders, NeverAConfidentWrongOrder) {
    enum Expect { kRight, kReported };
    struct Case {
        const char *name;
        Machine machine;
        double lo, hi;
        std::vector<double> orders;
        Expect expect;
    };
    Machine dflt;  // orders 1, 2, 3 (2 the loudest), a louder 110 Hz line crossing order 2
    const Case cases[] = {
        {"dominant order 4 alone", plate(), 250.0, 4000.0, {4.0}, kRight},
        {"order 2 alone (weak, order 1 as strong)", plate(), 250.0, 4000.0, {2.0}, kReported},
        {"order 1 alone (weak)", plate(), 250.0, 4000.0, {1.0}, kReported},
        {"orders 2 and 4 fused", plate(), 250.0, 4000.0, {2.0, 4.0}, kRight},
        {"orders 4, 1, 2 fused", plate(), 250.0, 4000.0, {4.0, 1.0, 2.0}, kRight},
        {"order 2 with a louder line crossing", dflt, 300.0, 7000.0, {2.0}, kRight},
        {"range below the truth", plate(), 100.0, 300.0, {4.0}, kReported},
        {"range above the truth", plate(), 5000.0, 9000.0, {4.0}, kReported},
        {"range ends half way", dflt, 300.0, 3000.0, {2.0}, kReported},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> x = c.machine.signal();
        const Outcome o = run_case(c.machine, c.lo, c.hi, c.orders, nullptr, x);
        std::printf("[ figures  ] %-40s rc %5d  kept %3zu/%3zu  ambiguous %3zu  confidently wrong %3zu  median %.3f %%\n",
                    c.name, o.rc, o.kept, o.frames, o.ambiguous, o.confident_wrong, 100.0 * o.median_error);
        const bool refused = o.rc == NARO_SPEED_E_RANGE || o.rc == NARO_SPEED_E_RIDGE_LOST;
        const bool ambiguous = 10 * o.ambiguous >= o.frames;
        if (c.expect == kRight) {
            EXPECT_GE(o.rc, 0);
            EXPECT_FALSE(ambiguous);
            EXPECT_LE(o.median_error, 0.005);
            EXPECT_EQ(o.confident_wrong, 0u);
            EXPECT_GT(2 * o.kept, o.frames);
        } else {
            EXPECT_TRUE(refused || ambiguous) << "rc " << o.rc << ", " << o.ambiguous << " ambiguous frames";
            // A run reported only as ambiguous keeps no wrong frame either.
            if (!refused) EXPECT_EQ(o.confident_wrong, 0u);
        }
    }
}

// An anchor on the right line settles an ambiguous single order: order 2 of
// the plate, anchored at order 2's frequency half way, is right; anchored on
// order 1's line (read as order 2), it is consistently half the speed, so
// the anchor is what decides. Anchors outside the recording or the range are
// refused.
TEST(SpeedOrders, AnAnchorFixesWhichLineIsTheOrder) {
    const Machine m = plate();
    const std::vector<double> x = m.signal();
    const double t = 5.0;
    const NAROSpeed_anchor right = {t, 2.0 * m.rpm(t) / 60.0};
    const Outcome o = run_case(m, 250.0, 4000.0, {2.0}, &right, x);
    EXPECT_GE(o.rc, 0);
    EXPECT_EQ(o.ambiguous, 0u);
    EXPECT_LE(o.median_error, 0.005);
    EXPECT_GT(2 * o.kept, o.frames);
    NAROSpeed_settings s;
    NAROSpeed_default_settings(&s);
    s.sample_rate = m.rate;
    s.rpm_low = 250.0;
    s.rpm_high = 4000.0;
    s.orders[0] = 2.0;
    int32_t frames = 0;
    ASSERT_EQ(NAROSpeed_frame_count(&s, static_cast<int64_t>(x.size()), &frames), NARO_SPEED_OK);
    std::vector<double> a(static_cast<size_t>(frames)), b(a), c(a);
    for (const NAROSpeed_anchor bad : {NAROSpeed_anchor{-1.0, 50.0}, NAROSpeed_anchor{11.0, 50.0},
                                       NAROSpeed_anchor{5.0, 2.0 * 5000.0 / 60.0}, NAROSpeed_anchor{5.0, NAN}}) {
        int32_t got = -5;
        EXPECT_EQ(NAROSpeed_estimate_anchored(&s, &bad, x.data(), 1, static_cast<int64_t>(x.size()), nullptr, 0, frames,
                                              &got, a.data(), b.data(), c.data(), nullptr, nullptr),
                  NARO_SPEED_E_INVALID_PARAMETER);
        EXPECT_EQ(got, -5);
    }
}

// A 0.4 s NaN dropout (and an infinity) in the vibration is a gap: the frames
// whose windows touch it have no speed and confidence 0, the call warns, and
// the frames clear of it keep their accuracy.
TEST(SpeedDropouts, NonFiniteSamplesAreGapsNotRefusals) {
    for (double bad : {static_cast<double>(NAN), static_cast<double>(INFINITY)}) {
        Machine m;
        m.resonance_amp = 0.5;
        std::vector<double> x = m.signal();
        const int64_t from = std::llround(4.0 * m.rate), to = std::llround(4.4 * m.rate);
        for (int64_t i = from; i < to; ++i) x[static_cast<size_t>(i)] = bad;
        const narospeed::Plan p = plan_for(m.rate, 300.0, 7000.0, {2.0});
        const double half = 0.5 * static_cast<double>(p.frame_samples) / p.sample_rate;
        const Outcome o = run_case(m, 300.0, 7000.0, {2.0}, nullptr, x);
        EXPECT_EQ(o.rc, NARO_SPEED_W_PARTLY_LOST);
        EXPECT_EQ(o.confident_wrong, 0u);
        EXPECT_LE(o.median_error, 0.003);
        const narospeed::Curve c = narospeed::estimate(p, x.data(), m.samples(), {0});
        size_t touched = 0;
        for (size_t j = 0; j < c.rpm.size(); ++j) {
            const double t = c.time_seconds[j];
            if (t + half > 4.0 && t - half < 4.4) {
                ++touched;
                EXPECT_EQ(c.confidence[j], 0.0) << t;
                EXPECT_TRUE(std::isnan(c.rpm[j])) << t;
            } else if (t > 1.0 && (t + half + 0.5 < 4.0 || t - half - 0.5 > 4.4)) {
                // Clear of the gap by more than a third of the smoothing span.
                EXPECT_NEAR(c.rpm[j], m.rpm(t), 0.02 * m.rpm(t)) << t;
            }
        }
        EXPECT_GE(touched, 3u);
    }
}

// Counting pulses places none and allocates nothing; the count equals the
// pulses placed; a curve giving more than NARO_SPEED_MAX_PULSES is refused
// before anything is written (1e11 RPM over a second).
TEST(SpeedPulses, CountingCostsNoMemoryAndAbsurdCountsAreRefused) {
    std::vector<double> t(200), rpm(200), conf(200, 1.0);
    for (size_t j = 0; j < t.size(); ++j) {
        t[j] = 0.05 * static_cast<double>(j);
        rpm[j] = 600.0 + 300.0 * std::sin(0.1 * static_cast<double>(j));
    }
    conf[77] = 0.0;
    for (int32_t ppr : {1, 3, 60}) {
        int32_t count = -1;
        const long before = g_allocations.load();
        ASSERT_EQ(NAROSpeed_pulses(t.data(), rpm.data(), conf.data(), 200, ppr, 0.5, 0, &count, nullptr), NARO_SPEED_OK);
        EXPECT_EQ(g_allocations.load(), before);
        std::vector<double> out(static_cast<size_t>(count) + 1, -1.0);
        int32_t placed = -1;
        ASSERT_EQ(NAROSpeed_pulses(t.data(), rpm.data(), conf.data(), 200, ppr, 0.5, count, &placed, out.data()),
                  NARO_SPEED_OK);
        EXPECT_EQ(placed, count);
        EXPECT_NE(out[static_cast<size_t>(count) - 1], -1.0);
        EXPECT_EQ(out[static_cast<size_t>(count)], -1.0);
    }
    const double tt[] = {0.0, 1.0}, huge[] = {1e11, 1e11}, ok[] = {1.0, 1.0};
    int32_t count = -7;
    const long before = g_allocations.load();
    double out[4] = {-1.0, -1.0, -1.0, -1.0};
    EXPECT_EQ(NAROSpeed_pulses(tt, huge, ok, 2, 1, 0.5, 0, &count, nullptr), NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_pulses(tt, huge, ok, 2, 1, 0.5, 4, &count, out), NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(g_allocations.load(), before);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(out[0], -1.0);
}

// The one guard both libraries' calls run in, with this library's codes.
TEST(SpeedGuard, ExceptionsBecomeThisLibrarysCodes) {
    auto guard = [](auto body) { return naro_common::guarded<NARO_SPEED_E_NO_MEMORY, NARO_SPEED_E_INTERNAL>(body); };
    EXPECT_EQ(guard([] { return int32_t{NARO_SPEED_W_PARTLY_LOST}; }), NARO_SPEED_W_PARTLY_LOST);
    EXPECT_EQ(guard([]() -> int32_t { throw std::bad_alloc(); }), NARO_SPEED_E_NO_MEMORY);
    EXPECT_EQ(guard([]() -> int32_t { throw std::runtime_error("x"); }), NARO_SPEED_E_INTERNAL);
}

}  // namespace
