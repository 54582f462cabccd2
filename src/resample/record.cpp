// Record production: one trigger becomes one record per channel. The level
// and the window of pulses follow record_rule.h (the rate is halved while the
// rate / 5.12 still exceeds twice the frequency of the highest order at the
// fastest speed within the record's window), the
// positions come from the speed model, and every point is a ten-tap weighted
// sum of one FIFO level's samples.
#include <cmath>
#include <cstdio>

#include "common/split_seconds.h"
#include "common/trace.h"
#include "naro_resample.h"
#include "resample/record_rule.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "tach/tach.h"

namespace naro {

std::int32_t interpolate_channel_scalar(const double *src, std::int64_t src_len, double *out, std::int32_t count,
                                        const std::int64_t *index, const double *frac,
                                        const double *kernel) noexcept {
    if (!src || !out || !index || !frac || !kernel) return NARO_E_NULL_POINTER;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t p = static_cast<std::int32_t>(frac[i] * 1024.0 + 0.5);
        std::int64_t j = index[i] % src_len;
        if (j < 0) j += src_len;
        double acc = 0.0;
        for (int m = 0; m < 10; ++m) {
            std::int64_t at = j + m;
            if (at >= src_len) at -= src_len;
            acc = acc + src[at] * kernel[p + 1024 * m];
        }
        out[i] = acc;
    }
    return 0;
}

resample_buffer make_resample_buffer(std::int32_t length, const double *kernel_table) noexcept {
    const std::size_t n = static_cast<std::size_t>(length > 0 ? length : 1);
    resample_buffer b;
    b.resample_index = make_owned_array<std::int64_t>(n);
    b.resample_frac = make_owned_array<double>(n);
    if (!b.resample_index || !b.resample_frac) return resample_buffer{};
    b.resample_length = static_cast<std::int32_t>(n);
    b.kernel_table = kernel_table;
    return b;
}

namespace {

std::int64_t ring_slot(std::int64_t index, std::int64_t len) noexcept {
    std::int64_t j = index % len;
    return j < 0 ? j + len : j;
}

std::FILE *open_dump(const record_job &job, const char *name) noexcept {
    return std::fopen(name, job.first_of_run ? "w" : "a");
}

void dump_values(const record_job &job, const char *name, const double *values, std::int32_t count) noexcept {
    std::FILE *f = open_dump(job, name);
    if (!f) return;
    for (std::int32_t j = 0; j < count; ++j) std::fprintf(f, "%g\n", values[j]);
    std::fprintf(f, "\n");
    std::fclose(f);
}

// The buffers match the settings unless a rebuild on reset ran out of memory.
bool buffers_match_settings(const record_job &job, bool order_mode) noexcept {
    if (job.fifo->levels != fifo_levels_for(job.max_order)) return false;
    if (job.buffer->resample_length < job.record_length) return false;
    const tach_fifo_channel *r = job.speed;
    return !order_mode || (r->coef_a && r->coef_b);
}

}  // namespace

