// Record production: one trigger becomes one record per channel. The level
// choice halves the rate while the rate / 5.12 still exceeds twice the
// frequency of the highest order at the fastest speed within the record, the
// positions come from the speed model, and every point is a ten-tap weighted
// sum of one FIFO level's samples.
#include <cmath>
#include <cstdio>

#include "acquisition/acquisition.h"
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

std::FILE *open_dump(const session_info *s, const char *name) noexcept {
    return std::fopen(name, s->acq.last_trigger_time < 0.0 ? "w" : "a");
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
    const double span = std::trunc(static_cast<double>(s->cfg.pulses_per_rev) / s->settings.order_resolution + 0.5);
    if (!(span < 1099511627776.0)) return 1099511627776ULL;
    return static_cast<std::uint64_t>(span) + 3;
}

// The buffers match the settings unless a rebuild on reset ran out of memory.
bool buffers_match_settings(const session_info *s, bool order_mode) noexcept {
    if (s->data_fifo.levels != fifo_levels_for(s->settings.max_order)) return false;
    if (!s->records.resample_index || !s->records.resample_frac || s->records.resample_length < s->settings.record_length) return false;
    const tach_fifo_channel *r = &s->tach_fifo[freq_tach_index(s)];
    return !order_mode || (r->coef_a && r->coef_b);
}

}  // namespace

std::int32_t process_trigger(session_info *s, record_sink &sink, const trigger_event &trigger) noexcept {
    trace_internal(s, "process_trigger");
    const std::int32_t nch = s->cfg.num_channels;
    const std::int32_t length = s->settings.record_length;
    const std::int64_t needed = (static_cast<std::int64_t>(sink.records_done) + 1) * nch * length;
    if (sink.output_capacity < needed) return NARO_E_BUFFER_TOO_SMALL;
    const bool order_mode = s->settings.max_order != 0.0;
    if (!buffers_match_settings(s, order_mode)) return NARO_E_INTERNAL;
    const std::uint64_t window_edges = window_edges_for(s);
    const double trigger_time = trigger.time;

    std::uint64_t located = 0;
    double angle = 0.0;
    if (!locate_angle(s, trigger_time, &located, &angle)) return NARO_E_NO_TACH_DATA;
    double max_speed = 0.0;
    std::int32_t rc = speed_window_stats(&s->tach_fifo[freq_tach_index(s)], s->cfg.pulses_per_rev, window_edges,
                                         located + window_edges, &max_speed);
    if (rc != 0) return rc;

    const data_fifo_channel *ch0 = &s->data_fifo.channels[0];
    std::uint64_t count = ch0->write_count;
    std::uint64_t size = static_cast<std::uint64_t>(ch0->level0_size);
    int level = 0;
    double sample_period = 1.0 / s->cfg.sample_rate;
    if (order_mode) {
        double rate = s->cfg.sample_rate / 5.12;
        const double limit = max_speed * 2.0 * s->settings.max_order;
        while (rate > limit && level < 6) {
            rate = rate * 0.5;
            level += 1;
            count >>= 1;
            size >>= 1;
            sample_period = sample_period * 2.0;
        }
    }
    const double position_offset = ch0->level_delay[level] - s->timebase.data_start_time / sample_period;
    rc = order_mode ? order_positions(window_edges, s, sink, located, angle, sample_period, position_offset)
                    : edge_positions(s, sink, located, sample_period, position_offset);
    if (rc != 0) return rc;

    // The smallest and the largest index bound every sample the record reads,
    // whatever order the edges came in.
    std::int64_t lowest = s->records.resample_index[0], highest = s->records.resample_index[0];
    for (std::int32_t j = 1; j < length; ++j) {
        if (s->records.resample_index[j] < lowest) lowest = s->records.resample_index[j];
        if (s->records.resample_index[j] > highest) highest = s->records.resample_index[j];
    }
    const std::int64_t oldest = count >= size ? static_cast<std::int64_t>(count - size) : 0;
    if (lowest < oldest) return NARO_E_ADC_FIFO_OVERFLOW;
    if (highest + 10 > static_cast<std::int64_t>(count)) return NARO_E_NO_ADC_DATA;
    // A missing or an extra pulse among the record's edges would bend its
    // angle scale: no record is made there (the place was reported with
    // -1007 when its edges arrived).
    if (!edges_agree(&s->tach_fifo[freq_tach_index(s)], located, located + window_edges - 1))
        return NARO_E_MISSING_EDGES;

    if (s->cfg.debug_flags & NARO_DEBUG_DUMP_INDEX) {
        if (std::FILE *f = open_dump(s, "./ResampleIndex.txt")) {
            for (std::int32_t j = 0; j < length; ++j)
                std::fprintf(f, "%g, %g\n", static_cast<double>(s->records.resample_index[j]), s->records.resample_frac[j]);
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
            srcs[g] = s->data_fifo.channels[c].ring.get() + start;
            outs[g] = sink.data + (static_cast<std::int64_t>(sink.records_done) * nch + c) * length;
            if (s->cfg.debug_flags & NARO_DEBUG_DUMP_INPUT) {
                char name[64];
                std::snprintf(name, sizeof name, "./ResampleIn%d.txt", c);
                if (std::FILE *f = open_dump(s, name)) {
                    for (std::int32_t j = 0; j < length; ++j)
                        std::fprintf(f, "%g\n", srcs[g][ring_slot(s->records.resample_index[j], src_len)]);
                    std::fprintf(f, "\n");
                    std::fclose(f);
                }
            }
        }
        rc = interpolate_channels(srcs, n, src_len, outs, length, s->records.resample_index.get(), s->records.resample_frac.get(),
                                  s->records.kernel_table);
        if (rc != 0) return rc;
        if (s->cfg.debug_flags & NARO_DEBUG_DUMP_OUTPUT) {
            for (std::int32_t g = 0; g < n; ++g) {
                char name[64];
                std::snprintf(name, sizeof name, "./ResampleOut%d.txt", c0 + g);
                dump_values(s, name, outs[g], length);
            }
        }
    }

    const std::int32_t r = sink.records_done;
    const double u = trigger_time + s->timebase.origin_fraction;
    double whole = 0.0, fraction = 0.0;
    split_seconds(u, &whole, &fraction);
    if (sink.record_fraction) sink.record_fraction[r] = fraction;
    if (sink.record_seconds) sink.record_seconds[r] = whole + s->timebase.origin_seconds;
    if (sink.record_rpm) sink.record_rpm[r] = trigger.rpm;
    sink.records_done += 1;
    return 0;
}

}  // namespace naro
