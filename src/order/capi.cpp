// The C boundary of libnaroorder: each call checks its arguments in the
// documented order, then makes one guarded call into the filter. No
// exception leaves this file.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "naro_order.h"
#include "order/stream.h"
#include "order/vk.h"

// The blocks cross the boundary by pointer: their layout is fixed.
static_assert(sizeof(NAROOrder_settings) == 216, "NAROOrder_settings layout");
// Each assertion pins a field at the byte offset a caller's compiled code reads it from, so a
// change to NAROOrder_settings or NAROOrder_shafts that moves one fails the build here.
static_assert(offsetof(NAROOrder_settings, orders) == 48, "NAROOrder_settings layout");
static_assert(offsetof(NAROOrder_settings, bandwidth_mode) == 176, "NAROOrder_settings layout");
static_assert(offsetof(NAROOrder_settings, segment_samples) == 200, "NAROOrder_settings layout");
static_assert(offsetof(NAROOrder_settings, overlap_samples) == 208, "NAROOrder_settings layout");
static_assert(sizeof(NAROOrder_shafts) == 96, "NAROOrder_shafts layout");

// Gives the opaque C handle a definition: stream_open creates one with new around a Stream built
// from the plan, and stream_close deletes it.
struct NAROOrder_stream {
    explicit NAROOrder_stream(const naroorder::Plan &plan, int channels) : impl(plan, channels) {}
    naroorder::Stream impl;
};

namespace {

// Runs f and turns any exception into a code: out of memory becomes NARO_ORDER_E_NO_MEMORY,
// anything else NARO_ORDER_E_INTERNAL, so nothing unwinds into the C caller.
template <class F>
int32_t guarded(F &&f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return NARO_ORDER_E_NO_MEMORY;
    } catch (...) {
        return NARO_ORDER_E_INTERNAL;
    }
}

// The text for each code the library returns; an unknown code gives null, which
// NAROOrder_status_message reports as an invalid parameter.
const char *message_of(int32_t code) {
    switch (code) {
    case NARO_ORDER_OK: return "No error.";
    case NARO_ORDER_W_SHORT_RECORD:
        return "Record shorter than twice the filter's settling: no sample is free of the edges.";
    case NARO_ORDER_W_EXTRAPOLATED:
        return "Samples lie more than one pulse interval outside the pulses: angle extrapolated at constant speed.";
    case NARO_ORDER_W_LOW_PRECISION:
        return "Bandwidth so narrow for the sample rate that the solution loses precision: decimate first.";
    case NARO_ORDER_E_NULL_POINTER: return "Null pointer passed.";
    case NARO_ORDER_E_INVALID_PARAMETER: return "Invalid parameter value specified.";
    case NARO_ORDER_E_NOT_FINITE: return "A sample, pulse time or speed is NaN or infinite.";
    case NARO_ORDER_E_ANGLE_BACKWARDS: return "The shaft angle goes backwards: pulse times not increasing, or a negative speed.";
    case NARO_ORDER_E_TOO_FEW_PULSES: return "Fewer than three pulses for a shaft.";
    case NARO_ORDER_E_TOO_SHORT: return "Record too short for the filter order.";
    case NARO_ORDER_E_BANDWIDTH: return "Bandwidth at or above the spacing of two orders of a shaft.";
    case NARO_ORDER_E_ABOVE_NYQUIST: return "An order reaches half the sample rate.";
    case NARO_ORDER_E_FULL: return "Stream full: pull results before pushing more.";
    case NARO_ORDER_E_STATE: return "Call not allowed in the stream's state.";
    case NARO_ORDER_E_SOLVER: return "The banded system is not positive definite.";
    case NARO_ORDER_E_NO_MEMORY: return "Not enough memory available.";
    case NARO_ORDER_E_INTERNAL: return "Internal error.";
    case NARO_ORDER_E_ILL_CONDITIONED:
        return "Bandwidth too narrow for the sample rate to be solved in double precision: decimate first.";
    default: return nullptr;
    }
}

