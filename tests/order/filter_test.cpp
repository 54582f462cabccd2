// The order filter against signals whose answer is known: the -3 dB bandwidth
// the weight r gives for p = 1, 2, 3; a run-up of three orders with a fixed
// tone crossing them and noise; two shafts whose orders cross, joint and
// decoupled; the angle from pulses; the solution satisfies the normal
// equations written from their definition, edges included, and does not
// depend on which outputs are asked for nor on where they are written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "naro_order.h"
#include "order/order_signals.h"
#include "order/vk.h"

namespace {

using namespace ordertest;

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

double wrap_deg(double rad) {
    double d = std::remainder(rad, kTwoPi) * 360.0 / kTwoPi;
    return std::fabs(d);
}

// Amplitude the filter gives, in the middle of a steady record, for a unit
// tone `offset` Hz away from order 1 of a shaft at a constant 1800 RPM.
double steady_response(double fs, double bw, int p, double offset) {
    const int64_t n = static_cast<int64_t>(fs * 24.0);
    const NAROOrder_settings s = settings_for(fs, {{1.0}}, {0}, bw, p);
    std::vector<double> rpm(static_cast<size_t>(n), 1800.0), x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::cos(kTwoPi * (30.0 + offset) * i / fs + 0.3);
    NAROOrder_shafts sh{};
    sh.rpm[0] = rpm.data();
    const Result r = extract(s, x, 1, sh);
    EXPECT_EQ(r.rc, NARO_ORDER_OK);
    std::vector<double> amp;
    for (int64_t i = n / 3; i < 2 * n / 3; ++i) amp.push_back(std::abs(r.e(i, 0)));
    return percentile(amp, 0.5);
}

// The full -3 dB bandwidth measured on tones above and below the order is
// the one requested, within 5 %, for every filter order.
TEST(OrderBandwidth, MeasuredMinus3dBWidthIsTheRequestedOne) {
    struct Case { double fs, bw; int p; };
    const Case cases[] = {{1000.0, 10.0, 1}, {1000.0, 10.0, 2}, {1000.0, 10.0, 3},
                          {2048.0, 2.0, 1},  {2048.0, 2.0, 2},  {1000.0, 4.0, 3}};
    for (const Case &c : cases) {
        for (double side : {1.0, -1.0}) {
            // Bisection on the offset where the response crosses 1/sqrt(2).
            double lo = 0.0, hi = c.bw * 1.5;
            for (int it = 0; it < 14; ++it) {
                const double mid = 0.5 * (lo + hi);
                (steady_response(c.fs, c.bw, c.p, side * mid) > std::sqrt(0.5) ? lo : hi) = mid;
            }
            const double measured = lo + hi;  // twice the half width
            std::printf("p=%d fs=%g requested %g Hz, measured %.4f Hz (%s side)\n", c.p, c.fs, c.bw, measured,
                        side > 0 ? "upper" : "lower");
            EXPECT_NEAR(measured / c.bw, 1.0, 0.05) << "p=" << c.p << " bw=" << c.bw;
        }
    }
}

struct RunUp {
    double fs = 2048.0, seconds = 20.0;
    Ramp ramp{600.0, 6000.0, 20.0};
    std::vector<double> orders{1.0, 2.0, 2.5};
    std::vector<double> phase{0.4, -1.2, 2.5};
    double tone_hz = 160.0, tone_amp = 0.5;
    int64_t n() const { return static_cast<int64_t>(fs * seconds); }
    // Amplitude of order j at time t: smooth, different for each order, never
    // below 0.8.
    double amp(int j, double t) const {
        const double u = t / seconds;
        return j == 0 ? 1.0 + 0.5 * u : j == 1 ? 0.8 + 0.4 * std::sin(3.0 * u) : 1.0 - 0.2 * u;
    }
    std::vector<double> signal(bool orders_on, bool tone_on, bool noise_on) const {
        std::mt19937 gen(7);
        // 20 dB below the weakest order at its weakest (amplitude 0.8).
        std::normal_distribution<double> noise(0.0, 0.1 * 0.8 * std::sqrt(0.5));
        std::vector<double> x(static_cast<size_t>(n()));
        for (int64_t i = 0; i < n(); ++i) {
            const double t = static_cast<double>(i) / fs;
            double v = 0.0;
            if (orders_on)
                for (size_t j = 0; j < orders.size(); ++j)
                    v += amp(static_cast<int>(j), t) * std::cos(kTwoPi * orders[j] * ramp.revs(t) + phase[j]);
            if (tone_on) v += tone_amp * std::cos(kTwoPi * tone_hz * t);
            if (noise_on) v += noise(gen);
            x[static_cast<size_t>(i)] = v;
        }
        return x;
    }
};

// Orders 1, 2 and 2.5 of a run-up, a fixed 160 Hz tone crossing orders 2
// and 2.5, noise 20 dB down; p = 2, 2 Hz. The tone is a line of constant
// frequency: extracted jointly with the orders as order 1 of a second "shaft"
// turning at 9600 RPM, it is told apart from them where they cross it. After
// the settling time from each end: amplitude within 0.5 % (median) and 1.5 %
// (95th percentile), phase within 1 degree; the tone alone leaves at least
// 40 dB less on the orders it crosses, crossing included. Left out of the
// joint solve, the tone is still 40 dB down once the order is 10 bandwidths
// away from it (the narrow filter rings for a while after a fast sweep
// through it).
TEST(OrderAccuracy, RunUpWithACrossingToneAndNoise) {
    const RunUp ru;
    const int64_t n = ru.n();
    NAROOrder_settings s = settings_for(ru.fs, {ru.orders, {1.0}}, {0, 0}, 2.0, 2);
    int64_t settling = 0;
    ASSERT_EQ(NAROOrder_filter_info(&s, nullptr, &settling, nullptr, nullptr, nullptr), NARO_ORDER_OK);
    const std::vector<double> rpm = ru.ramp.rpm_per_sample(ru.fs, n);
    const std::vector<double> line(static_cast<size_t>(n), ru.tone_hz * 60.0);
    NAROOrder_shafts sh{};
    sh.rpm[0] = rpm.data();
    sh.rpm[1] = line.data();
    const Result r = extract(s, ru.signal(true, true, true), 1, sh);
    ASSERT_EQ(r.rc, NARO_ORDER_OK);
    for (int j = 0; j < 3; ++j) {
        std::vector<double> amp_err, phase_err;
        for (int64_t i = settling; i < n - settling; ++i) {
            const double t = static_cast<double>(i) / ru.fs;
            const double truth = ru.amp(j, t);
            amp_err.push_back(std::fabs(std::abs(r.e(i, j)) - truth) / truth);
            phase_err.push_back(wrap_deg(std::arg(r.e(i, j)) - ru.phase[static_cast<size_t>(j)]));
            // The waveform is the envelope turned by the order's angle.
            const double wave = std::real(r.e(i, j) * std::polar(1.0, kTwoPi * ru.orders[j] * ru.ramp.revs(t)));
            ASSERT_NEAR(r.w(i, j), wave, 1e-6) << "order " << ru.orders[j] << " t " << t;
        }
        std::printf("order %g: amplitude error median %.4f %% p95 %.4f %%, phase error median %.3f p95 %.3f max %.3f deg\n",
                    ru.orders[j], 100 * percentile(amp_err, 0.5), 100 * percentile(amp_err, 0.95),
                    percentile(phase_err, 0.5), percentile(phase_err, 0.95), percentile(phase_err, 1.0));
        EXPECT_LT(percentile(amp_err, 0.5), 0.005) << "order " << ru.orders[j];
        EXPECT_LT(percentile(amp_err, 0.95), 0.015) << "order " << ru.orders[j];
        EXPECT_LT(percentile(phase_err, 1.0), 1.0) << "order " << ru.orders[j];
    }
    // The tone alone, with and without its own line in the solve.
    NAROOrder_settings alone = settings_for(ru.fs, {ru.orders}, {0}, 2.0, 2);
    const std::vector<double> tone_only = ru.signal(false, true, false);
    const Result with_line = extract(s, tone_only, 1, sh);
    const Result without = extract(alone, tone_only, 1, sh);
    ASSERT_EQ(with_line.rc, NARO_ORDER_OK);
    ASSERT_EQ(without.rc, NARO_ORDER_OK);
    for (int j : {1, 2}) {
        double worst_joint = 0.0, worst_far = 0.0;
        for (int64_t i = settling; i < n - settling; ++i) {
            worst_joint = std::max(worst_joint, std::abs(with_line.e(i, j)) / ru.tone_amp);
            const double f = ru.orders[j] * ru.ramp.hz(static_cast<double>(i) / ru.fs);
            if (std::fabs(f - ru.tone_hz) >= 10.0 * s.bandwidth)
                worst_far = std::max(worst_far, std::abs(without.e(i, j)) / ru.tone_amp);
        }
        std::printf("tone on order %g: joint with its line at most %.1f dB; alone, 10 bandwidths off, %.1f dB\n",
                    ru.orders[j], 20 * std::log10(worst_joint), 20 * std::log10(worst_far));
        EXPECT_LT(worst_joint, 0.01) << "order " << ru.orders[j];
        EXPECT_LT(worst_far, 0.01) << "order " << ru.orders[j];
    }
}

// Shaft A's order 1 sweeps through shaft B's order 1 (10 to 50 Hz against 30
// Hz). Jointly each amplitude stays within 3 % through the crossing;
// decoupled, each order sees the other as a beat where they are closer than
// the bandwidth (expected: nothing tells them apart).
TEST(OrderAccuracy, CrossingOrdersOfTwoShaftsAreSeparatedJointly) {
    const double fs = 1024.0, seconds = 16.0;
    const int64_t n = static_cast<int64_t>(fs * seconds);
    const Ramp a{600.0, 3000.0, seconds}, b{1800.0, 1800.0, seconds};
    std::vector<double> x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / fs;
        x[static_cast<size_t>(i)] = 1.0 * std::cos(kTwoPi * a.revs(t) + 0.2) + 0.7 * std::cos(kTwoPi * b.revs(t) - 1.0);
    }
    const std::vector<double> rpm_a = a.rpm_per_sample(fs, n), rpm_b = b.rpm_per_sample(fs, n);
    NAROOrder_shafts sh{};
    sh.rpm[0] = rpm_a.data();
    sh.rpm[1] = rpm_b.data();
    NAROOrder_settings s = settings_for(fs, {{1.0}, {1.0}}, {0, 0}, 2.0, 2);
    int64_t settling = 0;
    ASSERT_EQ(NAROOrder_filter_info(&s, nullptr, &settling, nullptr, nullptr, nullptr), NARO_ORDER_OK);
    const double truth[2] = {1.0, 0.7};
    for (int joint : {1, 0}) {
        s.joint = joint;
        const Result r = extract(s, x, 1, sh);
        ASSERT_EQ(r.rc, NARO_ORDER_OK);
        double worst[2] = {0.0, 0.0};
        for (int64_t i = settling; i < n - settling; ++i)
            for (int k = 0; k < 2; ++k)
                worst[k] = std::max(worst[k], std::fabs(std::abs(r.e(i, k)) - truth[k]) / truth[k]);
        std::printf("%s: worst amplitude error shaft A %.3f %%, shaft B %.3f %%\n", joint ? "joint" : "decoupled",
                    100 * worst[0], 100 * worst[1]);
        if (joint) {
            EXPECT_LT(worst[0], 0.03);
            EXPECT_LT(worst[1], 0.03);
        } else {
            // The beat: the other order's amplitude appears in full.
            EXPECT_GT(worst[0], 0.3);
            EXPECT_GT(worst[1], 0.3);
            // Decoupled is each order extracted alone (one factorization
            // shared by both): the same envelopes to rounding.
            for (int k = 0; k < 2; ++k) {
                NAROOrder_settings one = settings_for(fs, {{1.0}}, {0}, 2.0, 2);
                NAROOrder_shafts osh{};
                osh.rpm[0] = k == 0 ? rpm_a.data() : rpm_b.data();
                const Result alone = extract(one, x, 1, osh);
                ASSERT_EQ(alone.rc, NARO_ORDER_OK);
                double diff = 0.0;
                for (int64_t i = 0; i < n; ++i) diff = std::max(diff, std::abs(alone.e(i, 0) - r.e(i, k)));
                EXPECT_LT(diff, 1e-9) << "shaft " << k;
            }
        }
    }
}

