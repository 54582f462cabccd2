// The C interface of libnaroorder: the angle from pulses, every refusal and
// warning of the batch call with its message, and the settings' checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "naro_order.h"
#include "order/order_signals.h"

namespace {

using namespace ordertest;

// The angle through pulses: exact at the pulses, exact between them at a
// steady speed, close to the true angle on a run-up (so an order's phase
// keeps within a degree), never going backwards, and continued at the end
// slope outside the pulses (warned beyond one interval).
TEST(OrderAngle, MonotoneCubicThroughThePulses) {
    // A 10 s record at 2 kHz; each ramp runs over those 10 s, and its pulses are generated out to
    // 11 s.
    const double fs = 2000.0;
    const int64_t n = 20000;
    struct Case { Ramp ramp; int ppr; double max_err_revs; };
    // The tolerance in revolutions tightens as pulses get denser: one pulse per revolution on a
    // fast run-up allows 1e-3 rev, sixty allows 1e-6, and a steady speed must be exact to
    // rounding.
    const Case cases[] = {{{1200.0, 1200.0, 10.0}, 1, 1e-9},     // steady: exact
                          {{600.0, 6000.0, 10.0}, 1, 1e-3},      // fast run-up, 1 pulse/rev
                          {{600.0, 6000.0, 10.0}, 60, 1e-6},     // 60 pulses/rev
                          {{4000.0, 700.0, 10.0}, 4, 1e-4}};     // coast-down
    for (const Case &c : cases) {
        std::vector<double> pulses = c.ramp.pulses(c.ppr, 11.0);
        // Pulse 0 at the first sample; the record ends inside the pulses.
        std::vector<double> revs(n), rpm(n);
        // No speed array is given, so the angle comes from the pulses alone; the speed is returned
        // in rpm alongside.
        ASSERT_EQ(NAROOrder_shaft_angle(fs, n, c.ppr, pulses.data(), static_cast<int64_t>(pulses.size()), nullptr,
                                        revs.data(), rpm.data()),
                  NARO_ORDER_OK);
        double worst = 0.0, worst_rpm = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / fs;
            worst = std::max(worst, std::fabs(revs[i] - c.ramp.revs(t)));
            // Speed error is relative to the true speed and must stay under 2 % at every sample,
            // including the record's edges.
            worst_rpm = std::max(worst_rpm, std::fabs(rpm[i] - c.ramp.rpm(t)) / c.ramp.rpm(t));
            if (i > 0) {
                // ASSERT rather than EXPECT, so the first backwards step ends the case instead of
                // reporting every later sample.
                ASSERT_GE(revs[i], revs[i - 1]);
            }
        }
        EXPECT_LT(worst, c.max_err_revs) << c.ppr << " ppr, " << c.ramp.rpm0 << " to " << c.ramp.rpm1;
        EXPECT_LT(worst_rpm, 0.02) << c.ppr << " ppr, " << c.ramp.rpm0 << " to " << c.ramp.rpm1;
    }
    // At the pulses the angle is j / ppr; outside them it goes on at the end slope.
    const double p3[] = {0.1, 0.2, 0.3, 0.4};
    // Pulses every 0.1 s at two per revolution give a steady 5 rev/s; no speed output is
    // requested.
    std::vector<double> revs(1000);
    // The record runs to 0.999 s, 0.599 s past the last pulse and so well beyond one pulse
    // interval, which triggers the warning.
    EXPECT_EQ(NAROOrder_shaft_angle(1000.0, 1000, 2, p3, 4, nullptr, revs.data(), nullptr),
              NARO_ORDER_W_EXTRAPOLATED);
    // Sample 100 is t = 0.1 s, the first pulse, so angle 0; sample 300 is the third pulse, 2 / 2 =
    // 1 rev.
    EXPECT_NEAR(revs[100], 0.0, 1e-12);
    EXPECT_NEAR(revs[300], 1.0, 1e-12);
    // At t = 0, 0.1 s before the first pulse, the start slope of 5 rev/s gives -0.5 rev.
    EXPECT_NEAR(revs[0], -0.5, 1e-12);
    // The last pulse (index 3) is at 1.5 rev; 0.599 s at 5 rev/s adds 2.995.
    EXPECT_NEAR(revs[999], 1.5 + 5.0 * 0.599, 1e-9);  // 5 rev/s after the last pulse
    // Within one interval of the pulses: no warning.
    EXPECT_EQ(NAROOrder_shaft_angle(1000.0, 450, 2, p3, 4, nullptr, revs.data(), nullptr), NARO_ORDER_OK);
    // From speed: the trapezoid sum.
    const double speed[] = {60.0, 60.0, 120.0};
    double r3[3];
    // With ppr 0 and no pulses the angle integrates the speed array: 60, 60, 120 rpm at 10 Hz are
    // 1, 1, 2 rev/s over 0.1 s steps.
    EXPECT_EQ(NAROOrder_shaft_angle(10.0, 3, 0, nullptr, 0, speed, r3, nullptr), NARO_ORDER_OK);
    // 0 + 0.1 * (1 + 1) / 2 = 0.1, then 0.1 + 0.1 * (1 + 2) / 2 = 0.25.
    EXPECT_DOUBLE_EQ(r3[1], 0.1);
    EXPECT_DOUBLE_EQ(r3[2], 0.25);
}

