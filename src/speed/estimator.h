// Shaft speed from the vibration: short-time spectrum, ridge search with a
// bounded acceleration, sub-bin refinement, fusion over orders and robust
// smoothing; pulse times by integrating the result. Plain C++ with
// exceptions; src/speed/capi.cpp is the C boundary in front of it.
#ifndef NARO_SPEED_ESTIMATOR_H
#define NARO_SPEED_ESTIMATOR_H

#include <cstdint>
#include <vector>

#include "naro_speed.h"

namespace narospeed {

// Settings with every automatic choice made.
struct Plan {
    double sample_rate = 0.0;
    double rpm_low = 0.0, rpm_high = 0.0;
    std::vector<double> orders;
    int64_t frame_samples = 0;   // window length
    int64_t hop_samples = 0;
    int64_t fft_size = 0;        // power of two, at least twice the window
    double smooth_seconds = 0.0;
    double max_accel_rpm_per_s = 0.0;
    double lost_confidence = 0.5;
    double bin_hz() const { return sample_rate / static_cast<double>(fft_size); }
    double hop_seconds() const { return static_cast<double>(hop_samples) / sample_rate; }
};

// Checks the settings and makes the automatic choices; returns 0 or the
// NARO_SPEED_E_* code of the first fault.
int32_t make_plan(const NAROSpeed_settings &s, Plan &out);

// Frames of num_samples samples (0 when shorter than one frame).
int64_t frame_count(const Plan &p, int64_t num_samples);

struct Curve {
    std::vector<double> time_seconds, rpm, confidence, ridge_rpm;
};

// The estimate for data laid out channel after channel (num_samples each),
// spectra of the listed channels added. Throws std::bad_alloc only.
Curve estimate(const Plan &p, const double *data, int64_t num_samples,
               const std::vector<int32_t> &channels);

// Pulse times of a curve (see NAROSpeed_pulses).
std::vector<double> pulses(const double *time_seconds, const double *rpm, const double *confidence,
                           int64_t num_frames, int32_t pulses_per_rev, double min_confidence);

}  // namespace narospeed

#endif
