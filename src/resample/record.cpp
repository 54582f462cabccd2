// Record production: one trigger becomes one record per channel, in a short
// pipeline. The window of pulses is located on the speed reference; the level
// follows record_rule.h (the rate is halved while the rate / 5.12 still
// exceeds twice the frequency of the highest order at the fastest speed
// within the record's window); the positions come from the speed model; the
// samples are checked against the level; every point is a ten-tap weighted
// sum of one FIFO level's samples; the record's times go to the sink. Each
// step that stops it says why, as a typed outcome the machine acts on.
#include <cmath>
#include <optional>

#include "common/split_seconds.h"
#include "common/trace.h"
#include "naro_resample.h"
#include "resample/record_dumps.h"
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

// The buffers match the settings unless a rebuild on reset ran out of memory.
bool buffers_match_settings(const record_job &job, bool order_mode) noexcept {
    if (job.fifo->levels != fifo_levels_for(job.max_order)) return false;
    if (job.buffer->resample_length < job.record_length) return false;
    const tach_fifo_channel *r = job.speed;
    return !order_mode || (r->coef_a && r->coef_b);
}

constexpr record_result stop(record_outcome outcome, std::int32_t code, bool data_gone = false) noexcept {
    return record_result{outcome, code, data_gone};
}

// Where a record lies on the speed reference: the edge its trigger follows
// and the pulses past it, the pulses of its window, and its fastest speed.
struct record_window {
    bool order_mode;
    std::uint64_t edges;  // pulses in the window
    std::uint64_t located;
    double pulses_past_edge;
    double max_rev_per_s;
    // Order mode: the interval ending at the window's newest edge is short,
    // so the record waits until later edges tell whether that edge is a
    // glitch (its samples must stay held until then).
    bool held;
    // The newest edge the record waited for: its samples, from its first
    // point to that edge, had to stay held until it arrived.
    std::uint64_t waited_for;
};

// The window of the record triggered at `time`, or why it cannot be made yet
// or at all.
std::optional<record_result> locate_window(const record_job &job, double time, record_window *w) noexcept {
    w->order_mode = job.max_order != 0.0;
    w->edges = record_window_pulses(job.pulses_per_rev, job.order_resolution);
    if (!locate_angle_on(job.speed, time, &w->located, &w->pulses_past_edge))
        return stop(record_outcome::wait_for_edges, NARO_E_NO_TACH_DATA);
    // A record whose span holds an odd edge (a missing or an extra pulse,
    // reported with -1007 when it was found) or a data gap is dropped before
    // anything else can refuse it. The span is the edges its points lie
    // between in edge mode, and in order mode the window whose speeds choose
    // the level and whose triples place the points. An order-mode record is
    // made once its newest edge has arrived, unless the interval ending at
    // that edge is short: then the record is held, quietly, until the edge is
    // final, and dropped if it turns out odd.
    const std::uint64_t first = w->located, newest = first + w->edges - 1;
    w->held = w->order_mode && newest_interval_short(job.speed, newest);
    const std::int32_t span = !w->order_mode ? span_state(job.speed, first, first + job.record_length - 1)
                              : w->held      ? span_state(job.speed, first, newest)
                                             : span_state_newest_open(job.speed, first, newest);
    if (span == 0) return stop(record_outcome::dropped_quietly, NARO_E_MISSING_EDGES);
    if (span < 0 && w->held) return stop(record_outcome::held, 0);
    if (span < 0) return stop(record_outcome::wait_for_edges, NARO_E_NO_TACH_DATA);
    // The edge whose arrival let the record go: the window's newest edge, or
    // (held, or waiting for a pair that disagrees to be judged) a later one.
    // In edge mode at least the window's newest edge, as the limit reads.
    // A record queued behind a held one waited for no later edge: its window
    // ends later, and no edge becomes final before an earlier one.
    const std::uint64_t settled = !w->order_mode ? first + job.record_length - 1 : w->held ? newest : newest - 1;
    w->waited_for = settling_edge(job.speed, settled);
    if (w->waited_for >= job.speed->edge_count) w->waited_for = job.speed->edge_count - 1;  // no marks kept
    if (!w->order_mode && w->waited_for < newest) w->waited_for = newest;
    const std::int32_t rc =
        speed_window_stats(job.speed, job.pulses_per_rev, w->edges, first + w->edges, &w->max_rev_per_s);
    if (rc == NARO_E_NO_TACH_DATA) return stop(record_outcome::wait_for_edges, rc);
    // The window's edges have left the tach FIFO: the record can never be made.
    if (rc == NARO_E_TACH_FIFO_OVERFLOW) return stop(record_outcome::dropped_and_reported, rc, true);
    if (rc != 0) return stop(record_outcome::failed, rc);
    return std::nullopt;
}

