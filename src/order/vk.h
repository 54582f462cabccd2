// The order filter behind libnaroorder: the settings turned into a plan, the
// shaft angle per sample, the weight r from a bandwidth, and the banded
// solve of one window of samples. Plain C++ with exceptions (std::bad_alloc
// only); src/order/capi.cpp is the C boundary in front of it.
#ifndef NARO_ORDER_VK_H
#define NARO_ORDER_VK_H

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "naro_order.h"

namespace naroorder {

// Settings checked, with every automatic choice made.
struct Plan {
    double sample_rate = 0.0;
    int p = 2;
    int num_shafts = 1;
    std::vector<int> ppr;          // per shaft; 0: angle from speed
    std::vector<int> shaft_of;     // per order
    std::vector<double> order;     // per order
    bool fraction = false;         // bandwidth a fraction of the order frequency
    double bandwidth = 2.0;
    double min_bandwidth_hz = 1.0;
    bool joint = true;
    double r2_narrow = 0.0;        // r^2 of the narrowest bandwidth allowed
    int64_t settling = 0;          // edge transient down to 1e-3
    int64_t overlap = 0;           // ... down to 1e-9
    int64_t segment = 0;
    int num_orders() const { return static_cast<int>(order.size()); }
};

// Checks the settings; 0 or the NARO_ORDER_E_* code of the first fault.
int32_t make_plan(const NAROOrder_settings &s, Plan &out);

// r^2 for a full -3 dB bandwidth of bw_hz at sample rate fs and filter order
// p (docs/order.md): (sqrt 2 - 1) / (2 sin(pi bw / (2 fs)))^(2p).
double r2_for_bandwidth(double bw_hz, double fs, int p);

// Per-sample decay of the filter's response for weight r^2: the largest
// magnitude inside the unit circle of the roots of 1 + r^2 (2 - z - 1/z)^p.
double decay_rate(double r2, int p);

// Samples for a transient decaying at rho per sample to fall to tol.
int64_t samples_to_decay(double rho, double tol);

// Slope (revolutions per second) of the monotone cubic at stored pulse i of
// t[0..m): pulse i is the shaft's pulse number j0 + i; `final` says the last
// stored pulse is the shaft's last. delta = 1 / pulses per revolution.
double pulse_slope(const double *t, int64_t m, int64_t i, int64_t j0, bool final, double delta);

// Angle (revolutions) and speed (Hz) at samples n0 .. n0+count-1 from the
// stored pulses (see pulse_slope). Samples must lie where the angle is known:
// final, or before t[m-2]. Returns whether a sample lay more than one pulse
// interval outside the pulses.
bool angle_from_pulses(const double *t, int64_t m, int64_t j0, bool final, int ppr, double fs, int64_t n0,
                       int64_t count, double *revs, double *hz);

// Checks of pulse times and speeds: 0, -3003 or -3004. `after` is the time
// the first pulse must follow (-infinity for none).
int32_t check_pulses(const double *t, int64_t m, double after);
int32_t check_rpm(const double *rpm, int64_t m);

// One window of samples to solve.
struct Window {
    int64_t length = 0;                 // samples M
    std::vector<const double *> revs;   // per shaft, M angles
    std::vector<const double *> hz;     // per shaft, M speeds (Hz)
    std::vector<const double *> x;      // per channel, M samples
    int64_t out_begin = 0, out_end = 0; // the samples written out
};

// Uninitialised storage for the large working arrays: grown when needed,
// never cleared (every element read is written first), and asked for huge
// pages when large, so that a long record costs few page faults.
template <class T>
class Buffer {
public:
    T *get(size_t n) {
        if (n > size_) {
            release();
            data_ = static_cast<T *>(allocate(n * sizeof(T)));
            size_ = n;
        }
        return data_;
    }
    T *data() const { return data_; }
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { release(); }

private:
    static void *allocate(size_t bytes);
    void release();
    T *data_ = nullptr;
    size_t size_ = 0;
};

struct Workspace {
    // joint: the complex band, the right-hand sides (unless written in the
    // caller's envelopes), the phasors (a block of samples unless the
    // waveform needs them after the solve; solve_real: one order's)
    Buffer<std::complex<double>> ab, b, phasor;
    Buffer<double> rab, rb;                       // one order at a time: real band
    // rab holds the factor of the real band of this length, filter order
    // and constant weight (bandwidth in Hz); factored_length -1: none.
    int64_t factored_length = -1;
    int factored_p = 0;
    double factored_r2 = 0.0;
    Buffer<double> weight;
    std::vector<int> group;  // the orders of one system
};

struct SolveResult {
    int32_t code = 0;
    double r2_max = 0.0;   // largest weight used
};

// Solves the window and writes samples [out_begin, out_end) of it into env
// ((n - out_begin) * C + c) * K + k complex pairs) and wave (same, doubles);
// either may be null. code: 0, -3008, -3011, -3014 or -3002 (too long for LAPACK's
// 32-bit sizes).
SolveResult solve_window(const Plan &plan, const Window &w, Workspace &ws, double *env, double *wave);

// The precision a weight leaves: 0, the warning 3, or -3014 (refused).
int32_t precision_check(double r2_max, int p, bool joint);

}  // namespace naroorder

#endif
