// The stream against the whole record: every sample within 1e-6 of the
// largest envelope, whatever the blocks, for speeds and pulses, one shaft or
// two, joint or decoupled, p = 1 to 3 and either bandwidth mode; results come
// out at the documented latency, memory stays with the segment, and the
// stream's own refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "naro_order.h"
#include "order/order_signals.h"
#include "order/vk.h"

namespace {

using namespace ordertest;

struct Machine {
    double fs = 1024.0, seconds = 30.0;
    Ramp a{900.0, 2700.0, 30.0}, b{2000.0, 1400.0, 30.0};
    int64_t n() const { return static_cast<int64_t>(fs * seconds); }
    // Two channels: orders 1 and 2 of shaft A, order 1 of shaft B, noise.
    std::vector<double> data() const {
        std::mt19937 gen(3);
        std::normal_distribution<double> noise(0.0, 0.05);
        std::vector<double> x(static_cast<size_t>(2 * n()));
        for (int64_t i = 0; i < n(); ++i) {
            const double t = static_cast<double>(i) / fs;
            const double s = std::cos(kTwoPi * a.revs(t)) + 0.5 * std::cos(kTwoPi * 2.0 * a.revs(t) + 1.0) +
                             0.8 * std::cos(kTwoPi * b.revs(t) - 0.5);
            x[static_cast<size_t>(i)] = s + noise(gen);
            x[static_cast<size_t>(n() + i)] = 0.5 * s + noise(gen);
        }
        return x;
    }
};

struct StreamCase {
    const char *name;
    bool pulses;      // angle from pulses (else speed per sample)
    bool two_shafts;
    int p;
    int joint;
    bool fraction;
    int64_t block;    // samples per push
};

// Runs the stream in blocks, pulling after every push; the pulses of each
// block are those up to its last sample's time.
Result run_stream(const NAROOrder_settings &s, const std::vector<double> &x, int channels,
                  const std::vector<std::vector<double>> &pulses, const std::vector<std::vector<double>> &rpm,
                  int64_t block, int64_t *max_lag = nullptr) {
    Result r;
    r.channels = channels;
    r.orders = total_orders(s);
    r.n = static_cast<int64_t>(x.size()) / channels;
    const size_t per = static_cast<size_t>(channels * r.orders);
    r.env.assign(2 * per * static_cast<size_t>(r.n), NAN);
    r.wave.assign(per * static_cast<size_t>(r.n), NAN);
    NAROOrder_stream *st = nullptr;
    EXPECT_EQ(NAROOrder_stream_open(&s, channels, &st), NARO_ORDER_OK);
    if (!st) return r;
    int64_t got = 0;
    std::vector<size_t> pulse_at(pulses.size(), 0);
    std::vector<double> buf;
    auto drain = [&]() {
        for (;;) {
            int64_t count = 0, first = -1;
            const int32_t rc = NAROOrder_stream_pull(st, r.n - got, &count, &first, r.env.data() + 2 * per * got,
                                                     r.wave.data() + per * got);
            EXPECT_GE(rc, 0);
            if (count == 0) return;
            EXPECT_EQ(first, got);
            got += count;
        }
    };
    for (int64_t at = 0; at < r.n; at += block) {
        const int64_t count = std::min(block, r.n - at);
        buf.resize(static_cast<size_t>(count * channels));
        for (int c = 0; c < channels; ++c)
            std::copy(x.begin() + c * r.n + at, x.begin() + c * r.n + at + count, buf.begin() + c * count);
        NAROOrder_shafts sh{};
        for (int k = 0; k < s.num_shafts; ++k) {
            if (s.pulses_per_rev[k] > 0) {
                const double until = static_cast<double>(at + count - 1) / s.sample_rate;
                const size_t from = pulse_at[k];
                while (pulse_at[k] < pulses[k].size() && pulses[k][pulse_at[k]] <= until) ++pulse_at[k];
                sh.pulse_times[k] = pulses[k].data() + from;
                sh.num_pulses[k] = static_cast<int64_t>(pulse_at[k] - from);
            } else {
                sh.rpm[k] = rpm[k].data() + at;
            }
        }
        EXPECT_GE(NAROOrder_stream_push(st, buf.data(), count, &sh), 0);
        drain();
        if (max_lag) *max_lag = std::max(*max_lag, at + count - got);
    }
    // The last pulses, then the end.
    NAROOrder_shafts rest{};
    for (int k = 0; k < s.num_shafts; ++k)
        if (s.pulses_per_rev[k] > 0) {
            rest.pulse_times[k] = pulses[k].data() + pulse_at[k];
            rest.num_pulses[k] = static_cast<int64_t>(pulses[k].size() - pulse_at[k]);
        }
    EXPECT_GE(NAROOrder_stream_push(st, nullptr, 0, &rest), 0);
    drain();
    EXPECT_GE(NAROOrder_stream_finish(st), 0);
    drain();
    EXPECT_EQ(got, r.n);
    NAROOrder_stream_close(st);
    return r;
}

TEST(OrderStream, EqualsTheWholeRecordWithin1e6) {
    const StreamCase cases[] = {
        {"speed, one shaft, p=2, joint", false, false, 2, 1, false, 1000},
        {"pulses, one shaft, p=2, joint", true, false, 2, 1, false, 777},
        {"pulses, two shafts, p=2, joint", true, true, 2, 1, false, 4096},
        {"speed, two shafts, p=1, decoupled", false, true, 1, 0, false, 333},
        {"pulses, two shafts, p=3, decoupled", true, true, 3, 0, false, 2000},
        {"speed, two shafts, p=2, joint, fraction", false, true, 2, 1, true, 1500},
    };
    const Machine m;
    const std::vector<double> x = m.data();
    const int64_t n = m.n();
    const std::vector<std::vector<double>> pulses = {m.a.pulses(4, m.seconds + 1.0), m.b.pulses(1, m.seconds + 1.0)};
    const std::vector<std::vector<double>> rpm = {m.a.rpm_per_sample(m.fs, n), m.b.rpm_per_sample(m.fs, n)};
    for (const StreamCase &c : cases) {
        NAROOrder_settings s = c.two_shafts ? settings_for(m.fs, {{1.0, 2.0}, {1.0}}, {4, 1}, 3.0, c.p)
                                            : settings_for(m.fs, {{1.0, 2.0}}, {4}, 3.0, c.p);
        if (!c.pulses) s.pulses_per_rev[0] = s.pulses_per_rev[1] = 0;
        s.joint = c.joint;
        if (c.fraction) {
            s.bandwidth_mode = NARO_ORDER_BANDWIDTH_FRACTION;
            s.bandwidth = 0.1;
            s.min_bandwidth_hz = 2.0;
        }
        // Two shafts cross at about 13.5 s, sweeping 1.3 Hz/s apart: the
        // joint overlap covers twice the 11 s they take to part by five
        // bandwidths (see overlap_samples).
        if (c.two_shafts && c.joint) {
            s.overlap_samples = static_cast<int64_t>(2.0 * 11.0 * m.fs);
            s.segment_samples = 4096;
        }
        // p = 3 at 3 Hz loses about 1e-4 to rounding (see NARO_ORDER_W_LOW_PRECISION),
        // in the stream's windows and the whole record alike: 10 Hz keeps it near 1e-7.
        if (c.p == 3) s.bandwidth = 10.0;
        int64_t settling = 0, overlap = 0, segment = 0, latency = 0;
        ASSERT_EQ(NAROOrder_filter_info(&s, nullptr, &settling, &overlap, &segment, &latency), NARO_ORDER_OK);
        NAROOrder_shafts sh{};
        for (int k = 0; k < s.num_shafts; ++k) {
            sh.pulse_times[k] = pulses[k].data();
            sh.num_pulses[k] = static_cast<int64_t>(pulses[k].size());
            sh.rpm[k] = rpm[k].data();
        }
        const Result whole = extract(s, x, 2, sh);
        ASSERT_GE(whole.rc, 0) << c.name;
        int64_t lag = 0;
        const Result part = run_stream(s, x, 2, pulses, rpm, c.block, &lag);
        double peak = 0.0, worst = 0.0;
        for (size_t i = 0; i < whole.env.size(); ++i) peak = std::max(peak, std::fabs(whole.env[i]));
        // Away from the record's own edges, where the envelope rests on
        // one side only and rounding differences of the windows grow.
        const size_t per = static_cast<size_t>(2 * whole.orders);
        for (size_t i = static_cast<size_t>(settling) * per; i < static_cast<size_t>(n - settling) * per; ++i) {
            worst = std::max(worst, std::fabs(part.wave[i] - whole.wave[i]));
            worst = std::max(worst, std::fabs(part.env[2 * i] - whole.env[2 * i]));
            worst = std::max(worst, std::fabs(part.env[2 * i + 1] - whole.env[2 * i + 1]));
        }
        std::printf("%s: segment %lld, overlap %lld, largest difference %.2e of the peak, lag %lld\n", c.name,
                    static_cast<long long>(segment), static_cast<long long>(overlap), worst / peak,
                    static_cast<long long>(lag));
        EXPECT_LT(worst, 1e-6 * peak) << c.name;
        // Results come out no later than the documented latency (a pulse
        // shaft may add the time to its next two pulses).
        EXPECT_LE(lag, latency + c.block + (c.pulses ? static_cast<int64_t>(2.0 * m.fs / (900.0 / 60.0)) : 0))
            << c.name;
    }
}

// Short segments (much shorter than the overlap) still give the record.
TEST(OrderStream, ShortSegmentsGiveTheSameResult) {
    const Machine m;
    const std::vector<double> x = m.data();
    const int64_t n = m.n();
    const std::vector<std::vector<double>> rpm = {m.a.rpm_per_sample(m.fs, n)};
    NAROOrder_settings s = settings_for(m.fs, {{1.0, 2.0}}, {0}, 3.0, 2);
    s.segment_samples = 100;
    NAROOrder_shafts sh{};
    sh.rpm[0] = rpm[0].data();
    const Result whole = extract(s, x, 2, sh);
    const Result part = run_stream(s, x, 2, {{}}, rpm, 100);
    double peak = 0.0, worst = 0.0;
    for (size_t i = 0; i < whole.env.size(); ++i) {
        peak = std::max(peak, std::fabs(whole.env[i]));
        worst = std::max(worst, std::fabs(part.env[i] - whole.env[i]));
    }
    EXPECT_LT(worst, 1e-6 * peak);
}

// The stream's windows reuse the factor of the previous window where the
// matrix is the same (bandwidth in Hz, same length). Solving a sequence of
// windows with one workspace must give, bit for bit, what a fresh workspace
// gives for each window: where the factor is reused and where it must not
// be (another length, fraction mode whose weights follow the speed, another
// filter order or bandwidth in the same workspace).
TEST(OrderStream, ReusedFactorIsTheFreshSolveBitForBit) {
    const double fs = 1024.0;
    const Ramp ramp{900.0, 2700.0, 8.0};
    struct Step {
        int64_t start, length;  // samples of the record the window covers
        int p;
        double bw;              // Hz, or the fraction when `fraction`
        bool fraction;
        int orders;             // orders 1 .. of one shaft, solved one by one
    };
    // One workspace goes through these windows in order.
    const Step steps[] = {
        {0, 3000, 2, 3.0, false, 1},    // first factorization
        {2000, 3000, 2, 3.0, false, 1}, // same length: factor reused
        {4000, 3000, 2, 3.0, false, 2}, // reused for two orders
        {5000, 2500, 2, 3.0, false, 2}, // shorter: factored anew
        {5500, 2500, 3, 3.0, false, 1}, // another p
        {1000, 2500, 3, 4.0, false, 1}, // another bandwidth
        {3000, 2500, 2, 0.05, true, 2}, // fraction: weights follow the speed
        {5000, 2500, 2, 0.05, true, 2}, // same length, other speeds
        {1000, 2500, 2, 3.0, false, 1}, // back to Hz after fraction mode
        {2500, 2500, 2, 3.0, false, 1}, // reused again
        {2500, 2500, 1, 3.0, false, 2}, // p = 1: the tridiagonal factor
        {4000, 2500, 1, 3.0, false, 1}, // ... reused
        {4000, 3000, 1, 0.05, true, 1}, // ... in fraction mode
    };
    const int64_t total = 8000;
    std::vector<double> revs(total), hz(total), x(total);
    for (int64_t i = 0; i < total; ++i) {
        const double t = static_cast<double>(i) / fs;
        revs[i] = ramp.revs(t);
        hz[i] = ramp.hz(t);
        x[i] = std::cos(kTwoPi * ramp.revs(t)) + 0.3 * std::sin(kTwoPi * 2.0 * ramp.revs(t)) + 0.01 * std::sin(0.37 * i * i);
    }
    naroorder::Workspace reused;
    for (const Step &st : steps) {
        NAROOrder_settings s = settings_for(fs, {st.orders == 1 ? std::vector<double>{1.0} : std::vector<double>{1.0, 2.0}},
                                            {0}, st.fraction ? 1.0 : st.bw, st.p);
        s.joint = 0;
        if (st.fraction) {
            s.bandwidth_mode = NARO_ORDER_BANDWIDTH_FRACTION;
            s.bandwidth = st.bw;
            s.min_bandwidth_hz = 1.0;
        }
        naroorder::Plan plan;
        ASSERT_EQ(naroorder::make_plan(s, plan), NARO_ORDER_OK);
        naroorder::Window w;
        w.length = st.length;
        w.revs.push_back(revs.data() + st.start);
        w.hz.push_back(hz.data() + st.start);
        w.x.push_back(x.data() + st.start);
        w.out_begin = 0;
        w.out_end = st.length;
        const size_t outs = static_cast<size_t>(st.length * st.orders);
        std::vector<double> env_a(2 * outs), wave_a(outs), env_b(2 * outs), wave_b(outs);
        naroorder::Workspace fresh;
        const naroorder::SolveResult a = naroorder::solve_window(plan, w, fresh, env_a.data(), wave_a.data());
        const naroorder::SolveResult b = naroorder::solve_window(plan, w, reused, env_b.data(), wave_b.data());
        ASSERT_EQ(a.code, NARO_ORDER_OK) << "window at " << st.start;
        ASSERT_EQ(b.code, NARO_ORDER_OK) << "window at " << st.start;
        EXPECT_EQ(std::memcmp(env_a.data(), env_b.data(), env_a.size() * sizeof(double)), 0) << "window at " << st.start;
        EXPECT_EQ(std::memcmp(wave_a.data(), wave_b.data(), wave_a.size() * sizeof(double)), 0) << "window at " << st.start;
    }
}

TEST(OrderStream, RefusesWhatItCannotTake) {
    NAROOrder_settings s = settings_for(1000.0, {{1.0}}, {0}, 5.0, 2);
    s.segment_samples = 256;
    int64_t overlap = 0;
    ASSERT_EQ(NAROOrder_filter_info(&s, nullptr, nullptr, &overlap, nullptr, nullptr), NARO_ORDER_OK);
    NAROOrder_stream *st = nullptr;
    ASSERT_EQ(NAROOrder_stream_open(&s, 1, &st), NARO_ORDER_OK);
    std::vector<double> x(256, 0.5), rpm(256, 1200.0);
    NAROOrder_shafts sh{};
    sh.rpm[0] = rpm.data();
    // A block longer than a segment, a NaN, a negative speed: nothing taken.
    std::vector<double> big(257, 0.0), big_rpm(257, 1200.0);
    NAROOrder_shafts bsh{};
    bsh.rpm[0] = big_rpm.data();
    EXPECT_EQ(NAROOrder_stream_push(st, big.data(), 257, &bsh), NARO_ORDER_E_INVALID_PARAMETER);
    x[10] = NAN;
    EXPECT_EQ(NAROOrder_stream_push(st, x.data(), 256, &sh), NARO_ORDER_E_NOT_FINITE);
    x[10] = 0.5;
    rpm[3] = -1.0;
    EXPECT_EQ(NAROOrder_stream_push(st, x.data(), 256, &sh), NARO_ORDER_E_ANGLE_BACKWARDS);
    rpm[3] = 1200.0;
    // Pushing without pulling fills it; a pull makes room again.
    int32_t rc = 0;
    int pushes = 0;
    while ((rc = NAROOrder_stream_push(st, x.data(), 256, &sh)) == NARO_ORDER_OK) ++pushes;
    EXPECT_EQ(rc, NARO_ORDER_E_FULL);
    EXPECT_GE(pushes * 256, 256 + overlap);
    std::vector<double> wave(256);
    int64_t count = 0, taken = 0;
    do {
        EXPECT_EQ(NAROOrder_stream_pull(st, 256, &count, nullptr, nullptr, wave.data()), NARO_ORDER_OK);
        taken += count;
    } while (count > 0);
    EXPECT_GE(taken, 256);
    EXPECT_EQ(NAROOrder_stream_push(st, x.data(), 256, &sh), NARO_ORDER_OK);
    EXPECT_GE(NAROOrder_stream_finish(st), 0);
    EXPECT_EQ(NAROOrder_stream_push(st, x.data(), 256, &sh), NARO_ORDER_E_STATE);
    EXPECT_EQ(NAROOrder_stream_finish(st), NARO_ORDER_E_STATE);
    EXPECT_EQ(NAROOrder_stream_close(st), NARO_ORDER_OK);
    EXPECT_EQ(NAROOrder_stream_close(nullptr), NARO_ORDER_OK);

    // A pulse shaft that never got three pulses cannot finish.
    s.pulses_per_rev[0] = 1;
    ASSERT_EQ(NAROOrder_stream_open(&s, 1, &st), NARO_ORDER_OK);
    const double two[] = {0.01, 0.06};
    NAROOrder_shafts psh{};
    psh.pulse_times[0] = two;
    psh.num_pulses[0] = 2;
    EXPECT_EQ(NAROOrder_stream_push(st, x.data(), 256, &psh), NARO_ORDER_OK);
    // Pulses must keep increasing across pushes.
    const double back[] = {0.05};
    psh.pulse_times[0] = back;
    psh.num_pulses[0] = 1;
    EXPECT_EQ(NAROOrder_stream_push(st, nullptr, 0, &psh), NARO_ORDER_E_ANGLE_BACKWARDS);
    EXPECT_EQ(NAROOrder_stream_finish(st), NARO_ORDER_E_TOO_FEW_PULSES);
    NAROOrder_stream_close(st);
}

}  // namespace