std::int32_t process_trigger(const record_job &job, record_sink &sink, const trigger_event &trigger) noexcept {
    trace_internal(job.debug_flags, "process_trigger");
    const std::int32_t nch = job.num_channels;
    const std::int32_t length = job.record_length;
    const std::int64_t needed = (static_cast<std::int64_t>(sink.records_done) + 1) * nch * length;
    if (sink.output_capacity < needed) return NARO_E_BUFFER_TOO_SMALL;
    const bool order_mode = job.max_order != 0.0;
    if (!buffers_match_settings(job, order_mode)) return NARO_E_INTERNAL;
    const std::uint64_t window_edges = record_window_pulses(job.pulses_per_rev, job.order_resolution);
    const double trigger_time = trigger.time;

    std::uint64_t located = 0;
    double pulses_past_edge = 0.0;
    if (!locate_angle_on(job.speed, trigger_time, &located, &pulses_past_edge)) return NARO_E_NO_TACH_DATA;
    // A record whose span holds an odd edge (a missing or an extra pulse,
    // reported with -1007 when it was found) or a data gap is dropped before
    // anything else can refuse it. The span is the edges its points lie
    // between in edge mode, and in order mode the window whose speeds choose
    // the level and whose triples place the points.
    const std::uint64_t span_last = order_mode ? located + window_edges - 1
                                               : located + static_cast<std::uint64_t>(length) - 1;
    const std::int32_t span = order_mode ? span_state_newest_open(job.speed, located, span_last)
                                         : span_state(job.speed, located, span_last);
    if (span == 0) return NARO_E_MISSING_EDGES;
    if (span < 0) return NARO_E_NO_TACH_DATA;
    double max_rev_per_s = 0.0;
    std::int32_t rc = speed_window_stats(job.speed, job.pulses_per_rev, window_edges,
                                         located + window_edges, &max_rev_per_s);
    if (rc != 0) return rc;

    const data_fifo_channel *ch0 = &job.fifo->channels[0];
    std::uint64_t count = ch0->write_count;
    std::uint64_t size = static_cast<std::uint64_t>(ch0->level0_size);
    int level = 0;
    double sample_period = 1.0 / job.sample_rate;
    if (order_mode) {
        level = record_level(job.sample_rate, max_rev_per_s, job.max_order);
        count >>= level;
        size >>= level;
        for (int k = 0; k < level; ++k) sample_period = sample_period * 2.0;
    }
    const double position_offset = ch0->level_delay[level] - job.data_start_time / sample_period;
    rc = order_mode ? order_positions(window_edges, job, sink, located, pulses_past_edge, sample_period, position_offset)
                    : edge_positions(job, sink, located, sample_period, position_offset);
    // The speed model cannot reach every point of the record: the shaft
    // comes to a standstill within it. The record is dropped (-1004, "RPM too
    // low."); the run goes on.
    if (rc == NARO_E_INTERNAL && order_mode) return NARO_E_RPM_TOO_LOW;
    if (rc != 0) return rc;

    // The smallest and the largest index bound every sample the record reads,
    // whatever order the edges came in.
    std::int64_t lowest = job.buffer->resample_index[0], highest = job.buffer->resample_index[0];
    for (std::int32_t j = 1; j < length; ++j) {
        if (job.buffer->resample_index[j] < lowest) lowest = job.buffer->resample_index[j];
        if (job.buffer->resample_index[j] > highest) highest = job.buffer->resample_index[j];
    }
    const std::int64_t oldest = count >= size ? static_cast<std::int64_t>(count - size) : 0;
    if (lowest < oldest) {
        // The record began before a data gap, which emptied the FIFO: -1023
        // has reported that; the record is dropped without a further report.
        if (job.after_gap && trigger_time < job.data_start_time) return NARO_E_DATA_NOT_CONTINUOUS;
        // From its first sample to the newest edge of its window (which must
        // have arrived before it is made) the record needs more samples than
        // the level holds: at this speed it can never be made.
        const double newest_edge = edge_time(job.speed, located + window_edges - 1) / sample_period + position_offset;
        if (newest_edge - static_cast<double>(lowest) >= static_cast<double>(size)) return NARO_E_RPM_TOO_LOW;
        return NARO_E_ADC_FIFO_OVERFLOW;
    }
    if (highest + 10 > static_cast<std::int64_t>(count)) return NARO_E_NO_ADC_DATA;

    if (job.debug_flags & NARO_DEBUG_DUMP_INDEX) {
        if (std::FILE *f = open_dump(job, "./ResampleIndex.txt")) {
            for (std::int32_t j = 0; j < length; ++j)
                std::fprintf(f, "%g, %g\n", static_cast<double>(job.buffer->resample_index[j]),
                             job.buffer->resample_frac[j]);
            std::fprintf(f, "\n");
            std::fclose(f);
        }
    }
    const std::int32_t start = level_start(ch0->level0_size, level);
    const std::int64_t src_len = ch0->level0_size >> level;
    // The channels go in groups that share each group of points' weights.
    constexpr std::int32_t kGroup = 16;
    for (std::int32_t c0 = 0; c0 < nch; c0 += kGroup) {
        const std::int32_t n = nch - c0 < kGroup ? nch - c0 : kGroup;
        const double *srcs[kGroup];
        double *outs[kGroup];
        for (std::int32_t g = 0; g < n; ++g) {
            const std::int32_t c = c0 + g;
            srcs[g] = job.fifo->channels[c].ring.get() + start;
            outs[g] = sink.data + (static_cast<std::int64_t>(sink.records_done) * nch + c) * length;
            if (job.debug_flags & NARO_DEBUG_DUMP_INPUT) {
                char name[64];
                std::snprintf(name, sizeof name, "./ResampleIn%d.txt", c);
                if (std::FILE *f = open_dump(job, name)) {
                    for (std::int32_t j = 0; j < length; ++j)
                        std::fprintf(f, "%g\n", srcs[g][ring_slot(job.buffer->resample_index[j], src_len)]);
                    std::fprintf(f, "\n");
                    std::fclose(f);
                }
            }
        }
        rc = interpolate_channels(srcs, n, src_len, outs, length, job.buffer->resample_index.get(),
                                  job.buffer->resample_frac.get(), job.buffer->kernel_table);
        if (rc != 0) return rc;
        if (job.debug_flags & NARO_DEBUG_DUMP_OUTPUT) {
            for (std::int32_t g = 0; g < n; ++g) {
                char name[64];
                std::snprintf(name, sizeof name, "./ResampleOut%d.txt", c0 + g);
                dump_values(job, name, outs[g], length);
            }
        }
    }

    const std::int32_t r = sink.records_done;
    const double u = trigger_time + job.origin_fraction;
    double whole = 0.0, fraction = 0.0;
    split_seconds(u, &whole, &fraction);
    if (sink.record_fraction) sink.record_fraction[r] = fraction;
    if (sink.record_seconds) sink.record_seconds[r] = whole + job.origin_seconds;
    if (sink.record_rpm) sink.record_rpm[r] = trigger.rpm;
    sink.records_done += 1;
    return 0;
}

}  // namespace naro
