// Helpers for tests of the process call and the acquisition machine: a
// process call with explicit split times and every output preset to a
// sentinel, a shaft of constant acceleration, and capture of the trace lines
// written on the standard error stream. What a session holds is read only by
// the session's own tests (tests/session/session_access.h).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "naro_resample.h"
#include "support/naro_test.h"

namespace acqtest {

using Split = std::pair<double, double>;  // whole seconds, fraction

constexpr double kSentinel = -777.0;

// Everything one process call reports, each output preset to a sentinel so
// that a test sees whether the call wrote it.
struct Report {
    int32_t rc = 0;
    int32_t freq_channel = -7;
    int32_t records = -7;
    int32_t state = -7;
    double rpm = kSentinel;
    double time_seconds = kSentinel;
    double time_fraction = kSentinel;
    std::vector<double> record_seconds, record_fraction, record_rpm, data;
    double record_time(size_t r) const { return record_seconds[r] + record_fraction[r]; }
};

// One process call. edges: per tach record, the split times of the new edges;
// an empty outer vector passes no edge arrays at all. The output buffers take
// max_records records of num_channels x record_length doubles.
struct Call {
    int32_t num_blocks = 0;
    const double *data = nullptr;
    Split data_time{0.0, 0.0};
    std::vector<std::vector<Split>> edges;
    int32_t max_records = 0;
    int32_t values_per_record = 1;  // num_channels x record_length

    Report run(int32_t handle) const {
        Report o;
        const size_t recs = static_cast<size_t>(max_records > 0 ? max_records : 0);
        o.record_seconds.assign(recs, kSentinel);
        o.record_fraction.assign(recs, kSentinel);
        o.record_rpm.assign(recs, kSentinel);
        o.data.assign(recs * static_cast<size_t>(values_per_record), kSentinel);
        const narotest::EdgeArrays arrays(edges);
        o.rc = NAROResample_process(handle, num_blocks, data, data_time.first, data_time.second, arrays.counts(),
                                    arrays.seconds(), arrays.fractions(), max_records,
                                    static_cast<int32_t>(o.data.size()), &o.freq_channel, &o.records,
                                    o.record_seconds.data(), o.record_fraction.data(), o.record_rpm.data(), nullptr,
                                    nullptr, o.data.empty() ? nullptr : o.data.data(), &o.rpm, &o.time_seconds,
                                    &o.time_fraction, &o.state);
        return o;
    }
};

// A call that brings num_blocks blocks of samples starting at time t.
inline Call data_call(int32_t num_blocks, const double *data, Split t) {
    Call c;
    c.num_blocks = num_blocks;
    c.data = data;
    c.data_time = t;
    return c;
}

// Split times of edges at whole seconds `base` plus the given fractions.
inline std::vector<Split> splits(double base, const std::vector<double> &offsets) {
    std::vector<Split> out;
    for (double f : offsets) out.emplace_back(base, f);
    return out;
}

// count edges, `spacing` seconds apart from `first`.
inline std::vector<double> uniform_edges(double first, double spacing, int count) {
    std::vector<double> out;
    for (int k = 0; k < count; ++k) out.push_back(first + k * spacing);
    return out;
}

// count samples of a slow sine.
inline std::vector<double> samples(size_t count) {
    std::vector<double> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = std::sin(0.01 * static_cast<double>(i));
    return out;
}

// A shaft with one pulse per revolution and a constant angular acceleration:
// edge 0 at t0 with v0 revolutions per second, accelerating by a rev/s^2 (a != 0).
struct Ramp {
    double t0, v0, a;  // time of edge 0, rev/s at edge 0, rev/s^2
    static Ramp through(double t0, double v0_rpm, double v1_rpm) {
        const double v0 = v0_rpm / 60.0, v1 = v1_rpm / 60.0;
        return {t0, v0, (v1 * v1 - v0 * v0) / 2.0};
    }
    double edge(int k) const { return t0 + (std::sqrt(v0 * v0 + 2.0 * a * k) - v0) / a; }
    std::vector<double> edges(int count) const {
        std::vector<double> out;
        for (int k = 0; k < count; ++k) out.push_back(edge(k));
        return out;
    }
    double rpm_at(double t) const { return 60.0 * (v0 + a * (t - t0)); }
    double time_of_rpm(double rpm) const { return t0 + (rpm / 60.0 - v0) / a; }
};

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The trace lines written while fn runs.
template <class Fn> std::vector<std::string> traced(Fn fn) {
    testing::internal::CaptureStderr();
    fn();
    return lines_of(testing::internal::GetCapturedStderr());
}

inline size_t count_of(const std::vector<std::string> &lines, const std::string &what) {
    size_t n = 0;
    for (const auto &l : lines) n += l == what;
    return n;
}

}  // namespace acqtest
