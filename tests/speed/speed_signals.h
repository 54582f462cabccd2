// Synthetic machine signals whose speed is known in closed form: the speed
// ramps linearly, so the angle in revolutions is f0 t + a t^2 / 2.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace speedtest {

constexpr double kPi = 3.14159265358979323846;

struct Machine {
    double rate = 4096.0;
    double seconds = 10.0;
    double rpm_start = 600.0, rpm_stop = 6000.0;
    std::vector<std::pair<double, double>> orders = {{1.0, 0.5}, {2.0, 1.0}, {3.0, 0.4}};
    double resonance_hz = 110.0, resonance_amp = 2.0;  // a fixed line louder than any order
    double noise_rms = 0.0707;                          // 20 dB below the unit order
    double fade_at = -1.0;                              // orders vanish from here on (s), < 0: never
    double silent_from = 0.0, silent_to = 0.0;          // the silent orders are absent in [from, to) (s)
    std::vector<double> silent;                         // orders silent there (by order number)
    unsigned seed = 7;

    double accel() const { return (rpm_stop - rpm_start) / 60.0 / seconds; }  // rev/s^2
    double rpm(double t) const { return rpm_start + (rpm_stop - rpm_start) * t / seconds; }
    double angle(double t) const { return rpm_start / 60.0 * t + 0.5 * accel() * t * t; }
    int64_t samples() const { return static_cast<int64_t>(std::llround(seconds * rate)); }

    std::vector<double> signal() const {
        std::mt19937 gen(seed);
        std::normal_distribution<double> noise(0.0, noise_rms);
        std::vector<double> x(static_cast<size_t>(samples()));
        for (size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            double v = resonance_amp * std::sin(2.0 * kPi * resonance_hz * t);
            if (fade_at < 0.0 || t < fade_at)
                for (const auto &o : orders) {
                    const bool hushed = t >= silent_from && t < silent_to &&
                                        std::find(silent.begin(), silent.end(), o.first) != silent.end();
                    if (!hushed) v += o.second * std::sin(2.0 * kPi * o.first * angle(t) + 0.4 * o.first);
                }
            x[i] = v + (noise_rms > 0.0 ? noise(gen) : 0.0);
        }
        return x;
    }
};

// A plate-like run-up: order 4 dominant, orders 1, 2 and 5 weak, a constant
// 46 Hz line and noise.
inline Machine plate() {
    Machine m;
    m.rpm_start = 324.0;
    m.rpm_stop = 3590.0;
    m.orders = {{4.0, 1.0}, {1.0, 0.2}, {2.0, 0.2}, {5.0, 0.3}};
    m.resonance_hz = 46.0;
    m.resonance_amp = 1.0;
    return m;
}

}  // namespace speedtest