// The level a record reads and the period of its samples: the input rate in
// edge mode, record_level's choice in order mode.
struct level_choice {
    int level;
    double sample_period;
};

level_choice choose_level(const record_job &job, const record_window &w) noexcept {
    level_choice c{0, 1.0 / job.sample_rate};
    if (!w.order_mode) return c;
    c.level = record_level(job.sample_rate, w.max_rev_per_s, job.max_order);
    for (int k = 0; k < c.level; ++k) c.sample_period = c.sample_period * 2.0;
    return c;
}

std::optional<record_result> place_points(const record_job &job, const record_sink &sink, const record_window &w,
                                          double sample_period, double position_offset) noexcept {
    const positions_outcome placed =
        w.order_mode ? order_positions(w.edges, job, sink, w.located, w.pulses_past_edge, sample_period,
                                       position_offset)
                     : edge_positions(job, sink, w.located, sample_period, position_offset);
    switch (placed) {
        case positions_outcome::placed:
            return std::nullopt;
        case positions_outcome::edges_missing:
            return stop(record_outcome::wait_for_edges, NARO_E_NO_TACH_DATA);
        case positions_outcome::point_unusable:
            // In order mode the speed model cannot reach every point of the
            // record: the shaft comes to a standstill within it. The record is
            // dropped (-1004, "RPM too low."); the run goes on.
            if (w.order_mode) return stop(record_outcome::dropped_and_reported, NARO_E_RPM_TOO_LOW);
            return stop(record_outcome::failed, NARO_E_INTERNAL);
        case positions_outcome::segments_used_up:
            // The window the rule gives always holds enough segments: running
            // out of them is a fault of the library, not of the shaft. The
            // record is dropped and the fault named; the run goes on.
            return stop(record_outcome::dropped_and_reported, NARO_E_INTERNAL);
    }
    return stop(record_outcome::failed, NARO_E_INTERNAL);
}

// Whether the level holds every sample the record reads. The smallest and the
// largest index bound them, whatever order the edges came in.
std::optional<record_result> check_samples(const record_job &job, double trigger_time, const record_window &w,
                                           const level_view &level, double sample_period,
                                           double position_offset) noexcept {
    const std::int64_t *index = job.buffer->resample_index.get();
    std::int64_t lowest = index[0], highest = index[0];
    for (std::int32_t j = 1; j < job.record_length; ++j) {
        if (index[j] < lowest) lowest = index[j];
        if (index[j] > highest) highest = index[j];
    }
    const std::uint64_t size = static_cast<std::uint64_t>(level.length);
    const std::int64_t oldest = level.count >= size ? static_cast<std::int64_t>(level.count - size) : 0;
    if (lowest < oldest) {
        // The record began before a data gap, which emptied the FIFO: -1023
        // has reported that; the record is dropped without a further report.
        if (job.after_gap && trigger_time < job.data_start_time)
            return stop(record_outcome::dropped_quietly, NARO_E_DATA_NOT_CONTINUOUS);
        // From its first sample to the newest edge it waited for (its
        // window's newest edge, or for a held record or one waiting for a
        // pair to be judged, the edge that made its window final) the record
        // needs more samples than the level holds: at this speed it can
        // never be made.
        const double newest_edge = edge_time(job.speed, w.waited_for) / sample_period + position_offset;
        if (newest_edge - static_cast<double>(lowest) >= static_cast<double>(size))
            return stop(record_outcome::dropped_and_reported, NARO_E_RPM_TOO_LOW);
        return stop(record_outcome::dropped_and_reported, NARO_E_ADC_FIFO_OVERFLOW, true);
    }
    if (highest + 10 > static_cast<std::int64_t>(level.count))
        return stop(record_outcome::wait_for_samples, NARO_E_NO_ADC_DATA);
    return std::nullopt;
}

