// Synthetic machines for the order filter's tests: a shaft whose speed ramps
// linearly, with its exact angle, and the complex envelope an order of known
// amplitude and phase must give.
#ifndef NARO_TESTS_ORDER_SIGNALS_H
#define NARO_TESTS_ORDER_SIGNALS_H

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "naro_order.h"

namespace ordertest {

constexpr double kTwoPi = 6.283185307179586;

// Speed ramping linearly from rpm0 to rpm1 over `seconds`.
struct Ramp {
    double rpm0, rpm1, seconds;
    double rpm(double t) const { return rpm0 + (rpm1 - rpm0) * t / seconds; }
    double hz(double t) const { return rpm(t) / 60.0; }
    // Revolutions from t = 0.
    double revs(double t) const { return (rpm0 * t + 0.5 * (rpm1 - rpm0) * t * t / seconds) / 60.0; }
    // The time of `revs` revolutions (the root of the quadratic above).
    double time_of(double r) const {
        const double a = 0.5 * (rpm1 - rpm0) / seconds / 60.0, b = rpm0 / 60.0;
        if (std::fabs(a) < 1e-15) return r / b;
        return (-b + std::sqrt(b * b + 4.0 * a * r)) / (2.0 * a);
    }
    std::vector<double> rpm_per_sample(double fs, int64_t n) const {
        std::vector<double> v(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = rpm(static_cast<double>(i) / fs);
        return v;
    }
    std::vector<double> pulses(int ppr, double t_end) const {
        std::vector<double> p;
        for (int64_t j = 0;; ++j) {
            const double t = time_of(static_cast<double>(j) / ppr);
            if (t > t_end) break;
            p.push_back(t);
        }
        return p;
    }
};

// Settings with one entry per shaft: its orders, pulses per revolution.
inline NAROOrder_settings settings_for(double fs, const std::vector<std::vector<double>> &orders,
                                       const std::vector<int> &ppr, double bw = 2.0, int p = 2) {
    NAROOrder_settings s;
    NAROOrder_default_settings(&s);
    s.sample_rate = fs;
    s.num_shafts = static_cast<int32_t>(orders.size());
    int at = 0;
    for (size_t sh = 0; sh < orders.size(); ++sh) {
        s.pulses_per_rev[sh] = ppr[sh];
        s.num_orders[sh] = static_cast<int32_t>(orders[sh].size());
        for (double k : orders[sh]) s.orders[at++] = k;
    }
    s.bandwidth = bw;
    s.filter_order = p;
    return s;
}

struct Result {
    int32_t rc = 0;
    int64_t n = 0;
    int channels = 1, orders = 1;
    std::vector<double> env, wave;
    std::complex<double> e(int64_t i, int k, int c = 0) const {
        const size_t o = static_cast<size_t>((i * channels + c) * orders + k);
        return {env[2 * o], env[2 * o + 1]};
    }
    double w(int64_t i, int k, int c = 0) const { return wave[static_cast<size_t>((i * channels + c) * orders + k)]; }
};

inline int total_orders(const NAROOrder_settings &s) {
    int k = 0;
    for (int sh = 0; sh < s.num_shafts; ++sh) k += s.num_orders[sh];
    return k;
}

inline Result extract(const NAROOrder_settings &s, const std::vector<double> &data, int channels,
                      const NAROOrder_shafts &shafts) {
    Result r;
    r.channels = channels;
    r.orders = total_orders(s);
    r.n = static_cast<int64_t>(data.size()) / channels;
    const size_t per = static_cast<size_t>(r.n * channels * r.orders);
    r.env.assign(2 * per, NAN);
    r.wave.assign(per, NAN);
    r.rc = NAROOrder_extract(&s, data.data(), channels, r.n, &shafts, r.env.data(), r.wave.data());
    return r;
}

}  // namespace ordertest

#endif
