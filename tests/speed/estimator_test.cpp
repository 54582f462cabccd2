// The speed estimator through its C interface: run-ups and coast-downs whose
// speed is known, ridges that are lost (and said to be), pulse times from a
// speed curve, and the refusals of every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "naro_speed.h"
#include "speed/speed_signals.h"

namespace {

using speedtest::Machine;

struct Estimate {
    int32_t rc = 0;
    std::vector<double> time, rpm, conf;
};

NAROSpeed_settings settings_for(double lo, double hi, std::vector<double> orders, double rate = 4096.0) {
    NAROSpeed_settings s;
    EXPECT_EQ(NAROSpeed_default_settings(&s), NARO_SPEED_OK);
    s.sample_rate = rate;
    s.rpm_low = lo;
    s.rpm_high = hi;
    s.num_orders = static_cast<int32_t>(orders.size());
    for (size_t k = 0; k < orders.size(); ++k) s.orders[k] = orders[k];
    return s;
}

Estimate run(const NAROSpeed_settings &s, const std::vector<double> &data, int32_t channels = 1,
             const std::vector<int32_t> &use = {}) {
    Estimate e;
    const int64_t n = static_cast<int64_t>(data.size()) / channels;
    int32_t frames = 0;
    EXPECT_EQ(NAROSpeed_frame_count(&s, n, &frames), NARO_SPEED_OK);
    e.time.assign(static_cast<size_t>(frames), -1.0);
    e.rpm = e.conf = e.time;
    int32_t got = 0;
    e.rc = NAROSpeed_estimate(&s, data.data(), channels, n, use.empty() ? nullptr : use.data(),
                              static_cast<int32_t>(use.size()), frames, &got, e.time.data(), e.rpm.data(),
                              e.conf.data(), nullptr);
    EXPECT_EQ(got, frames);
    return e;
}

// Relative speed errors of the frames from `after` seconds on (a lost frame
// counts as an infinite error).
std::vector<double> errors(const Estimate &e, const Machine &m, double after) {
    std::vector<double> err;
    for (size_t j = 0; j < e.time.size(); ++j) {
        if (e.time[j] < after) continue;
        const double truth = m.rpm(e.time[j]);
        err.push_back(std::isfinite(e.rpm[j]) ? std::fabs(e.rpm[j] - truth) / truth : INFINITY);
    }
    std::sort(err.begin(), err.end());
    return err;
}

struct GoalCase {
    const char *name;
    double rpm_start, rpm_stop;
    std::vector<double> orders;  // the first is the one tracked
    double resonance_amp = 2.0;
};

// Speed ramps over a factor of 5.7 to 10 with orders 1, 2 and 3, a fixed line
// twice as loud as the tracked order crossing it (110 Hz: order 2 at 3300
// RPM) and noise 20 dB below it: after the first second the median error
// stays within 0.3 % and the worst within 2 %, tracking one order or fusing three.
TEST(SpeedGoals, RampsKeepTheirSpeedThroughACrossingResonance) {
    const GoalCase cases[] = {
        {"run-up order 2", 600.0, 6000.0, {2.0}},
        {"run-up orders 2 1 3", 600.0, 6000.0, {2.0, 1.0, 3.0}},
        {"coast-down order 2", 4000.0, 700.0, {2.0}},
        {"coast-down orders 2 1 3", 4000.0, 700.0, {2.0, 1.0, 3.0}},
        // At a steady speed the order stands still like the resonance; a
        // quieter fixed line 10 Hz beside it must not pull the ridge.
        {"steady 3000 RPM order 2", 3000.0, 3000.0, {2.0}, 0.5},
    };
    for (const GoalCase &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.rpm_start = c.rpm_start;
        m.rpm_stop = c.rpm_stop;
        m.resonance_amp = c.resonance_amp;
        const Estimate e = run(settings_for(300.0, 7000.0, c.orders), m.signal());
        EXPECT_EQ(e.rc, NARO_SPEED_OK);
        const std::vector<double> err = errors(e, m, 1.0);
        ASSERT_GT(err.size(), 20u);
        const double median = err[err.size() / 2], worst = err.back();
        std::printf("[ figures  ] %-26s median %.4f %%  worst %.4f %%  (%zu frames)\n", c.name, 100.0 * median,
                    100.0 * worst, err.size());
        EXPECT_LE(median, 0.003);
        EXPECT_LE(worst, 0.02);
    }
}

// Spectra of the chosen channels only: a channel without the machine loses
// the ridge everywhere; added to the machine's channel it does no harm.
TEST(SpeedChannels, OnlyTheChosenChannelsCount) {
    Machine m;
    m.rpm_start = 1000.0;
    m.rpm_stop = 3000.0;
    m.seconds = 6.0;
    const std::vector<double> machine = m.signal();
    Machine quiet = m;
    quiet.orders.clear();
    quiet.resonance_amp = 0.0;
    quiet.seed = 11;
    std::vector<double> data = machine;
    const std::vector<double> noise = quiet.signal();
    data.insert(data.end(), noise.begin(), noise.end());
    const NAROSpeed_settings s = settings_for(300.0, 7000.0, {2.0});
    const Estimate alone = run(s, data, 2, {1});
    EXPECT_EQ(alone.rc, NARO_SPEED_E_RIDGE_LOST);
    for (size_t j = 0; j < alone.time.size(); ++j) {
        EXPECT_TRUE(std::isnan(alone.rpm[j]));
        EXPECT_LT(alone.conf[j], 0.5);
    }
    for (const std::vector<int32_t> &use : {std::vector<int32_t>{0, 1}, std::vector<int32_t>{}}) {
        const Estimate both = run(s, data, 2, use);
        EXPECT_EQ(both.rc, NARO_SPEED_OK);
        const std::vector<double> err = errors(both, m, 1.0);
        EXPECT_LE(err[err.size() / 2], 0.003);
    }
}

struct LostCase {
    const char *name;
    double lo, hi;
    std::vector<double> orders;
    double fade_at;        // < 0: the machine runs throughout
    bool only_tracked;     // the machine shows the tracked order alone
    int32_t rc;
};

// Where the order fades out or leaves the range, the frames are lost (NaN,
// confidence under the threshold) and the call says so; where it is clearly
// present, they are not.
TEST(SpeedLost, FadeOutAndWrongRangeAreReportedNotInvented) {
    const LostCase cases[] = {
        {"fade-out at 5 s", 300.0, 7000.0, {2.0, 1.0, 3.0}, 5.0, false, NARO_SPEED_W_PARTLY_LOST},
        {"range above the speed", 7000.0, 9000.0, {2.0}, -1.0, false, NARO_SPEED_E_RIDGE_LOST},
        {"range ends at 3000 RPM", 300.0, 3000.0, {2.0}, -1.0, true, NARO_SPEED_W_PARTLY_LOST},
    };
    for (const LostCase &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.fade_at = c.fade_at;
        if (c.only_tracked) m.orders = {{c.orders[0], 1.0}};
        const NAROSpeed_settings s = settings_for(c.lo, c.hi, c.orders);
        const Estimate e = run(s, m.signal());
        EXPECT_EQ(e.rc, c.rc);
        // Half the frame plus half the smoothing span: how far a frame sees.
        int32_t frames = 0;
        ASSERT_EQ(NAROSpeed_frame_count(&s, m.samples(), &frames), NARO_SPEED_OK);
        const double frame = 8.0 / (*std::min_element(c.orders.begin(), c.orders.end()) * c.lo / 60.0);
        const double sees = 0.5 * std::min(2.0, frame) + std::min(2.0, frame);
        size_t lost = 0, present = 0;
        for (size_t j = 0; j < e.time.size(); ++j) {
            const double t = e.time[j], truth = m.rpm(t);
            const bool gone = (c.fade_at >= 0.0 && t - sees > c.fade_at) || truth > c.hi * 1.02 ||
                              truth < c.lo * 0.98;
            const bool clear = t >= 1.0 && (c.fade_at < 0.0 || t + sees < c.fade_at) &&
                               truth < c.hi * 0.95 && truth > c.lo * 1.05;
            if (gone) {
                ++lost;
                EXPECT_LT(e.conf[j], 0.5) << "t " << t;
                EXPECT_TRUE(std::isnan(e.rpm[j])) << "t " << t;
            }
            if (clear) {
                ++present;
                EXPECT_GE(e.conf[j], 0.5) << "t " << t;
                EXPECT_NEAR(e.rpm[j], truth, 0.02 * truth) << "t " << t;
            }
        }
        EXPECT_GT(lost, 5u);  // the case does test a lost stretch
        if (c.rc != NARO_SPEED_E_RIDGE_LOST) {
            EXPECT_GT(present, 5u);
        }
    }
}

// The tracked order absent for a second in the middle of a run-up: every
// frame whose window lies inside the silence observes nothing of it and is
// lost (NaN, confidence under the threshold) even though the smoothing span
// reaches good frames on both sides; the call warns, and its lost frames form
// one stretch around the silence. Frames whose window misses the silence keep
// their accuracy. The machine showing the tracked order alone, and orders 2
// and 3 fused (orders 1, 2 and 3 all silent).
TEST(SpeedLost, SilentStretchInsideARunUpIsLost) {
    struct Case {
        const char *name;
        std::vector<double> orders;
        bool only_tracked;
    } cases[] = {
        {"order 2 alone", {2.0}, true},
        {"orders 2 3 fused", {2.0, 3.0}, false},
    };
    const double from = 2.5, to = 3.5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.silent_from = from;
        m.silent_to = to;
        if (c.only_tracked) m.orders = {{c.orders[0], 1.0}};
        for (const auto &o : m.orders) m.silent.push_back(o.first);
        const NAROSpeed_settings s = settings_for(300.0, 7000.0, c.orders);
        const Estimate e = run(s, m.signal());
        EXPECT_EQ(e.rc, NARO_SPEED_W_PARTLY_LOST);
        // The automatic frame: eight periods of the lowest order at the lowest speed.
        const double half_frame = 0.5 * 8.0 / (*std::min_element(c.orders.begin(), c.orders.end()) * 300.0 / 60.0);
        size_t inside = 0, outside = 0;
        double first_lost = INFINITY, last_lost = -INFINITY;
        int runs = 0;  // stretches of lost frames
        std::vector<double> err;
        for (size_t j = 0; j < e.time.size(); ++j) {
            const double t = e.time[j], truth = m.rpm(t);
            if (std::isnan(e.rpm[j])) {
                if (j == 0 || !std::isnan(e.rpm[j - 1])) ++runs;
                first_lost = std::min(first_lost, t);
                last_lost = std::max(last_lost, t);
            }
            if (t - half_frame >= from && t + half_frame <= to) {
                ++inside;
                EXPECT_LT(e.conf[j], 0.5) << "t " << t;
                EXPECT_TRUE(std::isnan(e.rpm[j])) << "t " << t;
            } else if (t >= 1.0 && (t + half_frame < from || t - half_frame > to)) {
                ++outside;
                EXPECT_GE(e.conf[j], 0.5) << "t " << t;
                EXPECT_NEAR(e.rpm[j], truth, 0.02 * truth) << "t " << t;
                err.push_back(std::isfinite(e.rpm[j]) ? std::fabs(e.rpm[j] - truth) / truth : INFINITY);
            }
        }
        ASSERT_GE(inside, 2u);  // the case does test frames inside the silence
        ASSERT_GT(outside, 20u);
        std::sort(err.begin(), err.end());
        EXPECT_LE(err[err.size() / 2], 0.003);
        // The lost frames are one stretch around the silence and nothing else.
        EXPECT_EQ(runs, 1);
        EXPECT_GE(first_lost, from - half_frame) << "first lost " << first_lost;
        EXPECT_LE(last_lost, to + half_frame) << "last lost " << last_lost;
    }
}

