// The C boundary of libnarospeed: each call checks its arguments in the
// documented order, then makes one guarded call into the estimator. No
// exception leaves this file.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "common/guard.h"
#include "naro_speed.h"
#include "speed/estimator.h"

// The settings block crosses the boundary by pointer: its layout is fixed.
static_assert(sizeof(NAROSpeed_settings) == 136, "NAROSpeed_settings layout");
// The asserted offsets fix where every field lies: the orders array starts at byte 24 and
// num_orders at byte 88, so the array takes 64 bytes. A header and a library built with different
// padding would fail here at compile time rather than misread fields at run time.
static_assert(offsetof(NAROSpeed_settings, orders) == 24, "NAROSpeed_settings layout");
static_assert(offsetof(NAROSpeed_settings, num_orders) == 88, "NAROSpeed_settings layout");
static_assert(offsetof(NAROSpeed_settings, frame_seconds) == 96, "NAROSpeed_settings layout");
static_assert(offsetof(NAROSpeed_settings, lost_confidence) == 128, "NAROSpeed_settings layout");

namespace {

// Every estimator call runs through this wrapper, which is given the two codes it may report: out
// of memory and internal error.
template <class Body>
int32_t guarded(Body &&body) noexcept {
    return naro_common::guarded<NARO_SPEED_E_NO_MEMORY, NARO_SPEED_E_INTERNAL>(std::forward<Body>(body));
}

// An unknown code gives nullptr, which NAROSpeed_status_message reports as
// NARO_SPEED_E_INVALID_PARAMETER.
const char *message_of(int32_t code) {
    switch (code) {
    case NARO_SPEED_OK: return "No error.";
    case NARO_SPEED_W_PARTLY_LOST: return "Some frames lost the ridge; their speed is not reported.";
    case NARO_SPEED_E_NULL_POINTER: return "Null pointer passed.";
    case NARO_SPEED_E_INVALID_PARAMETER: return "Invalid parameter value specified.";
    case NARO_SPEED_E_TOO_SHORT: return "Recording shorter than one analysis frame.";
    case NARO_SPEED_E_BUFFER_TOO_SMALL: return "Output buffer too small.";
    case NARO_SPEED_E_RIDGE_LOST: return "The ridge was lost in every frame: no speed estimated.";
    case NARO_SPEED_E_NO_MEMORY: return "Not enough memory available.";
    case NARO_SPEED_E_INTERNAL: return "Internal error.";
    case NARO_SPEED_E_RANGE:
        return "The ridge keeps to an end of the RPM range, or the range holds few of the clearest moving lines: "
               "the range (or the order) is likely wrong.";
    default: return nullptr;
    }
}

}  // namespace