// One case of the table: its label for messages, the status it must produce, and the single change
// it applies to an otherwise sound call.
struct Refusal {
    const char *name;
    int32_t expected;
    void (*spoil)(NAROOrder_settings &, std::vector<double> &x, std::vector<double> &rpm, std::vector<double> &pulses,
                  int64_t &n);
};

// Every refusal and warning of NAROOrder_extract, each from a sound call
// spoiled in one way. Nothing is written on a refusal.
TEST(OrderApi, ExtractRefusesAndWarns) {
    // Cases on the speed path first set pulses_per_rev to 0 so the rpm array is read. Orders 1 and
    // 2 at 1800 rpm lie 30 Hz apart, so a 31 Hz band overlaps, and order 40 at 1200 Hz exceeds the
    // 512 Hz Nyquist limit. With p = 2, two samples are one short of p + 1.
    const Refusal cases[] = {
        {"sound", NARO_ORDER_OK, [](NAROOrder_settings &, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) {}},
        {"NaN sample", NARO_ORDER_E_NOT_FINITE, [](NAROOrder_settings &, std::vector<double> &x, std::vector<double> &, std::vector<double> &, int64_t &) { x[5000] = NAN; }},
        {"infinite speed", NARO_ORDER_E_NOT_FINITE, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &rpm, std::vector<double> &, int64_t &) { s.pulses_per_rev[0] = 0; rpm[7] = INFINITY; }},
        {"negative speed", NARO_ORDER_E_ANGLE_BACKWARDS, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &rpm, std::vector<double> &, int64_t &) { s.pulses_per_rev[0] = 0; rpm[7] = -10.0; }},
        {"pulses backwards", NARO_ORDER_E_ANGLE_BACKWARDS, [](NAROOrder_settings &, std::vector<double> &, std::vector<double> &, std::vector<double> &p, int64_t &) { std::swap(p[10], p[11]); }},
        {"repeated pulse", NARO_ORDER_E_ANGLE_BACKWARDS, [](NAROOrder_settings &, std::vector<double> &, std::vector<double> &, std::vector<double> &p, int64_t &) { p[11] = p[10]; }},
        {"NaN pulse", NARO_ORDER_E_NOT_FINITE, [](NAROOrder_settings &, std::vector<double> &, std::vector<double> &, std::vector<double> &p, int64_t &) { p[3] = NAN; }},
        {"two pulses", NARO_ORDER_E_TOO_FEW_PULSES, [](NAROOrder_settings &, std::vector<double> &, std::vector<double> &, std::vector<double> &p, int64_t &) { p.resize(2); }},
        {"p + 1 samples... minus one", NARO_ORDER_E_TOO_SHORT, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &n) { s.pulses_per_rev[0] = 0; n = 2; }},
        {"bandwidth wider than the order spacing", NARO_ORDER_E_BANDWIDTH, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.bandwidth = 31.0; }},
        {"fraction reaching the next order", NARO_ORDER_E_BANDWIDTH, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.bandwidth_mode = NARO_ORDER_BANDWIDTH_FRACTION; s.bandwidth = 0.5; }},
        {"order above Nyquist", NARO_ORDER_E_ABOVE_NYQUIST, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.orders[1] = 40.0; }},
        {"p = 4", NARO_ORDER_E_INVALID_PARAMETER, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.filter_order = 4; }},
        {"p = 0", NARO_ORDER_E_INVALID_PARAMETER, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.filter_order = 0; }},
        {"same order twice", NARO_ORDER_E_INVALID_PARAMETER, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.orders[1] = 1.0; }},
        {"NaN bandwidth", NARO_ORDER_E_INVALID_PARAMETER, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.bandwidth = NAN; }},
        {"no orders", NARO_ORDER_E_INVALID_PARAMETER, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.num_orders[0] = 0; }},
        {"17 orders", NARO_ORDER_E_INVALID_PARAMETER, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.num_orders[0] = 17; }},
        {"five shafts", NARO_ORDER_E_INVALID_PARAMETER, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.num_shafts = 5; }},
        {"zero sample rate", NARO_ORDER_E_INVALID_PARAMETER, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.sample_rate = 0.0; }},
        {"short record", NARO_ORDER_W_SHORT_RECORD, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &n) { s.pulses_per_rev[0] = 0; n = 300; }},
        {"pulses end early", NARO_ORDER_W_EXTRAPOLATED, [](NAROOrder_settings &, std::vector<double> &, std::vector<double> &, std::vector<double> &p, int64_t &) { p.resize(p.size() / 2); }},
        {"narrow band, p = 3", NARO_ORDER_W_LOW_PRECISION, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.filter_order = 3; s.bandwidth = 2.5; s.joint = 0; }},
        {"narrower band, p = 3", NARO_ORDER_E_ILL_CONDITIONED, [](NAROOrder_settings &s, std::vector<double> &, std::vector<double> &, std::vector<double> &, int64_t &) { s.filter_order = 3; s.bandwidth = 1.0; }},
    };
    // 1800 rpm is 30 rev/s, so order 1 sits at 30 Hz.
    const double fs = 1024.0;
    const Ramp ramp{1800.0, 1800.0, 10.0};
    for (const Refusal &c : cases) {
        // The baseline call is rebuilt inside the loop, so each case sees only its own change.
        NAROOrder_settings s = settings_for(fs, {{1.0, 2.0}}, {1}, 5.0, 2);
        // 10240 samples (10 s), while the pulses reach 10.5 s, so the sound call needs no
        // extrapolation until the pulses are halved.
        int64_t n = static_cast<int64_t>(10.0 * fs);
        std::vector<double> x(static_cast<size_t>(n)), rpm = ramp.rpm_per_sample(fs, n), pulses = ramp.pulses(1, 10.5);
        // The signal is order 1 alone, a 30 Hz cosine.
        for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::cos(kTwoPi * 30.0 * i / fs);
        // The case may change the settings, the samples, the speed, the pulses or the length n.
        c.spoil(s, x, rpm, pulses, n);
        // The shaft record is filled after the case runs, so the pointers and pulse count match
        // any resized pulse vector.
        NAROOrder_shafts sh{};
        sh.pulse_times[0] = pulses.data();
        sh.num_pulses[0] = static_cast<int64_t>(pulses.size());
        sh.rpm[0] = rpm.data();
        // One waveform per order per sample, two orders, filled with -7 so that any write would
        // show.
        std::vector<double> wave(static_cast<size_t>(2 * n), -7.0);
        // One channel; the null argument means no envelopes are requested, only waveforms.
        const int32_t rc = NAROOrder_extract(&s, x.data(), 1, n, &sh, nullptr, wave.data());
        EXPECT_EQ(rc, c.expected) << c.name;
        // Negative codes are refusals; warnings are positive and must still give finite output at
        // every sample.
        if (rc < 0) {
            // Only the first element is checked for being left untouched.
            EXPECT_EQ(wave[0], -7.0) << c.name << ": written on a refusal";
        } else {
            for (int64_t i = 0; i < 2 * n; ++i) ASSERT_TRUE(std::isfinite(wave[static_cast<size_t>(i)])) << c.name;
        }
    }
}

