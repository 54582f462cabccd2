// End-to-end helpers: a synthetic measurement (data channels carrying orders
// of a run-up whose angle is known in closed form, and its tachometer edges)
// handed to a session chunk by chunk, and the records that come back.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/naro_test.h"

namespace narotest {

// One chunk of a stream: blocks of samples and the edges that arrived with them.
struct Chunk {
    std::vector<double> data;
    int32_t blocks = 0;
    double time = 0.0;                        // absolute time of the first sample
    std::vector<std::vector<double>> edges;   // absolute times per tach channel
};

struct Stream {
    RunUp run;
    double rate = 12800.0;
    int32_t block = 256;
    int32_t channels = 1;
    std::vector<std::vector<OrderComponent>> orders;  // per data channel
    std::vector<int> tach_ppr = {1};                  // pulses per revolution per tach channel
    double base = 5000.25;                            // absolute time of sample 0
    long next_sample = 0;

    double value(int c, double t) const { return order_signal(run, orders[c], t); }
    double now() const { return next_sample / rate; }  // relative to sample 0
    // The next `blocks` blocks, and the edges in the same stretch of time.
    Chunk next(int32_t blocks) {
        Chunk ch;
        ch.blocks = blocks;
        ch.time = base + now();
        ch.data = make_blocks(channels, block, blocks, next_sample, rate,
                              [this](int32_t c, double t) { return value(c, t); });
        const double t0 = now();
        next_sample += static_cast<long>(blocks) * block;
        for (int ppr : tach_ppr) {
            ch.edges.emplace_back();
            for (double t : run.edges(ppr, t0, now())) ch.edges.back().push_back(base + t);
        }
        return ch;
    }
};

struct Record {
    double time = 0.0, rpm = 0.0;         // absolute trigger time, RPM
    std::vector<double> point_times;      // absolute
    std::vector<std::vector<double>> values;  // per channel
};

// True when two records agree bit for bit: times, RPM, point times, values.
inline bool same_bits(const Record &x, const Record &y) {
    auto eq = [](const std::vector<double> &a, const std::vector<double> &b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    if (std::memcmp(&x.time, &y.time, sizeof x.time) != 0 || std::memcmp(&x.rpm, &y.rpm, sizeof x.rpm) != 0)
        return false;
    if (!eq(x.point_times, y.point_times) || x.values.size() != y.values.size()) return false;
    for (size_t c = 0; c < x.values.size(); ++c)
        if (!eq(x.values[c], y.values[c])) return false;
    return true;
}

struct CallResult {
    int32_t rc = 0;
    int32_t state = -1;
    double next_time = 0.0;  // out_time_seconds + out_time_fraction: the next sample expected
    std::vector<int32_t> errors;
    std::vector<Record> records;
};

struct CallOptions {
    bool data = true;    // pass the chunk's samples
    bool edges = true;   // pass the chunk's edges
    long capacity = -1;  // doubles in out_data; -1: room for max_records records
};

// One process call with a chunk (or none), every output captured.
inline CallResult call(int32_t handle, const Chunk *chunk, int32_t max_records, int32_t num_channels,
                       int32_t record_length, const CallOptions &opt = CallOptions()) {
    const size_t per_record = static_cast<size_t>(num_channels) * record_length;
    long capacity = opt.capacity;
    if (capacity < 0) capacity = static_cast<long>(max_records) * static_cast<long>(per_record);
    const size_t recs = max_records > 0 ? static_cast<size_t>(max_records) : 0;
    std::vector<double> rs(recs), rf(recs), rr(recs), ps(recs * record_length), pf(recs * record_length);
    std::vector<double> out(static_cast<size_t>(capacity));
    const bool edges = chunk && opt.edges && !chunk->edges.empty();
    const bool data = chunk && opt.data;
    const EdgeArrays arrays(edges ? split_all(chunk->edges) : std::vector<std::vector<std::pair<double, double>>>());
    const auto dt = split(chunk ? chunk->time : 0.0);
    int32_t done = 0, state = -1, freq = -1;
    double rpm = 0.0, ts = 0.0, tf = 0.0;
    CallResult res;
    res.rc = NAROResample_process(handle, data ? chunk->blocks : 0, data ? chunk->data.data() : nullptr, dt.first,
                                  dt.second, arrays.counts(), arrays.seconds(), arrays.fractions(), max_records, static_cast<int32_t>(capacity), &freq,
                                  &done, rs.data(), rf.data(), rr.data(), ps.data(), pf.data(),
                                  capacity > 0 ? out.data() : nullptr, &rpm, &ts, &tf, &state);
    res.state = state;
    res.next_time = ts + tf;
    res.errors = drain_errors(handle);
    for (int32_t r = 0; r < done; ++r) {
        Record rec;
        rec.time = rs[r] + rf[r];
        rec.rpm = rr[r];
        for (int32_t j = 0; j < record_length; ++j)
            rec.point_times.push_back(ps[r * record_length + j] + pf[r * record_length + j]);
        for (int32_t c = 0; c < num_channels; ++c)
            rec.values.emplace_back(out.begin() + (r * num_channels + c) * record_length,
                                    out.begin() + (r * num_channels + c + 1) * record_length);
        res.records.push_back(std::move(rec));
    }
    return res;
}

// Largest deviation of a record from the analytic signal at its point times,
// scaled by the kernel gain, relative to the channel's summed amplitude.
inline double worst_relative_error(const Stream &st, const Record &rec) {
    constexpr double kGain = 0.9991966;
    double worst = 0.0;
    for (size_t c = 0; c < rec.values.size(); ++c) {
        double amplitude = 0.0;
        for (const auto &o : st.orders[c]) amplitude += std::fabs(o.amplitude);
        for (size_t j = 0; j < rec.point_times.size(); ++j) {
            const double expected = kGain * st.value(static_cast<int>(c), rec.point_times[j] - st.base);
            const double e = std::fabs(rec.values[c][j] - expected) / amplitude;
            if (e > worst) worst = e;
        }
    }
    return worst;
}

}  // namespace narotest