// Every channel's points from the chosen level into the sink's next record.
// The channels go in groups that share each group of points' weights.
std::optional<record_result> interpolate_record(const record_job &job, const record_sink &sink, int level) noexcept {
    const std::int32_t nch = job.num_channels;
    const std::int32_t length = job.record_length;
    constexpr std::int32_t kGroup = 16;
    for (std::int32_t c0 = 0; c0 < nch; c0 += kGroup) {
        const std::int32_t n = nch - c0 < kGroup ? nch - c0 : kGroup;
        const double *srcs[kGroup];
        double *outs[kGroup];
        std::int64_t src_len = 0;
        for (std::int32_t g = 0; g < n; ++g) {
            const std::int32_t c = c0 + g;
            const level_view v = view_level(*job.fifo, c, level);
            srcs[g] = v.ring;
            src_len = v.length;
            outs[g] = sink.data + (static_cast<std::int64_t>(sink.records_done) * nch + c) * length;
            dump_record_input(job, c, v);
        }
        const std::int32_t rc = interpolate_channels(srcs, n, src_len, outs, length, job.buffer->resample_index.get(),
                                                     job.buffer->resample_frac.get(), job.buffer->kernel_table);
        if (rc != 0) return stop(record_outcome::failed, rc);
        for (std::int32_t g = 0; g < n; ++g) dump_record_output(job, c0 + g, outs[g]);
    }
    return std::nullopt;
}

// The record's trigger time and speed go to the sink, and the sink counts it.
void finish_record(const record_job &job, record_sink &sink, const trigger_event &trigger) noexcept {
    const std::int32_t r = sink.records_done;
    const double u = trigger.time + job.origin_fraction;
    double whole = 0.0, fraction = 0.0;
    split_seconds(u, &whole, &fraction);
    if (sink.record_fraction) sink.record_fraction[r] = fraction;
    if (sink.record_seconds) sink.record_seconds[r] = whole + job.origin_seconds;
    if (sink.record_rpm) sink.record_rpm[r] = trigger.rpm;
    sink.records_done += 1;
}

}  // namespace

record_result process_trigger(const record_job &job, record_sink &sink, const trigger_event &trigger) noexcept {
    trace_internal(job.debug_flags, trace_event::process_trigger);
    const std::int64_t needed =
        (static_cast<std::int64_t>(sink.records_done) + 1) * job.num_channels * job.record_length;
    if (sink.output_capacity < needed) return stop(record_outcome::no_room, NARO_E_BUFFER_TOO_SMALL);
    if (!buffers_match_settings(job, job.max_order != 0.0)) return stop(record_outcome::failed, NARO_E_INTERNAL);

    record_window w;
    if (const auto stopped = locate_window(job, trigger.time, &w)) return *stopped;
    const level_choice chosen = choose_level(job, w);
    const level_view level = view_level(*job.fifo, 0, chosen.level);
    const double position_offset = level.delay - job.data_start_time / chosen.sample_period;
    if (const auto stopped = place_points(job, sink, w, chosen.sample_period, position_offset)) return *stopped;
    if (const auto stopped = check_samples(job, trigger.time, w, level, chosen.sample_period, position_offset))
        return *stopped;
    dump_record_index(job);
    if (const auto stopped = interpolate_record(job, sink, chosen.level)) return *stopped;
    finish_record(job, sink, trigger);
    return stop(record_outcome::written, 0);
}

}  // namespace naro