extern "C" {

// Zeroing the block leaves frame_seconds, hop_seconds, smooth_seconds and max_accel_rpm_per_s at
// 0, which make_plan reads as "derive it". It also leaves sample_rate and the RPM range at 0,
// which make_plan rejects, so the caller must set those three.
NARO_SPEED_API int32_t NAROSpeed_default_settings(NAROSpeed_settings *settings) {
    if (!settings) return NARO_SPEED_E_NULL_POINTER;
    std::memset(settings, 0, sizeof *settings);
    settings->orders[0] = 1.0;
    settings->num_orders = 1;
    settings->lost_confidence = 0.5;
    return NARO_SPEED_OK;
}

// The frame count uses the same plan as the estimate. For example, frame_seconds 0.1 at 10 kHz
// gives 1000-sample frames and a default hop of 125 samples. A 2000-sample recording then gives
// (2000 - 1000) / 125 + 1 = 9 frames.
NARO_SPEED_API int32_t NAROSpeed_frame_count(const NAROSpeed_settings *settings, int64_t num_samples,
                                             int32_t *out_frames) {
    if (!settings || !out_frames) return NARO_SPEED_E_NULL_POINTER;
    return guarded([&]() -> int32_t {
        narospeed::Plan plan;
        const int32_t rc = narospeed::make_plan(*settings, plan);
        if (rc != 0) return rc;
        // The settings are judged first, so bad settings are reported before a negative sample
        // count.
        if (num_samples < 0) return NARO_SPEED_E_INVALID_PARAMETER;
        const int64_t frames = narospeed::frame_count(plan, num_samples);
        if (frames < 1) return NARO_SPEED_E_TOO_SHORT;
        // A count too large for the int32 output is refused instead of truncated.
        if (frames > INT32_MAX) return NARO_SPEED_E_INVALID_PARAMETER;
        *out_frames = static_cast<int32_t>(frames);
        return NARO_SPEED_OK;
    });
}

// The data is channel after channel: channel c starts at data + c * num_samples. Each of the four
// required output arrays needs room for one value per frame. out_ridge_rpm and out_alternative may
// be null.
NARO_SPEED_API int32_t NAROSpeed_estimate_anchored(const NAROSpeed_settings *settings, const NAROSpeed_anchor *anchor,
                                                   const double *data, int32_t num_channels, int64_t num_samples,
                                                   const int32_t *channels, int32_t num_use, int32_t capacity,
                                                   int32_t *out_frames, double *out_time_seconds, double *out_rpm,
                                                   double *out_confidence, double *out_ridge_rpm,
                                                   double *out_alternative) {
    if (!settings || !data || !out_frames || !out_time_seconds || !out_rpm || !out_confidence)
        return NARO_SPEED_E_NULL_POINTER;
    if (num_channels < 1 || num_samples < 0) return NARO_SPEED_E_INVALID_PARAMETER;
    // num_use is only read when a channel list is given; a null list uses every channel.
    if (channels && num_use < 1) return NARO_SPEED_E_INVALID_PARAMETER;
    return guarded([&]() -> int32_t {
        narospeed::Plan plan;
        int32_t rc = narospeed::make_plan(*settings, plan);
        if (rc != 0) return rc;
        std::vector<int32_t> use;
        if (channels) {
            for (int32_t i = 0; i < num_use; ++i) {
                const int32_t c = channels[i];
                // Each listed channel must exist and appear once; for example, {0, 2, 0} is
                // refused at its third entry.
                if (c < 0 || c >= num_channels) return NARO_SPEED_E_INVALID_PARAMETER;
                for (int32_t u : use)
                    if (u == c) return NARO_SPEED_E_INVALID_PARAMETER;
                use.push_back(c);
            }
        } else {
            for (int32_t c = 0; c < num_channels; ++c) use.push_back(c);
        }
        const int64_t frames = narospeed::frame_count(plan, num_samples);
        if (frames < 1) return NARO_SPEED_E_TOO_SHORT;
        if (frames > INT32_MAX) return NARO_SPEED_E_INVALID_PARAMETER;
        // The anchor is read as the first order. For example, 30 Hz with orders[0] = 2 means 900
        // rpm, which must lie inside the RPM range. Any hz at or below zero gives rpm at or below
        // zero, which is under rpm_low and so refused. Once set, the anchor pins the ridge in its
        // frame, and the estimator skips its order check.
        if (anchor) {
            // A point on the first order's ridge, inside the recording and the range.
            const double duration = static_cast<double>(num_samples) / plan.sample_rate;
            const double rpm = 60.0 * anchor->hz / plan.orders[0];
            if (!(std::isfinite(anchor->time_seconds) && anchor->time_seconds >= 0.0 && anchor->time_seconds <= duration &&
                  std::isfinite(anchor->hz) && rpm >= plan.rpm_low && rpm <= plan.rpm_high))
                return NARO_SPEED_E_INVALID_PARAMETER;
            plan.anchor_seconds = anchor->time_seconds;
            plan.anchor_hz = anchor->hz;
        }
        *out_frames = static_cast<int32_t>(frames);
        if (capacity < frames) return NARO_SPEED_E_BUFFER_TOO_SMALL;
        const narospeed::Curve c = narospeed::estimate(plan, data, num_samples, use);
        size_t lost = 0;
        for (size_t j = 0; j < c.rpm.size(); ++j) {
            out_time_seconds[j] = c.time_seconds[j];
            out_rpm[j] = c.rpm[j];
            out_confidence[j] = c.confidence[j];
            if (out_ridge_rpm) out_ridge_rpm[j] = c.ridge_rpm[j];
            if (out_alternative) out_alternative[j] = c.alternative[j];
            // A NaN speed marks a frame whose confidence fell under lost_confidence.
            if (std::isnan(c.rpm[j])) ++lost;
        }
        // The codes are ranked: every frame lost comes before a wrong range, which comes before
        // the partly-lost warning.
        if (lost == c.rpm.size()) return NARO_SPEED_E_RIDGE_LOST;
        if (c.range_wrong) return NARO_SPEED_E_RANGE;
        return lost ? NARO_SPEED_W_PARTLY_LOST : NARO_SPEED_OK;
    });
}

// This is the anchored call with no anchor and without the alternative output.
NARO_SPEED_API int32_t NAROSpeed_estimate(const NAROSpeed_settings *settings, const double *data,
                                          int32_t num_channels, int64_t num_samples,
                                          const int32_t *channels, int32_t num_use, int32_t capacity,
                                          int32_t *out_frames, double *out_time_seconds, double *out_rpm,
                                          double *out_confidence, double *out_ridge_rpm) {
    return NAROSpeed_estimate_anchored(settings, nullptr, data, num_channels, num_samples, channels, num_use, capacity,
                                       out_frames, out_time_seconds, out_rpm, out_confidence, out_ridge_rpm, nullptr);
}

// The speed and confidence values are not checked here. Only frames whose confidence reaches
// min_confidence and whose speed is finite and positive, in runs of two or more, carry pulses.
// With num_frames 0 the input arrays may be null, and the count is 0.
NARO_SPEED_API int32_t NAROSpeed_pulses(const double *time_seconds, const double *rpm, const double *confidence,
                                        int32_t num_frames, int32_t pulses_per_rev, double min_confidence,
                                        int32_t capacity, int32_t *out_count, double *out_times) {
    if (!out_count || (num_frames > 0 && (!time_seconds || !rpm || !confidence))) return NARO_SPEED_E_NULL_POINTER;
    if (num_frames < 0 || pulses_per_rev < 1 || !std::isfinite(min_confidence)) return NARO_SPEED_E_INVALID_PARAMETER;
    for (int32_t j = 0; j < num_frames; ++j) {
        if (!std::isfinite(time_seconds[j])) return NARO_SPEED_E_INVALID_PARAMETER;
        if (j > 0 && !(time_seconds[j] > time_seconds[j - 1])) return NARO_SPEED_E_INVALID_PARAMETER;
    }
    // Counted first, without placing a pulse: an absurd count is refused
    // before anything is written or allocated.
    const double count = narospeed::pulse_count(time_seconds, rpm, confidence, num_frames, pulses_per_rev, min_confidence);
    // The negated test also refuses NaN and the infinite count returned for an absurdly large
    // angle.
    if (!(count <= static_cast<double>(NARO_SPEED_MAX_PULSES))) return NARO_SPEED_E_INVALID_PARAMETER;
    *out_count = static_cast<int32_t>(count);
    // A null out_times makes the call a size query. For example, two frames 1 s apart at 60 rpm
    // with 4 pulses per revolution span one revolution. That gives 1 + 4 = 5 pulses: one at the
    // start and one every quarter turn.
    if (!out_times) return NARO_SPEED_OK;
    if (capacity < *out_count) return NARO_SPEED_E_BUFFER_TOO_SMALL;
    narospeed::place_pulses(time_seconds, rpm, confidence, num_frames, pulses_per_rev, min_confidence, out_times, *out_count);
    return NARO_SPEED_OK;
}

// The null message is checked before length. The text is cut to length - 1 characters and the rest
// of the buffer zeroed, so it always ends in a NUL; length 1 gives an empty string.
NARO_SPEED_API int32_t NAROSpeed_status_message(int32_t code, int32_t length, char *message) {
    if (!message) return NARO_SPEED_E_NULL_POINTER;
    const char *text = message_of(code);
    if (length <= 0 || !text) return NARO_SPEED_E_INVALID_PARAMETER;
    std::memset(message, 0, static_cast<size_t>(length));
    std::strncpy(message, text, static_cast<size_t>(length - 1));
    return NARO_SPEED_OK;
}

}  // extern "C"
