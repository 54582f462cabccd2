// Resample positions: where, in samples of the chosen FIFO level, each point
// of a record lies. Order mode steps through equal shaft-angle increments by
// inverting each edge's quadratic angle model incrementally (one square root
// and one division per point); edge mode puts the points at the edges.
#include <cmath>
#include <cstdio>

#include "common/split_seconds.h"
#include "common/trace_events.h"
#include "naro_resample.h"
#include "resample/resample.h"
#include "tach/tach.h"

namespace naro {

namespace {

// Positions must be finite and small enough that the index and the
// interpolation fraction stay exact.
bool position_usable(double p) noexcept { return p > -4503599627370496.0 && p < 4503599627370496.0; }

void write_point(const record_job &job, const record_sink &sink, std::int32_t i, double p, double sample_period,
                 double position_offset) noexcept {
    const std::int64_t whole = static_cast<std::int64_t>(p);
    job.buffer->resample_index[i] = whole - 4;
    job.buffer->resample_frac[i] = (1.0 - p) + static_cast<double>(whole);
    if (sink.point_seconds || sink.point_fraction) {
        const double c = (p - position_offset) * sample_period + job.origin_fraction;
        double w = 0.0, f = 0.0;
        split_seconds(c, &w, &f);
        const std::int64_t at = static_cast<std::int64_t>(sink.records_done) * job.record_length + i;
        if (sink.point_seconds) sink.point_seconds[at] = w + job.origin_seconds;
        if (sink.point_fraction) sink.point_fraction[at] = f;
    }
}

}  // namespace

positions_outcome order_positions(std::uint64_t window_edges, const record_job &job, const record_sink &sink,
                                  std::uint64_t located_edge, double pulses_past_edge, double sample_period,
                                  double position_offset) noexcept {
    const tach_fifo_channel *rec = job.speed;
    std::FILE *dump = open_dump(job.debug_flags, dump_file::positions, dump_site{});

    const std::uint64_t edge = located_edge;
    double r = pulses_past_edge;
    const double t = static_cast<double>(job.pulses_per_rev) /
                     (static_cast<double>(job.record_length) * job.order_resolution);
    const double m = 2.0 / sample_period;
    std::int32_t n = job.record_length;
    std::int32_t i = 0;
    bool complete = false, usable = true;
    for (std::uint64_t j = 0; usable && j + 3 <= window_edges; ++j) {
        const std::uint64_t q = edge_slot(rec, edge + j);
        const double a = rec->coef_a[q];
        const double b = rec->coef_b[q];
        const double te = edge_time(rec, edge + j);
        const double base = te / sample_period + position_offset;
        // Points of this segment: angles r, r + t, ... up to 1.5 pulses past its edge.
        const double points = std::trunc((1.5 - r) / t) + 1.0;
        if (std::isnan(points)) {
            usable = false;
            break;
        }
        const double next_r = r + (points * t - 1.0);
        std::int32_t c, u;
        if (points >= n) {
            c = n;
            u = 0;
        } else if (points < 1.0) {
            c = 0;  // a segment that starts beyond its span serves no point
            u = n;
        } else {
            c = static_cast<std::int32_t>(points);
            u = n - c;
        }
        double v = b * b + (2.0 * a) * r;
        double w = m * r;
        for (std::int32_t k = 0; k < c; ++k) {
            const double p = w / (std::sqrt(v) + b) + base;
            if (!position_usable(p)) {
                usable = false;
                break;
            }
            write_point(job, sink, i, p, sample_period, position_offset);
            if (dump)
                std::fprintf(dump, "%d,%d,a=%g,b=%g,t0=%g,ang=%g,t=%g\n", i, static_cast<int>(q), a, b,
                             (base - position_offset) * sample_period, next_r, (p - position_offset) * sample_period);
            v = v + t * (2.0 * a);
            w = w + t * m;
            i += 1;
        }
        if (usable && u == 0) {
            complete = true;
            break;
        }
        n = u;
        r = next_r;
    }
    if (dump) {
        std::fprintf(dump, "\n");
        std::fclose(dump);
    }
    // A point the model cannot reach, or segments used up before every point
    // has its position: the record is refused rather than built from stale entries.
    if (!usable) return positions_outcome::point_unusable;
    if (!complete) return positions_outcome::segments_used_up;
    return positions_outcome::placed;
}

positions_outcome edge_positions(const record_job &job, const record_sink &sink, std::uint64_t located_edge,
                                 double sample_period, double position_offset) noexcept {
    const std::uint64_t edge = located_edge;
    const tach_fifo_channel *rec = job.speed;
    if (edge + static_cast<std::uint64_t>(job.record_length) >= rec->edge_count)
        return positions_outcome::edges_missing;
    for (std::int32_t i = 0; i < job.record_length; ++i) {
        const double p = edge_time(rec, edge + i) / sample_period + position_offset;
        if (!position_usable(p)) return positions_outcome::point_unusable;
        write_point(job, sink, i, p, sample_period, position_offset);
    }
    return positions_outcome::placed;
}

}  // namespace naro