TEST(OrderApi, NullPointersAndMessages) {
    // ppr 0, so this shaft needs a speed array.
    NAROOrder_settings s = settings_for(1000.0, {{1.0}}, {0});
    const double x[8] = {0};
    NAROOrder_shafts sh{};
    EXPECT_EQ(NAROOrder_default_settings(nullptr), NARO_ORDER_E_NULL_POINTER);
    EXPECT_EQ(NAROOrder_extract(nullptr, x, 1, 8, &sh, nullptr, nullptr), NARO_ORDER_E_NULL_POINTER);
    EXPECT_EQ(NAROOrder_extract(&s, nullptr, 1, 8, &sh, nullptr, nullptr), NARO_ORDER_E_NULL_POINTER);
    EXPECT_EQ(NAROOrder_extract(&s, x, 1, 8, nullptr, nullptr, nullptr), NARO_ORDER_E_NULL_POINTER);
    // Every pointer passed is valid, but the shaft has neither speed nor pulses.
    EXPECT_EQ(NAROOrder_extract(&s, x, 1, 8, &sh, nullptr, nullptr), NARO_ORDER_E_NULL_POINTER);  // no speeds
    // Zero channels are refused as invalid rather than as a null pointer.
    EXPECT_EQ(NAROOrder_extract(&s, x, 0, 8, &sh, nullptr, nullptr), NARO_ORDER_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROOrder_filter_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), NARO_ORDER_E_NULL_POINTER);
    NAROOrder_stream *st = nullptr;
    EXPECT_EQ(NAROOrder_stream_open(&s, 1, nullptr), NARO_ORDER_E_NULL_POINTER);
    EXPECT_EQ(NAROOrder_stream_open(&s, 0, &st), NARO_ORDER_E_INVALID_PARAMETER);
    // A refused open leaves the handle null.
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(NAROOrder_stream_push(nullptr, x, 1, &sh), NARO_ORDER_E_NULL_POINTER);
    EXPECT_EQ(NAROOrder_stream_finish(nullptr), NARO_ORDER_E_NULL_POINTER);
    int64_t count = 0;
    EXPECT_EQ(NAROOrder_stream_pull(nullptr, 1, &count, nullptr, nullptr, nullptr), NARO_ORDER_E_NULL_POINTER);
    // Every code has its own message; unknown codes and bad lengths are refused.
    std::set<std::string> seen;
    // The OK code, the three warnings, and the errors from -3001 through -3014.
    const int32_t codes[] = {0, 1, 2, 3, -3001, -3002, -3003, -3004, -3005, -3006, -3007,
                             -3008, -3009, -3010, -3011, -3012, -3013, -3014};
    for (int32_t code : codes) {
        char msg[200];
        ASSERT_EQ(NAROOrder_status_message(code, sizeof msg, msg), NARO_ORDER_OK) << code;
        EXPECT_GT(std::strlen(msg), 5u);
        // The set insert fails on a repeated message, so every code must have its own text.
        EXPECT_TRUE(seen.insert(msg).second) << code;
    }
    char tiny[4];
    // A four-byte buffer still returns OK, with the message cut to three characters and
    // terminated.
    EXPECT_EQ(NAROOrder_status_message(-3001, sizeof tiny, tiny), NARO_ORDER_OK);
    EXPECT_STREQ(tiny, "Nul");
    // The first code past each end of the ranges above is refused.
    EXPECT_EQ(NAROOrder_status_message(-3015, sizeof tiny, tiny), NARO_ORDER_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROOrder_status_message(4, sizeof tiny, tiny), NARO_ORDER_E_INVALID_PARAMETER);
    // A zero buffer length is refused even though the buffer pointer is valid.
    EXPECT_EQ(NAROOrder_status_message(0, 0, tiny), NARO_ORDER_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROOrder_status_message(0, 4, nullptr), NARO_ORDER_E_NULL_POINTER);
}

}  // namespace