// The angle and speed (Hz) of one shaft over a whole record, into
// uninitialised buffers (every sample is written; clearing them first cost
// as much as the angle itself on a long record).
int32_t whole_angle(double fs, int64_t n, int ppr, const double *pulse_times, int64_t num_pulses, const double *rpm,
                    naroorder::Buffer<double> &revs_buf, naroorder::Buffer<double> &hz_buf, bool &extrapolated) {
    // Both buffers are sized to n; each branch below fills every element, so their earlier
    // contents never show.
    double *revs = revs_buf.get(static_cast<size_t>(n));
    double *hz = hz_buf.get(static_cast<size_t>(n));
    // A positive pulses_per_rev selects the pulse train; zero selects the rpm array. The pulse
    // checks run in order: negative count, null pointer with pulses, the times themselves, and
    // only then fewer than three pulses.
    if (ppr > 0) {
        if (num_pulses < 0) return NARO_ORDER_E_INVALID_PARAMETER;
        if (num_pulses > 0 && !pulse_times) return NARO_ORDER_E_NULL_POINTER;
        int32_t rc = naroorder::check_pulses(pulse_times, num_pulses, -INFINITY);
        if (rc) return rc;
        if (num_pulses < 3) return NARO_ORDER_E_TOO_FEW_PULSES;
        // The flag is only ever raised, never cleared, so across several shafts it reports whether
        // any one of them was extrapolated.
        extrapolated = naroorder::angle_from_pulses(pulse_times, num_pulses, 0, true, ppr, fs, 0, n, revs, hz) ||
                       extrapolated;
        return NARO_ORDER_OK;
    }
    // With no pulses the speed is taken from rpm, one value per sample, which must be present and
    // pass check_rpm.
    if (!rpm) return NARO_ORDER_E_NULL_POINTER;
    const int32_t rc = naroorder::check_rpm(rpm, n);
    if (rc) return rc;
    // The same steps as the stream's.
    const double step = 1.0 / (120.0 * fs);
    double theta = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        if (i > 0) theta += (rpm[i - 1] + rpm[i]) * step;
        revs[i] = theta;
        hz[i] = rpm[i] / 60.0;
    }
    return NARO_ORDER_OK;
}

}  // namespace

