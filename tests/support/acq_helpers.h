// Helpers for white-box tests of the process call and the acquisition machine:
// a process call with explicit split times and every output preset to a
// sentinel, direct access to a session's edges and trigger queue, and capture
// of the trace lines written on the standard error stream.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/acquisition.h"
#include "common/memory.h"
#include "naro_resample.h"
#include "sample/data_fifo.h"
#include "session/session.h"
#include "support/naro_test.h"
#include "support/tach_parts.h"
#include "tach/tach.h"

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

inline naro::session_info *info(int32_t handle) {
    naro::session_info *s = naro::find_session(handle);
    EXPECT_NE(s, nullptr);
    return s;
}

// Stores edge times (seconds from the origin) in a tach record as the process
// call would, speed coefficients included when the record has them.
inline void feed_edges(naro::session_info *s, int32_t record, const std::vector<double> &times) {
    narotest::add_edges(s->tach.records[record], times);
}

inline std::vector<double> held_edges(const naro::session_info *s, int32_t record) {
    const naro::tach_fifo_channel *r = &s->tach.records[record];
    std::vector<double> out;
    for (uint64_t k = naro::oldest_edge(r); k < r->edge_count; ++k) out.push_back(naro::edge_time(r, k));
    return out;
}

// Queues a trigger event the way the wf_trigger handler does.
inline bool push_event(naro::session_info *s, double time, double rpm) {
    return s->acq.triggers.push(naro::trigger_event{time, rpm});
}

inline std::vector<double> queued_times(const naro::session_info *s) {
    std::vector<double> out;
    for (int32_t k = 0; k < s->acq.triggers.count(); ++k) out.push_back(s->acq.triggers.at(k).time);
    return out;
}

inline std::vector<int32_t> queued_errors(const naro::session_info *s) {
    std::vector<int32_t> out;
    for (int32_t k = 0; k < s->errors.count(); ++k) out.push_back(s->errors.at(k));
    return out;
}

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