// Pulse times of known speed curves: constant and linearly rising speed give
// pulses in closed form; a lost frame splits the curve, the angle starting
// again after it.
TEST(SpeedPulses, FollowTheIntegratedSpeed) {
    const std::vector<double> time = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
    std::vector<double> flat(time.size(), 600.0), ramp(time.size()), conf(time.size(), 0.9);
    for (size_t j = 0; j < time.size(); ++j) ramp[j] = 600.0 + 600.0 * time[j];  // theta = 10 t + 5 t^2
    struct Case {
        const std::vector<double> *rpm;
        int32_t ppr;
        int lost_frame;  // -1: none
    } cases[] = {{&flat, 1, -1}, {&flat, 4, -1}, {&ramp, 1, -1}, {&ramp, 3, -1}, {&flat, 2, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "ppr " << c.ppr << " ramp " << (c.rpm == &ramp) << " lost " << c.lost_frame);
        std::vector<double> cf = conf;
        if (c.lost_frame >= 0) cf[static_cast<size_t>(c.lost_frame)] = 0.2;
        std::vector<double> expect;
        auto stretch = [&](double t0, double t1) {
            const double f0 = (*c.rpm)[0] / 60.0 + (c.rpm == &ramp ? 10.0 * t0 : 0.0);  // rev/s at t0
            const double a = c.rpm == &ramp ? 10.0 : 0.0;                                // rev/s^2
            for (int k = 0;; ++k) {
                const double th = static_cast<double>(k) / c.ppr;
                const double t = t0 + (a > 0.0 ? (-f0 + std::sqrt(f0 * f0 + 2.0 * a * th)) / a : th / f0);
                if (t > t1 + 1e-12) break;
                expect.push_back(t);
            }
        };
        if (c.lost_frame < 0) {
            stretch(0.0, 1.0);
        } else {
            stretch(0.0, time[static_cast<size_t>(c.lost_frame) - 1]);
            stretch(time[static_cast<size_t>(c.lost_frame) + 1], 1.0);
        }
        int32_t count = -1;
        ASSERT_EQ(NAROSpeed_pulses(time.data(), c.rpm->data(), cf.data(), 11, c.ppr, 0.5, 0, &count, nullptr),
                  NARO_SPEED_OK);
        ASSERT_EQ(static_cast<size_t>(count), expect.size());
        std::vector<double> got(static_cast<size_t>(count));
        ASSERT_EQ(NAROSpeed_pulses(time.data(), c.rpm->data(), cf.data(), 11, c.ppr, 0.5, count, &count, got.data()),
                  NARO_SPEED_OK);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expect[i], 1e-9) << i;
        // One short of room: refused, count still written, nothing else.
        std::vector<double> small(got.size() - 1, -7.0);
        count = 0;
        EXPECT_EQ(NAROSpeed_pulses(time.data(), c.rpm->data(), cf.data(), 11, c.ppr, 0.5,
                                   static_cast<int32_t>(small.size()), &count, small.data()),
                  NARO_SPEED_E_BUFFER_TOO_SMALL);
        EXPECT_EQ(static_cast<size_t>(count), expect.size());
        EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](double v) { return v == -7.0; }));
    }
}

