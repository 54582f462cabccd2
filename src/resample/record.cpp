// Record production: one trigger becomes one record per channel. The level
// choice halves the rate while the rate / 5.12 still exceeds twice the
// frequency of the highest order at the fastest speed within the record, the
// positions come from the speed model, and every point is a ten-tap weighted
// sum of one FIFO level's samples.
#include <cmath>
#include <cstdio>

#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "session/session.h"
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

namespace {

std::int64_t ring_slot(std::int64_t index, std::int64_t len) noexcept {
    std::int64_t j = index % len;
    return j < 0 ? j + len : j;
}

std::FILE *open_dump(const session_info *s, const char *name) noexcept {
    return std::fopen(name, s->last_trigger_time < 0.0 ? "w" : "a");
}

void dump_values(const session_info *s, const char *name, const double *values, std::int32_t count) noexcept {
    std::FILE *f = open_dump(s, name);
    if (!f) return;
    for (std::int32_t j = 0; j < count; ++j) std::fprintf(f, "%g\n", values[j]);
    std::fprintf(f, "\n");
    std::fclose(f);
}

// Edges in a record's window: the record's span of pulses, rounded, plus three.
std::uint64_t window_edges_for(const session_info *s) noexcept {
    const double span = std::trunc(static_cast<double>(s->pulses_per_rev) / s->order_resolution + 0.5);
    if (!(span < 1099511627776.0)) return 1099511627776ULL;
    return static_cast<std::uint64_t>(span) + 3;
}

// The buffers match the settings unless a rebuild on reset ran out of memory.
bool buffers_match_settings(const session_info *s, bool order_mode) noexcept {
    if (s->data_fifo->levels != fifo_levels_for(s)) return false;
    if (!s->resample_index || !s->resample_frac || s->resample_length < s->record_length) return false;
    const tach_fifo_channel *r = &s->tach_fifo[freq_tach_index(s)];
    return !order_mode || (r->coef_a && r->coef_b);
}

}  // namespace

std::int32_t process_trigger(session_info *s, const trigger_event *trigger) noexcept {
    trace_internal(s, "process_trigger");
    const std::int32_t nch = s->num_channels;
    const std::int32_t length = s->record_length;
    const std::int64_t needed = (static_cast<std::int64_t>(s->records_done) + 1) * nch * length;
    if (s->output_capacity < needed) {
        post_error(s, NARO_E_BUFFER_TOO_SMALL);
        return NARO_E_BUFFER_TOO_SMALL;
    }
    const bool order_mode = s->max_order != 0.0;
    if (!buffers_match_settings(s, order_mode)) {
        post_error(s, NARO_E_INTERNAL);
        return NARO_E_INTERNAL;
    }
    const std::uint64_t window_edges = window_edges_for(s);
    const double trigger_time = trigger->time;

    std::uint64_t located = 0;
    double angle = 0.0;
    if (!locate_angle(s, trigger_time, &located, &angle)) {
        post_error(s, NARO_E_NO_TACH_DATA);
        return NARO_E_NO_TACH_DATA;
    }
    double max_speed = 0.0;
    std::int32_t rc = speed_window_stats(s, window_edges, located + window_edges, &max_speed);
    if (rc != 0) return rc;

    const data_fifo_channel *ch0 = &s->data_fifo->channels[0];
    std::uint64_t count = ch0->write_count;
    std::uint64_t size = static_cast<std::uint64_t>(ch0->level0_size);
    int level = 0;
    double sample_period = 1.0 / s->sample_rate;
    if (order_mode) {
        double rate = s->sample_rate / 5.12;
        const double limit = max_speed * 2.0 * s->max_order;
        while (rate > limit && level < 6) {
            rate = rate * 0.5;
            level += 1;
            count >>= 1;
            size >>= 1;
            sample_period = sample_period * 2.0;
        }
    }
    const double position_offset = ch0->level_delay[level] - s->data_start_time / sample_period;
    rc = order_mode ? order_positions(window_edges, s, located, angle, sample_period, position_offset)
                    : edge_positions(s, located, sample_period, position_offset);
    if (rc != 0) return rc;

    // The smallest and the largest index bound every sample the record reads,
    // whatever order the edges came in.
    std::int64_t lowest = s->resample_index[0], highest = s->resample_index[0];
    for (std::int32_t j = 1; j < length; ++j) {
        if (s->resample_index[j] < lowest) lowest = s->resample_index[j];
        if (s->resample_index[j] > highest) highest = s->resample_index[j];
    }
    const std::int64_t oldest = count >= size ? static_cast<std::int64_t>(count - size) : 0;
    if (lowest < oldest) {
        post_error(s, NARO_E_ADC_FIFO_OVERFLOW);
        return NARO_E_ADC_FIFO_OVERFLOW;
    }
    if (highest + 10 > static_cast<std::int64_t>(count)) {
        post_error(s, NARO_E_NO_ADC_DATA);
        return NARO_E_NO_ADC_DATA;
    }
    // A missing or an extra pulse among the record's edges would bend its
    // angle scale: no record is made there (the place was reported with
    // -1007 when its edges arrived).
    if (!edges_agree(&s->tach_fifo[freq_tach_index(s)], located, located + window_edges - 1))
        return NARO_E_MISSING_EDGES;

    if (s->debug_flags & NARO_DEBUG_DUMP_INDEX) {
        if (std::FILE *f = open_dump(s, "./ResampleIndex.txt")) {
            for (std::int32_t j = 0; j < length; ++j)
                std::fprintf(f, "%g, %g\n", static_cast<double>(s->resample_index[j]), s->resample_frac[j]);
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
            srcs[g] = s->data_fifo->channels[c].ring + start;
            outs[g] = s->out_data + (static_cast<std::int64_t>(s->records_done) * nch + c) * length;
            if (s->debug_flags & NARO_DEBUG_DUMP_INPUT) {
                char name[64];
                std::snprintf(name, sizeof name, "./ResampleIn%d.txt", c);
                if (std::FILE *f = open_dump(s, name)) {
                    for (std::int32_t j = 0; j < length; ++j)
                        std::fprintf(f, "%g\n", srcs[g][ring_slot(s->resample_index[j], src_len)]);
                    std::fprintf(f, "\n");
                    std::fclose(f);
                }
            }
        }
        rc = interpolate_channels(srcs, n, src_len, outs, length, s->resample_index, s->resample_frac,
                                  s->kernel_table);
        if (rc != 0) return rc;
        if (s->debug_flags & NARO_DEBUG_DUMP_OUTPUT) {
            for (std::int32_t g = 0; g < n; ++g) {
                char name[64];
                std::snprintf(name, sizeof name, "./ResampleOut%d.txt", c0 + g);
                dump_values(s, name, outs[g], length);
            }
        }
    }

    const std::int32_t r = s->records_done;
    const double u = trigger_time + s->origin_fraction;
    double whole = 0.0, fraction = 0.0;
    split_seconds(u, &whole, &fraction);
    if (s->out_record_fraction) s->out_record_fraction[r] = fraction;
    if (s->out_record_seconds) s->out_record_seconds[r] = whole + s->origin_seconds;
    if (s->out_record_rpm) s->out_record_rpm[r] = trigger->rpm;
    s->records_done += 1;
    s->last_trigger_time = trigger_time;
    return 0;
}

}  // namespace naro