// The envelopes solve_window returns satisfy the normal equations of the
// least-squares problem (docs/order.md), written here term by term from
// their definition rather than from the band: a + sum_j conj(c_k) c_j a_j
// (joint) + D^T W D a = conj(c_k) x at every sample of the window, its first
// and last p included, for every filter order, both extractions and both
// bandwidth modes. A wrong entry of the band (a weight moved by one sample, a
// coupling on the wrong side of the diagonal, a term lost at an edge) leaves
// a residual of 1e-11 to 1e-4 of the largest term; the solve's rounding
// leaves about 2e-16 of it.
TEST(OrderSolver, EnvelopesSatisfyTheNormalEquations) {
    const double fs = 1024.0;
    const Ramp ramp{900.0, 2700.0, 4.0};
    const std::vector<double> orders = {1.0, 2.5};
    struct Case {
        int p;
        bool joint, fraction;
        double bw, min_bw;  // Hz, or the fraction and its floor in Hz
    };
    const Case cases[] = {
        {1, true, false, 3.0, 1.0},  {1, false, false, 3.0, 1.0}, {2, true, false, 3.0, 1.0},
        {2, false, false, 3.0, 1.0}, {2, true, true, 0.05, 1.5},  {2, false, true, 0.05, 1.5},
        {3, true, false, 12.0, 1.0}, {3, false, true, 0.2, 8.0},  {1, true, true, 0.1, 1.0},
    };
    const int64_t M = 2500;
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> revs(M), hz(M), x(M);
    for (int64_t i = 0; i < M; ++i) {
        const double t = static_cast<double>(i) / fs;
        revs[i] = ramp.revs(t);
        hz[i] = ramp.hz(t);
        x[i] = std::cos(kTwoPi * revs[i] + 0.2) + 0.4 * std::cos(kTwoPi * 2.5 * revs[i] - 1.0) + noise(gen);
    }
    for (const Case &cs : cases) {
        SCOPED_TRACE("p " + std::to_string(cs.p) + (cs.joint ? " joint" : " decoupled") +
                     (cs.fraction ? " fraction" : " Hz"));
        NAROOrder_settings s = settings_for(fs, {orders}, {0}, cs.fraction ? 2.0 : cs.bw, cs.p);
        s.joint = cs.joint ? 1 : 0;
        if (cs.fraction) {
            s.bandwidth_mode = NARO_ORDER_BANDWIDTH_FRACTION;
            s.bandwidth = cs.bw;
            s.min_bandwidth_hz = cs.min_bw;
        }
        naroorder::Plan plan;
        ASSERT_EQ(naroorder::make_plan(s, plan), NARO_ORDER_OK);
        naroorder::Window w;
        w.length = M;
        w.revs.push_back(revs.data());
        w.hz.push_back(hz.data());
        w.x.push_back(x.data());
        w.out_begin = 0;
        w.out_end = M;
        const int K = static_cast<int>(orders.size());
        std::vector<double> env(2 * M * K);
        naroorder::Workspace ws;
        const naroorder::SolveResult res = naroorder::solve_window(plan, w, ws, env.data(), nullptr);
        ASSERT_GE(res.code, 0);
        const int p = cs.p;
        static const double d1[] = {-1.0, 1.0}, d2[] = {1.0, -2.0, 1.0}, d3[] = {-1.0, 3.0, -3.0, 1.0};
        const double *d = p == 1 ? d1 : p == 2 ? d2 : d3;
        auto a = [&](int64_t n, int k) { return 0.5 * std::complex<double>(env[2 * (n * K + k)], env[2 * (n * K + k) + 1]); };
        auto c = [&](int64_t n, int k) {
            double turns = orders[k] * revs[n];
            turns -= std::floor(turns);
            return std::polar(1.0, kTwoPi * turns);
        };
        auto weight = [&](int64_t m, int k) {
            const double b = cs.fraction ? std::max(cs.bw * orders[k] * hz[m + p / 2], cs.min_bw) : cs.bw;
            return naroorder::r2_for_bandwidth(b, fs, p);
        };
        double worst = 0.0, scale = 0.0;
        for (int k = 0; k < K; ++k) {
            // The weighted differences W D a_k, one per difference m.
            std::vector<std::complex<double>> wd(M - p);
            std::vector<double> wd_abs(M - p);
            for (int64_t m = 0; m < M - p; ++m) {
                std::complex<double> v = 0.0;
                double v_abs = 0.0;
                for (int q = 0; q <= p; ++q) {
                    v += d[q] * a(m + q, k);
                    v_abs += std::fabs(d[q]) * std::abs(a(m + q, k));
                }
                wd[m] = weight(m, k) * v;
                wd_abs[m] = weight(m, k) * v_abs;
            }
            for (int64_t n = 0; n < M; ++n) {
                std::complex<double> r = a(n, k) - std::conj(c(n, k)) * x[n];
                double r_abs = std::abs(a(n, k)) + std::fabs(x[n]);
                for (int j = 0; j < K && cs.joint; ++j)
                    if (j != k) {
                        r += std::conj(c(n, k)) * c(n, j) * a(n, j);
                        r_abs += std::abs(a(n, j));
                    }
                for (int q = 0; q <= p; ++q) {
                    const int64_t m = n - q;
                    if (m < 0 || m >= M - p) continue;
                    r += d[q] * wd[m];
                    r_abs += std::fabs(d[q]) * wd_abs[m];
                }
                worst = std::max(worst, std::abs(r));
                scale = std::max(scale, r_abs);
            }
        }
        EXPECT_LT(worst, 1e-13 * scale) << "largest residual " << worst << " of terms up to " << scale;
    }
}