extern "C" {

// Zeroes the whole block, so every shaft and order not set here is 0; then sets one shaft with one
// pulse per revolution and one order, 1.0, with a 2 Hz bandwidth.
NARO_ORDER_API int32_t NAROOrder_default_settings(NAROOrder_settings *settings) {
    if (!settings) return NARO_ORDER_E_NULL_POINTER;
    std::memset(settings, 0, sizeof *settings);
    settings->num_shafts = 1;
    settings->filter_order = 2;
    settings->pulses_per_rev[0] = 1;
    settings->num_orders[0] = 1;
    settings->orders[0] = 1.0;
    settings->bandwidth_mode = NARO_ORDER_BANDWIDTH_HZ;
    settings->joint = 1;
    settings->bandwidth = 2.0;
    settings->min_bandwidth_hz = 1.0;
    return NARO_ORDER_OK;
}

// Builds the plan only to read its figures; each output pointer may be null and is then skipped.
// The reported latency is the segment plus the overlap.
NARO_ORDER_API int32_t NAROOrder_filter_info(const NAROOrder_settings *settings, double *out_r,
                                             int64_t *out_settling, int64_t *out_overlap, int64_t *out_segment,
                                             int64_t *out_latency) {
    if (!settings) return NARO_ORDER_E_NULL_POINTER;
    return guarded([&]() -> int32_t {
        naroorder::Plan plan;
        const int32_t rc = naroorder::make_plan(*settings, plan);
        if (rc) return rc;
        if (out_r) *out_r = std::sqrt(plan.r2_narrow);
        if (out_settling) *out_settling = plan.settling;
        if (out_overlap) *out_overlap = plan.overlap;
        if (out_segment) *out_segment = plan.segment;
        if (out_latency) *out_latency = plan.segment + plan.overlap;
        return NARO_ORDER_OK;
    });
}

NARO_ORDER_API int32_t NAROOrder_shaft_angle(double sample_rate, int64_t num_samples, int32_t pulses_per_rev,
                                             const double *pulse_times, int64_t num_pulses, const double *rpm,
                                             double *out_revs, double *out_rpm) {
    // Checked before the guard; the negated test also refuses a NaN rate.
    if (!(std::isfinite(sample_rate) && sample_rate > 0.0) || num_samples < 1 || pulses_per_rev < 0)
        return NARO_ORDER_E_INVALID_PARAMETER;
    return guarded([&]() -> int32_t {
        naroorder::Buffer<double> revs, hz;
        bool extrapolated = false;
        const int32_t rc =
            whole_angle(sample_rate, num_samples, pulses_per_rev, pulse_times, num_pulses, rpm, revs, hz, extrapolated);
        if (rc) return rc;
        // Either output may be null; speed is handed back in rpm, converting the stored Hz by 60.
        for (int64_t i = 0; i < num_samples; ++i) {
            if (out_revs) out_revs[i] = revs.data()[i];
            if (out_rpm) out_rpm[i] = hz.data()[i] * 60.0;
        }
        // A successful run still returns the extrapolation warning when it applied.
        return extrapolated ? NARO_ORDER_W_EXTRAPOLATED : NARO_ORDER_OK;
    });
}

NARO_ORDER_API int32_t NAROOrder_extract(const NAROOrder_settings *settings, const double *data,
                                         int32_t num_channels, int64_t num_samples, const NAROOrder_shafts *shafts,
                                         double *out_envelope, double *out_waveform) {
    // Checks run in a fixed order: pointers, counts, the plan, each shaft's angle, the samples'
    // finiteness, the length, the order spacing, then the solve and its warnings.
    if (!settings || !data || !shafts) return NARO_ORDER_E_NULL_POINTER;
    if (num_channels < 1 || num_samples < 1) return NARO_ORDER_E_INVALID_PARAMETER;
    return guarded([&]() -> int32_t {
        naroorder::Plan plan;
        int32_t rc = naroorder::make_plan(*settings, plan);
        if (rc) return rc;
        const int S = plan.num_shafts;
        std::vector<naroorder::Buffer<double>> revs(static_cast<size_t>(S)), hz(static_cast<size_t>(S));
        bool extrapolated = false;
        for (int s = 0; s < S; ++s) {
            rc = whole_angle(plan.sample_rate, num_samples, plan.ppr[s], shafts->pulse_times[s],
                             shafts->num_pulses[s], shafts->rpm[s], revs[s], hz[s], extrapolated);
            if (rc) return rc;
        }
        // The data are channel after channel, each num_samples long; channel c starts at
        // c·num_samples.
        const int64_t total = num_samples * num_channels;
        for (int64_t i = 0; i < total; ++i)
            if (!std::isfinite(data[i])) return NARO_ORDER_E_NOT_FINITE;
        // The record must be longer than the filter order p.
        if (num_samples <= plan.p) return NARO_ORDER_E_TOO_SHORT;
        if (!plan.fraction) {
            // Two orders of one shaft closer than the bandwidth even at its
            // highest speed are never apart.
            for (int a = 0; a < plan.num_orders(); ++a)
                for (int b = 0; b < plan.num_orders(); ++b) {
                    const int s = plan.shaft_of[a];
                    if (a == b || s != plan.shaft_of[b]) continue;
                    const double top = *std::max_element(hz[s].data(), hz[s].data() + num_samples);
                    // Each pair of orders on one shaft must sit further apart than the bandwidth
                    // at the shaft's top speed: orders 1 and 2 at a top of 10 Hz are 10 Hz apart,
                    // so 2 Hz passes and 12 Hz fails. The negation also fails a NaN.
                    if (!(plan.bandwidth < std::fabs(plan.order[a] - plan.order[b]) * top))
                        return NARO_ORDER_E_BANDWIDTH;
                }
        }
        // One window spans the whole record, with output wanted for every sample.
        naroorder::Window w;
        w.length = num_samples;
        w.out_begin = 0;
        w.out_end = num_samples;
        for (int c = 0; c < num_channels; ++c) w.x.push_back(data + static_cast<int64_t>(c) * num_samples);
        for (int s = 0; s < S; ++s) {
            w.revs.push_back(revs[s].data());
            w.hz.push_back(hz[s].data());
        }
        naroorder::Workspace ws;
        const naroorder::SolveResult r = naroorder::solve_window(plan, w, ws, out_envelope, out_waveform);
        if (r.code) return r.code;
        // Any nonzero precision code, warning or error, is returned at once and hides the later
        // warnings.
        if (const int32_t warn = naroorder::precision_check(r.r2_max, plan.p, plan.joint && plan.num_orders() > 1)) return warn;
        // If the filter needs more than half the record to decay to 1e-3, no sample is clear of
        // both edges; this warning takes precedence over extrapolation.
        const int64_t settling = naroorder::samples_to_decay(naroorder::decay_rate(r.r2_max, plan.p), 1e-3);
        if (num_samples < 2 * settling) return NARO_ORDER_W_SHORT_RECORD;
        return extrapolated ? NARO_ORDER_W_EXTRAPOLATED : NARO_ORDER_OK;
    });
}

NARO_ORDER_API int32_t NAROOrder_stream_open(const NAROOrder_settings *settings, int32_t num_channels,
                                             NAROOrder_stream **out_stream) {
    // The handle is nulled before any later check, so every failure leaves the caller with null.
    if (!settings || !out_stream) return NARO_ORDER_E_NULL_POINTER;
    *out_stream = nullptr;
    if (num_channels < 1) return NARO_ORDER_E_INVALID_PARAMETER;
    return guarded([&]() -> int32_t {
        naroorder::Plan plan;
        int32_t rc = naroorder::make_plan(*settings, plan);
        if (rc) return rc;
        rc = naroorder::precision_check(plan.r2_narrow, plan.p, plan.joint && plan.num_orders() > 1);
        // Only a negative code stops the open; a positive one is not returned and the call reports
        // OK.
        if (rc < 0) return rc;
        *out_stream = new NAROOrder_stream(plan, num_channels);
        return NARO_ORDER_OK;
    });
}

// Only the handle is checked here; data, count and shafts go to Stream::push as given.
NARO_ORDER_API int32_t NAROOrder_stream_push(NAROOrder_stream *stream, const double *data, int64_t count,
                                             const NAROOrder_shafts *shafts) {
    if (!stream) return NARO_ORDER_E_NULL_POINTER;
    return guarded([&]() -> int32_t { return stream->impl.push(data, count, shafts); });
}

NARO_ORDER_API int32_t NAROOrder_stream_finish(NAROOrder_stream *stream) {
    if (!stream) return NARO_ORDER_E_NULL_POINTER;
    return guarded([&]() -> int32_t { return stream->impl.finish(); });
}

// out_count is required and capacity must not be negative; the other outputs are passed on
// unchecked.
NARO_ORDER_API int32_t NAROOrder_stream_pull(NAROOrder_stream *stream, int64_t capacity, int64_t *out_count,
                                             int64_t *out_first, double *out_envelope, double *out_waveform) {
    if (!stream || !out_count) return NARO_ORDER_E_NULL_POINTER;
    if (capacity < 0) return NARO_ORDER_E_INVALID_PARAMETER;
    return guarded([&]() -> int32_t {
        return stream->impl.pull(capacity, out_count, out_first, out_envelope, out_waveform);
    });
}

// Accepts null, since deleting null does nothing; the handle must not be used afterwards.
NARO_ORDER_API int32_t NAROOrder_stream_close(NAROOrder_stream *stream) {
    delete stream;
    return NARO_ORDER_OK;
}

// The buffer is zeroed in full and at most length−1 characters copied, so the text always ends in
// a null and is cut when too long: length 5 turns "No error." into "No e".
NARO_ORDER_API int32_t NAROOrder_status_message(int32_t code, int32_t length, char *message) {
    if (!message) return NARO_ORDER_E_NULL_POINTER;
    const char *text = message_of(code);
    if (length <= 0 || !text) return NARO_ORDER_E_INVALID_PARAMETER;
    std::memset(message, 0, static_cast<size_t>(length));
    std::strncpy(message, text, static_cast<size_t>(length - 1));
    return NARO_ORDER_OK;
}

}  // extern "C"
