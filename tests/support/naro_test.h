// Shared helpers for the tests: an owning session handle, a process call with
// every output captured, error draining, and synthetic run-ups whose shaft
// angle is known in closed form.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "naro_resample.h"

namespace narotest {

constexpr double kPi = 3.14159265358979323846;

struct InitArgs {
    int32_t num_channels = 1;
    int32_t num_tach_channels = 1;
    double sample_rate = 51200.0;
    int32_t oversample_rate = 1;
    int32_t block_size = 1024;
    int32_t pulses_per_rev = 1;
    int32_t phase_ref_channel = -1;
    int32_t freq_ref_channel = 0;
    int32_t arm_source = 0;
    int32_t arm_count = 0;
    int32_t trigger_source = 0;
    int32_t trigger_count = 0;
    double trigger_spacing = 0.0;
    uint32_t debug_flags = 0;
};

inline int32_t open_session(const InitArgs &a, int32_t *handle) {
    return NAROResample_init(a.num_channels, a.num_tach_channels, a.sample_rate, a.oversample_rate, a.block_size,
                             a.pulses_per_rev, a.phase_ref_channel, a.freq_ref_channel, a.arm_source, a.arm_count,
                             a.trigger_source, a.trigger_count, a.trigger_spacing, a.debug_flags, handle);
}

// Owns one open session; closes it when it goes out of scope.
class Session {
public:
    explicit Session(const InitArgs &a = InitArgs()) { rc_ = open_session(a, &handle_); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() {
        if (handle_) NAROResample_close(handle_);
    }
    int32_t handle() const { return handle_; }
    int32_t init_result() const { return rc_; }

private:
    int32_t handle_ = 0;
    int32_t rc_ = 0;
};

// The record length an order setup gives a session opened with `a`, as the
// caller learns it (0 when the session or the setup is refused).
inline int32_t order_setup_length(const InitArgs &a, double order_resolution, double max_order) {
    Session session(a);
    int32_t length = 0;
    if (session.init_result() != 0 ||
        NAROResample_order_setup(session.handle(), order_resolution, max_order, &length) != 0)
        return 0;
    return length;
}

// Splits an absolute time in seconds into whole seconds and fraction.
inline std::pair<double, double> split(double t) {
    const double w = std::floor(t);
    return {w, t - w};
}

// The three edge arrays of a process call, built from split times per tach
// record; counts() etc. are null when there are no records.
class EdgeArrays {
public:
    explicit EdgeArrays(const std::vector<std::vector<std::pair<double, double>>> &split_times) {
        for (const auto &channel : split_times) {
            counts_.push_back(static_cast<int32_t>(channel.size()));
            secs_.emplace_back();
            fracs_.emplace_back();
            for (const auto &t : channel) {
                secs_.back().push_back(t.first);
                fracs_.back().push_back(t.second);
            }
        }
        for (size_t c = 0; c < secs_.size(); ++c) {
            sp_.push_back(secs_[c].data());
            fp_.push_back(fracs_[c].data());
        }
    }
    const int32_t *counts() const { return counts_.empty() ? nullptr : counts_.data(); }
    const double *const *seconds() const { return sp_.empty() ? nullptr : sp_.data(); }
    const double *const *fractions() const { return fp_.empty() ? nullptr : fp_.data(); }

private:
    std::vector<int32_t> counts_;
    std::vector<std::vector<double>> secs_, fracs_;
    std::vector<const double *> sp_, fp_;
};

// Splits every edge time of every tach record.
inline std::vector<std::vector<std::pair<double, double>>> split_all(const std::vector<std::vector<double>> &edges) {
    std::vector<std::vector<std::pair<double, double>>> out;
    for (const auto &channel : edges) {
        out.emplace_back();
        for (double t : channel) out.back().push_back(split(t));
    }
    return out;
}

struct ProcessOutput {
    int32_t rc = 0;
    int32_t freq_channel = -1;
    int32_t records = 0;
    int32_t state = -1;
    double rpm = 0.0;
    double time_seconds = 0.0;
    double time_fraction = 0.0;
    std::vector<double> record_seconds, record_fraction, record_rpm;
    std::vector<double> point_seconds, point_fraction;
    std::vector<double> data;  // records x channels x points
    double record_time(int r) const { return record_seconds[r] + record_fraction[r]; }
    double point_time(int r, int32_t record_length, int j) const {
        return point_seconds[static_cast<size_t>(r) * record_length + j] +
               point_fraction[static_cast<size_t>(r) * record_length + j];
    }
    double value(int r, int32_t num_channels, int32_t record_length, int c, int j) const {
        return data[(static_cast<size_t>(r) * num_channels + c) * record_length + j];
    }
};

// One process call. edges: per tach record, absolute edge times in seconds
// (split into whole seconds and fraction here); empty outer vector = no edges.
inline ProcessOutput process(int32_t handle, int32_t num_blocks, const double *data, double data_time,
                             const std::vector<std::vector<double>> &edges, int32_t max_records,
                             int32_t num_channels, int32_t record_length) {
    ProcessOutput o;
    const size_t cap = static_cast<size_t>(max_records > 0 ? max_records : 0) * num_channels * record_length;
    const size_t recs = static_cast<size_t>(max_records > 0 ? max_records : 0);
    o.record_seconds.assign(recs, 0.0);
    o.record_fraction.assign(recs, 0.0);
    o.record_rpm.assign(recs, 0.0);
    o.point_seconds.assign(recs * record_length, 0.0);
    o.point_fraction.assign(recs * record_length, 0.0);
    o.data.assign(cap, 0.0);
    const EdgeArrays arrays(split_all(edges));
    const auto dt = split(data_time);
    o.rc = NAROResample_process(handle, num_blocks, data, dt.first, dt.second, arrays.counts(), arrays.seconds(),
                                arrays.fractions(), max_records,
                                static_cast<int32_t>(cap), &o.freq_channel, &o.records, o.record_seconds.data(),
                                o.record_fraction.data(), o.record_rpm.data(), o.point_seconds.data(),
                                o.point_fraction.data(), cap ? o.data.data() : nullptr, &o.rpm, &o.time_seconds,
                                &o.time_fraction, &o.state);
    return o;
}

// Every code queued by the latest process call, oldest first.
inline std::vector<int32_t> drain_errors(int32_t handle) {
    std::vector<int32_t> codes;
    char message[128];
    for (int i = 0; i < 64; ++i) {
        int32_t code = 0;
        if (NAROResample_get_error(handle, &code, sizeof message, message) != 0 || code == 0) break;
        codes.push_back(code);
    }
    return codes;
}

// A shaft whose speed changes linearly: f(t) = f0 + alpha t revolutions per
// second, so its angle is f0 t + alpha t^2 / 2 revolutions.
struct RunUp {
    double f0 = 10.0;     // rev/s at t = 0
    double alpha = 5.0;   // rev/s^2
    double revolutions(double t) const { return f0 * t + 0.5 * alpha * t * t; }
    double rev_per_s(double t) const { return f0 + alpha * t; }
    double rpm(double t) const { return 60.0 * rev_per_s(t); }
    // Time at which the shaft has turned `rev` revolutions.
    double time_of(double rev) const {
        if (alpha == 0.0) return rev / f0;
        return 2.0 * rev / (f0 + std::sqrt(f0 * f0 + 2.0 * alpha * rev));
    }
    // Times of the tach pulses (ppr per revolution) in [t_begin, t_end).
    std::vector<double> edges(int ppr, double t_begin, double t_end) const {
        std::vector<double> out;
        long k = static_cast<long>(std::ceil(revolutions(t_begin) * ppr));
        for (;; ++k) {
            const double t = time_of(static_cast<double>(k) / ppr);
            if (t >= t_end) break;
            if (t >= t_begin) out.push_back(t);
        }
        return out;
    }
};

// A component of `order` cycles per revolution.
struct OrderComponent {
    double order;
    double amplitude;
    double phase = 0.0;
};

inline double order_signal(const RunUp &run, const std::vector<OrderComponent> &parts, double t) {
    double v = 0.0;
    for (const auto &p : parts) v += p.amplitude * std::sin(2.0 * kPi * p.order * run.revolutions(t) + p.phase);
    return v;
}

// Samples [first, first + count) of channel signals at sample_rate, laid out
// block after block, channel after channel, as the process call expects.
template <class SignalFn>
std::vector<double> make_blocks(int32_t num_channels, int32_t block_size, int32_t num_blocks, long first_sample,
                                double sample_rate, SignalFn signal /* (channel, t) -> value */) {
    std::vector<double> out(static_cast<size_t>(num_blocks) * num_channels * block_size);
    for (int32_t b = 0; b < num_blocks; ++b)
        for (int32_t c = 0; c < num_channels; ++c)
            for (int32_t i = 0; i < block_size; ++i) {
                const long n = first_sample + static_cast<long>(b) * block_size + i;
                out[(static_cast<size_t>(b) * num_channels + c) * block_size + i] = signal(c, n / sample_rate);
            }
    return out;
}

}  // namespace narotest