// Where the outputs go does not change them: the joint solve of one channel
// over the whole window builds and solves its right-hand sides in the
// caller's envelope array, the phasors are made a block of samples at a time
// when no waveform needs them after the solve, and the samples may even lie
// inside the envelope array (then the right-hand sides stay in the
// workspace). Every way of asking must give, bit for bit, the envelopes and
// waveforms of asking for both over the whole window: a phasor taken from
// the wrong block, a right-hand side laid out for the wrong channel or
// order, or samples overwritten before they are read all change bits. The
// window spans three phasor blocks, the last one partial.
TEST(OrderSolver, OutputsDoNotDependOnWhereTheyAreWritten) {
    const double fs = 1024.0;
    const Ramp ramp{900.0, 2700.0, 9.0};
    const int64_t M = 9001;
    std::vector<double> revs(M), hz(M), x0(M), x1(M);
    for (int64_t i = 0; i < M; ++i) {
        const double t = static_cast<double>(i) / fs;
        revs[i] = ramp.revs(t);
        hz[i] = ramp.hz(t);
        x0[i] = std::cos(kTwoPi * revs[i] + 0.2) + 0.4 * std::cos(kTwoPi * 2.5 * revs[i] - 1.0) + 0.01 * std::sin(0.37 * i);
        x1[i] = 0.7 * std::sin(kTwoPi * revs[i]) + 0.02 * std::cos(0.11 * i * i);
    }
    struct Case {
        int p, channels;
        bool joint, fraction;
    };
    const Case cases[] = {
        {2, 1, true, false}, {2, 2, true, false}, {1, 1, true, true},  {3, 1, true, false},
        {2, 1, false, false}, {2, 2, false, true}, {1, 1, false, false},
    };
    const std::vector<double> orders = {1.0, 2.5};
    const int K = static_cast<int>(orders.size());
    for (const Case &cs : cases) {
        SCOPED_TRACE("p " + std::to_string(cs.p) + ", " + std::to_string(cs.channels) + " channel(s)" +
                     (cs.joint ? " joint" : " decoupled") + (cs.fraction ? " fraction" : " Hz"));
        NAROOrder_settings s = settings_for(fs, {orders}, {0}, cs.p == 3 ? 12.0 : 3.0, cs.p);
        s.joint = cs.joint ? 1 : 0;
        if (cs.fraction) {
            s.bandwidth_mode = NARO_ORDER_BANDWIDTH_FRACTION;
            s.bandwidth = 0.05;
            s.min_bandwidth_hz = 1.5;
        }
        naroorder::Plan plan;
        ASSERT_EQ(naroorder::make_plan(s, plan), NARO_ORDER_OK);
        const int C = cs.channels;
        auto window = [&](const double *first, int64_t begin, int64_t end) {
            naroorder::Window w;
            w.length = M;
            w.revs.push_back(revs.data());
            w.hz.push_back(hz.data());
            w.x.push_back(first);
            if (C == 2) w.x.push_back(x1.data());
            w.out_begin = begin;
            w.out_end = end;
            return w;
        };
        const size_t per = static_cast<size_t>(C * K);
        std::vector<double> env(2 * M * per), wave(M * per);
        naroorder::Workspace ws;
        ASSERT_EQ(naroorder::solve_window(plan, window(x0.data(), 0, M), ws, env.data(), wave.data()).code, 0);
        // The envelopes alone, the waveforms alone, each in a fresh workspace.
        {
            std::vector<double> e(env.size(), -1.0), v(wave.size(), -1.0);
            naroorder::Workspace a, b;
            ASSERT_EQ(naroorder::solve_window(plan, window(x0.data(), 0, M), a, e.data(), nullptr).code, 0);
            ASSERT_EQ(naroorder::solve_window(plan, window(x0.data(), 0, M), b, nullptr, v.data()).code, 0);
            EXPECT_EQ(std::memcmp(e.data(), env.data(), env.size() * sizeof(double)), 0) << "envelopes alone";
            EXPECT_EQ(std::memcmp(v.data(), wave.data(), wave.size() * sizeof(double)), 0) << "waveforms alone";
        }
        // Part of the window written out, with the workspace of the first call.
        {
            const int64_t begin = 4097, end = M - 5;
            std::vector<double> e(2 * (end - begin) * per), v((end - begin) * per);
            ASSERT_EQ(naroorder::solve_window(plan, window(x0.data(), begin, end), ws, e.data(), v.data()).code, 0);
            EXPECT_EQ(std::memcmp(e.data(), env.data() + 2 * begin * per, e.size() * sizeof(double)), 0) << "part";
            EXPECT_EQ(std::memcmp(v.data(), wave.data() + begin * per, v.size() * sizeof(double)), 0) << "part";
        }
        // The first channel's samples inside the envelope array, read before
        // anything is written there only if the joint solve notices. (Orders
        // solved one at a time write each order's envelopes before reading
        // the samples for the next: there the arrays must not overlap.)
        if (cs.joint) {
            std::vector<double> e(env.size());
            double *inside = e.data() + e.size() / 2;
            std::copy(x0.begin(), x0.end(), inside);
            naroorder::Workspace a;
            ASSERT_EQ(naroorder::solve_window(plan, window(inside, 0, M), a, e.data(), nullptr).code, 0);
            EXPECT_EQ(std::memcmp(e.data(), env.data(), env.size() * sizeof(double)), 0) << "samples inside";
        }
    }
}

}  // namespace