TEST(SpeedPulses, RefuseBadCurves) {
    const double t[] = {0.0, 0.1, 0.1}, r[] = {600.0, 600.0, 600.0}, c[] = {1.0, 1.0, 1.0};
    const double nan_t[] = {0.0, NAN, 0.2};
    int32_t n = 0;
    EXPECT_EQ(NAROSpeed_pulses(t, r, c, 2, 1, 0.5, 0, nullptr, nullptr), NARO_SPEED_E_NULL_POINTER);
    EXPECT_EQ(NAROSpeed_pulses(nullptr, r, c, 2, 1, 0.5, 0, &n, nullptr), NARO_SPEED_E_NULL_POINTER);
    EXPECT_EQ(NAROSpeed_pulses(t, r, c, 3, 1, 0.5, 0, &n, nullptr), NARO_SPEED_E_INVALID_PARAMETER);  // not increasing
    EXPECT_EQ(NAROSpeed_pulses(nan_t, r, c, 3, 1, 0.5, 0, &n, nullptr), NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_pulses(t, r, c, 2, 0, 0.5, 0, &n, nullptr), NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_pulses(t, r, c, 2, 1, NAN, 0, &n, nullptr), NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_pulses(t, r, c, -1, 1, 0.5, 0, &n, nullptr), NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_pulses(nullptr, nullptr, nullptr, 0, 1, 0.5, 0, &n, nullptr), NARO_SPEED_OK);
    EXPECT_EQ(n, 0);
}

