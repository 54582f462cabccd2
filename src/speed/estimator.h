// Shaft speed from the vibration: short-time spectrum, ridge search with a
// bounded acceleration, sub-bin refinement, fusion over orders and robust
// smoothing; pulse times by integrating the result. Plain C++ with
// exceptions; src/speed/capi.cpp is the C boundary in front of it.
#ifndef NARO_SPEED_ESTIMATOR_H
#define NARO_SPEED_ESTIMATOR_H

#include <cstddef>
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
    double anchor_seconds = 0.0, anchor_hz = 0.0;  // a point on the first order's ridge; hz 0: none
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
    std::vector<double> alternative;  // per frame: another order the first order's ridge may be; 0: none
    bool range_wrong = false;         // the ridge keeps to an end of the range, or the range misses the lines
};

// Centre time of each of `frames` frames, s from the first sample.
std::vector<double> frame_times(const Plan &p, int64_t frames);

// The five steps of the estimate (see estimator.cpp), each handed what the
// steps before it made.

// 1. Short-time spectra of the listed channels (data channel after channel,
//    num_samples each), added in power, over the bins the orders can reach.
struct Spectra {
    int64_t frames = 0, bins = 0;  // bins reach twice the highest order's band (the range check)
    int64_t core_bins = 0;         // those the orders' bands reach: the ridge and its refinement
    std::vector<double> mag;      // frames x bins magnitudes, frame after frame
    std::vector<uint8_t> broken;  // per frame: its window holds a non-finite sample (row all 0)
    double at(int64_t j, int64_t b) const { return mag[static_cast<std::size_t>(j * bins + b)]; }
};
Spectra spectra(const Plan &p, const double *data, int64_t num_samples, const std::vector<int32_t> &channels);

// 2. The ridge through a speed grid, and the statistics of the spectra the
//    later steps share.
struct Ridge {
    double rpm_low = 0.0, step_rpm = 0.0;  // the speed grid: rpm_low + step_rpm * i
    int32_t speeds = 0;                    // grid points
    std::vector<int32_t> path;             // grid index per frame
    std::vector<double> floor;             // per order and frame (order after order): median magnitude of its band
    std::vector<double> still;             // per bin: its median magnitude over time
    int64_t reach_bins = 0;                // about three widths of a peak
    double rpm(std::size_t j) const { return rpm_low + step_rpm * path[j]; }
};
Ridge find_ridge(const Plan &p, const Spectra &s);

// 3. Per frame and order (frame after frame), the peak nearest the ridge
//    refined below the bin width, and its quality in [0, 1].
struct Observation {
    double rpm = 0.0;
    double quality = 0.0;
};
std::vector<Observation> refine(const Plan &p, const Spectra &s, const Ridge &r);

// 4. The robust smoothed speed of every frame (NaN where nothing supports it)
//    and its confidence.
struct Smoothed {
    std::vector<double> fit, confidence;
};
Smoothed smooth(const Plan &p, const std::vector<double> &time_seconds, const std::vector<Observation> &obs);

// The harmonic-neighbour check of the first order's ridge in every frame
// (the ridge read as another order explains the spectrum as well: the frame
// keeps only a share of its confidence), skipped when an anchor fixes the
// ridge; and the check of the range.
struct OrderCheck {
    std::vector<double> alternative;  // per frame: the other reading's order; 0: none
    std::vector<double> share;        // per frame: share of its confidence the frame keeps
    int64_t frames = 0;               // frames whose windows hold finite samples only
    int64_t pinned = 0;               // of those, frames whose ridge lies at an end of the range
    int64_t peaks = 0;                // frames with a clear moving line near the bands
    int64_t peaks_in_range = 0;       // of those, frames whose line lies in an order's band
    bool range_wrong = false;
};
OrderCheck check_orders(const Plan &p, const Spectra &s, const Ridge &r);

// 5. The curve's speeds and confidences: 0 outside the range and for frames
//    touching a non-finite sample, the check's share of it elsewhere; no
//    speed under the lost threshold.
void keep_confident(const Plan &p, const Smoothed &sm, const Spectra &s, const OrderCheck &check, Curve &c);

// The estimate: the five steps in turn. Throws std::bad_alloc only.
Curve estimate(const Plan &p, const double *data, int64_t num_samples,
               const std::vector<int32_t> &channels);

// Pulse times of a curve (see NAROSpeed_pulses): their number, worked out
// per stretch without placing them (a double, so that an absurd count stays
// representable), and the pulses themselves written to out, which holds
// `room` of them (pulse_count; never more are written). Neither allocates.
double pulse_count(const double *time_seconds, const double *rpm, const double *confidence, int64_t num_frames,
                   int32_t pulses_per_rev, double min_confidence);
void place_pulses(const double *time_seconds, const double *rpm, const double *confidence, int64_t num_frames,
                  int32_t pulses_per_rev, double min_confidence, double *out, int64_t room);

}  // namespace narospeed

#endif