// Each invalid setting is refused by both calls that read the settings.
TEST(SpeedApi, RefusesInvalidSettings) {
    struct Bad {
        const char *name;
        void (*spoil)(NAROSpeed_settings &);
    } cases[] = {
        {"rate 0", [](NAROSpeed_settings &s) { s.sample_rate = 0.0; }},
        {"rate NaN", [](NAROSpeed_settings &s) { s.sample_rate = NAN; }},
        {"low 0", [](NAROSpeed_settings &s) { s.rpm_low = 0.0; }},
        {"low = high", [](NAROSpeed_settings &s) { s.rpm_low = s.rpm_high; }},
        {"high infinite", [](NAROSpeed_settings &s) { s.rpm_high = INFINITY; }},
        {"no orders", [](NAROSpeed_settings &s) { s.num_orders = 0; }},
        {"nine orders", [](NAROSpeed_settings &s) { s.num_orders = NARO_SPEED_MAX_ORDERS + 1; }},
        {"order 0", [](NAROSpeed_settings &s) { s.orders[0] = 0.0; }},
        {"order repeated", [](NAROSpeed_settings &s) { s.num_orders = 2; s.orders[1] = s.orders[0]; }},
        {"order above Nyquist", [](NAROSpeed_settings &s) { s.orders[0] = 50.0; }},
        {"negative frame", [](NAROSpeed_settings &s) { s.frame_seconds = -0.1; }},
        {"hop longer than frame", [](NAROSpeed_settings &s) { s.frame_seconds = 0.2; s.hop_seconds = 0.3; }},
        {"smoothing shorter than hop", [](NAROSpeed_settings &s) { s.hop_seconds = 0.1; s.smooth_seconds = 0.05; }},
        {"negative acceleration", [](NAROSpeed_settings &s) { s.max_accel_rpm_per_s = -1.0; }},
        {"lost threshold above 1", [](NAROSpeed_settings &s) { s.lost_confidence = 1.5; }},
    };
    const std::vector<double> data(40960, 0.0);
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.name);
        NAROSpeed_settings s = settings_for(300.0, 3000.0, {2.0});
        b.spoil(s);
        int32_t frames = -5;
        std::vector<double> out(4096);
        EXPECT_EQ(NAROSpeed_frame_count(&s, 40960, &frames), NARO_SPEED_E_INVALID_PARAMETER);
        EXPECT_EQ(NAROSpeed_estimate(&s, data.data(), 1, 40960, nullptr, 0, 1024, &frames, out.data(),
                                     out.data() + 1024, out.data() + 2048, nullptr),
                  NARO_SPEED_E_INVALID_PARAMETER);
        EXPECT_EQ(frames, -5);
    }
}

TEST(SpeedApi, RefusesBadCallsBeforeWriting) {
    const NAROSpeed_settings s = settings_for(300.0, 3000.0, {2.0});
    const std::vector<double> data(2 * 8192, 0.0);
    std::vector<double> a(64, -3.0), b(64, -3.0), c(64, -3.0);
    int32_t frames = -5;
    const int32_t chan_bad[] = {2}, chan_twice[] = {1, 1};
    EXPECT_EQ(NAROSpeed_default_settings(nullptr), NARO_SPEED_E_NULL_POINTER);
    EXPECT_EQ(NAROSpeed_frame_count(nullptr, 8192, &frames), NARO_SPEED_E_NULL_POINTER);
    EXPECT_EQ(NAROSpeed_frame_count(&s, 8192, nullptr), NARO_SPEED_E_NULL_POINTER);
    EXPECT_EQ(NAROSpeed_frame_count(&s, -1, &frames), NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_frame_count(&s, 100, &frames), NARO_SPEED_E_TOO_SHORT);
    EXPECT_EQ(NAROSpeed_estimate(&s, nullptr, 2, 8192, nullptr, 0, 64, &frames, a.data(), b.data(), c.data(), nullptr),
              NARO_SPEED_E_NULL_POINTER);
    EXPECT_EQ(NAROSpeed_estimate(&s, data.data(), 2, 8192, nullptr, 0, 64, &frames, a.data(), nullptr, c.data(), nullptr),
              NARO_SPEED_E_NULL_POINTER);
    EXPECT_EQ(NAROSpeed_estimate(&s, data.data(), 0, 8192, nullptr, 0, 64, &frames, a.data(), b.data(), c.data(), nullptr),
              NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_estimate(&s, data.data(), 2, 8192, chan_bad, 1, 64, &frames, a.data(), b.data(), c.data(), nullptr),
              NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_estimate(&s, data.data(), 2, 8192, chan_twice, 2, 64, &frames, a.data(), b.data(), c.data(), nullptr),
              NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_estimate(&s, data.data(), 2, 8192, chan_twice, 0, 64, &frames, a.data(), b.data(), c.data(), nullptr),
              NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_estimate(&s, data.data(), 2, 100, nullptr, 0, 64, &frames, a.data(), b.data(), c.data(), nullptr),
              NARO_SPEED_E_TOO_SHORT);
    EXPECT_EQ(frames, -5);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](double v) { return v == -3.0; }));
    // Capacity one short: the frame count comes back, the arrays stay untouched.
    int32_t need = 0;
    ASSERT_EQ(NAROSpeed_frame_count(&s, 8192, &need), NARO_SPEED_OK);
    ASSERT_LE(need, 64);
    EXPECT_EQ(NAROSpeed_estimate(&s, data.data(), 2, 8192, nullptr, 0, need - 1, &frames, a.data(), b.data(), c.data(),
                                 nullptr),
              NARO_SPEED_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(frames, need);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](double v) { return v == -3.0; }));
}

TEST(SpeedApi, EveryCodeHasItsMessage) {
    char msg[128];
    std::vector<std::string> seen;
    for (int32_t code : {0, 1, -2001, -2002, -2003, -2004, -2005, -2006, -2007, -2008}) {
        ASSERT_EQ(NAROSpeed_status_message(code, sizeof msg, msg), NARO_SPEED_OK) << code;
        EXPECT_GT(std::strlen(msg), 5u);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), msg), seen.end()) << msg;
        seen.emplace_back(msg);
    }
    EXPECT_EQ(NAROSpeed_status_message(-2009, sizeof msg, msg), NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_status_message(0, 0, msg), NARO_SPEED_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROSpeed_status_message(0, 8, nullptr), NARO_SPEED_E_NULL_POINTER);
    ASSERT_EQ(NAROSpeed_status_message(-2003, 6, msg), NARO_SPEED_OK);
    EXPECT_STREQ(msg, "Recor");
}

}  // namespace
