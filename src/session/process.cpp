// The process call: settles the time origin, checks that new samples continue
// the old ones, stores samples and edges, runs the acquisition machine until
// it rests, and reports where the session stands. Also the abort call.
#include <cmath>

#include "acquisition/acquisition.h"
#include "sample/data_fifo.h"
#include "session/session.h"
#include "tach/tach.h"

namespace naro {

namespace {

// The first data after the FIFO was emptied define data_start_time (and the
// time origin, when nothing has set it yet) and restart the analog tachometer.
void start_data_run(session_info *s, double seconds, double fraction) noexcept {
    if (s->timebase.origin_valid == 1) {
        s->timebase.data_start_time = (fraction - s->timebase.origin_fraction) + (seconds - s->timebase.origin_seconds);
    } else {
        s->timebase.origin_seconds = seconds;
        s->timebase.origin_fraction = fraction;
        s->timebase.data_start_time = 0.0;
        s->timebase.origin_valid = 1;
    }
    s->analog.prev_value = 0.0;
    s->analog.armed = 1;
}

// Moving the origin back by `move` seconds: every time held relative to it
// grows by the same amount, so that it still names the same instant.
void shift_session_times(session_info *s, double move) noexcept {
    s->timebase.data_start_time += move;
    const std::int32_t records = tach_record_count(s);
    for (std::int32_t j = 0; j < records; ++j) {
        tach_fifo_channel *r = &s->tach_fifo[j];
        for (std::uint64_t k = oldest_edge(r); k < r->edge_count; ++k) r->edges[k & (r->capacity - 1)] += move;
    }
    s->acq.arm_time += move;
    if (s->acq.last_trigger_time >= 0.0) s->acq.last_trigger_time += move;
    for (std::int32_t k = 0; k < s->acq.triggers.count(); ++k) s->acq.triggers.at(k).time += move;
}

// Edges passed in place the origin as in a session with tach channels, also
// in an analog-tachometer session (whose one edge record takes them), so that
// edges given before any sample lie on the session's time base.
void settle_origin_for_edges(session_info *s, const process_args &a) noexcept {
    bool found = false;
    double cs = 0.0, cf = 0.0;
    for (std::int32_t c = 0; c < tach_record_count(s); ++c) {
        if (a.edge_counts[c] <= 0 || s->tach_fifo[c].edge_count != 0) continue;
        // The channel's first edge; times that are not finite are never edges
        // and must not become the origin.
        std::int32_t k = 0;
        while (k < a.edge_counts[c] && !std::isfinite(a.edge_seconds[c][k] + a.edge_fractions[c][k])) ++k;
        if (k == a.edge_counts[c]) continue;
        const double es = a.edge_seconds[c][k], ef = a.edge_fractions[c][k];
        if (!found || (es - cs) + (ef - cf) < 0.0) {
            cs = es;
            cf = ef;
            found = true;
        }
    }
    if (!found) return;
    if (s->timebase.origin_valid == 1) {
        if ((cs - s->timebase.origin_seconds) + (cf - s->timebase.origin_fraction) < 0.0) {
            shift_session_times(s, (s->timebase.origin_seconds - cs) + (s->timebase.origin_fraction - cf));
            s->timebase.origin_fraction = cf;
            s->timebase.origin_seconds = cs;
        }
    } else {
        s->timebase.origin_valid = 1;
        s->timebase.origin_fraction = cf;
        s->timebase.origin_seconds = cs;
    }
}

analog_input analog_input_of(const session_info *s, std::int32_t num_blocks, const double *data,
                             std::uint64_t first_index) noexcept {
    analog_input in;
    in.data = data;
    in.num_blocks = num_blocks;
    in.block_size = s->cfg.block_size;
    in.num_channels = s->cfg.num_channels;
    in.channel = s->cfg.freq_ref_channel;
    in.first_index = first_index;
    in.sample_period = 1.0 / s->cfg.sample_rate;
    in.data_start_time = s->timebase.data_start_time;
    in.level = s->settings.analog_trigger_level;
    in.hysteresis = s->settings.analog_trigger_hysteresis;
    in.rising = s->settings.analog_trigger_slope == trigger_slope::rising;
    return in;
}

// -1007 once for every odd place (a missing or an extra pulse) found since
// the last report. It only informs: the run goes on with the good edges.
void post_odd_places(session_info *s) noexcept {
    for (std::int32_t j = 0; j < tach_record_count(s); ++j) {
        tach_fifo_channel *r = &s->tach_fifo[j];
        while (r->odd_places_posted < r->odd_places) {
            post_error(s, NARO_E_MISSING_EDGES);
            r->odd_places_posted += 1;
        }
    }
}

}  // namespace

std::int32_t api_process(std::int32_t handle, const process_args &a) {
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    if (a.output_capacity > 0 && !a.out_data) return NARO_E_NULL_POINTER;
    const std::int32_t records = tach_record_count(s);
    if (a.edge_counts) {
        if (!a.edge_seconds || !a.edge_fractions) return NARO_E_NULL_POINTER;
        for (std::int32_t c = 0; c < records; ++c)
            if (a.edge_counts[c] > 0 && (!a.edge_seconds[c] || !a.edge_fractions[c])) return NARO_E_NULL_POINTER;
    }
    const bool has_data = a.num_blocks > 0 && a.data;
    // A time that is not finite would poison the session's time origin.
    if (has_data && (!std::isfinite(a.data_seconds) || !std::isfinite(a.data_fraction)))
        return NARO_E_INVALID_PARAMETER;
    trace(s, NARO_DEBUG_TRACE_CALLS, "NAROResample_process");
    s->errors.clear();

    machine_call call;
    call.sink.max_records = a.max_records;
    call.sink.output_capacity = a.output_capacity;
    call.sink.record_seconds = a.out_record_seconds;
    call.sink.record_fraction = a.out_record_fraction;
    call.sink.record_rpm = a.out_record_rpm;
    call.sink.point_seconds = a.out_point_seconds;
    call.sink.point_fraction = a.out_point_fraction;
    call.sink.data = a.out_data;

    // A gap in the data lets the machine take one step only in this call.
    bool gap = false;
    if (has_data) {
        const std::uint64_t w = s->data_fifo.channels[0].write_count;
        if (w == 0) {
            start_data_run(s, a.data_seconds, a.data_fraction);
            s->timebase.after_gap = false;
        } else {
            const double d = ((a.data_fraction - s->timebase.origin_fraction) +
                              (a.data_seconds - s->timebase.origin_seconds) - s->timebase.data_start_time) *
                                 s->cfg.sample_rate -
                             static_cast<double>(w);
            if (std::fabs(d) > 0.5) {
                post_error(s, NARO_E_DATA_NOT_CONTINUOUS);
                gap = true;
                // Restart the FIFO at the new blocks so that no record spans the gap.
                reset_data_fifo(s->data_fifo);
                start_data_run(s, a.data_seconds, a.data_fraction);
                s->timebase.after_gap = true;
            }
        }
        // The analog tachometer finds its edges in the samples before they
        // are stored.
        if (s->cfg.num_tach_channels == 0) {
            // The time between the last edge before a gap and the first after
            // it is no pulse interval: no odd place is judged across it, and
            // no record or speed triple spans it.
            if (gap) s->tach_fifo[0].break_next = true;
            const std::uint64_t first = s->data_fifo.channels[s->cfg.freq_ref_channel].write_count;
            detect_analog_tach_edges(s->analog, analog_input_of(s, a.num_blocks, a.data, first), s->tach_fifo[0]);
        }
        send_data_to_adc_fifo(s->data_fifo, a.num_blocks, a.data);
    }

    if (a.edge_counts) {
        settle_origin_for_edges(s, a);
        send_tach_to_fifo(s, a.edge_counts, a.edge_seconds, a.edge_fractions);
    }
    post_odd_places(s);

    // The machine runs step by step until a step rests (it waits for edges
    // or samples, has no room, is done or failed) or returns to idle.
    for (;;) {
        const step_result r = run_resample_state(s, call);
        if (r.stop != step_stop::none || r.next == machine_state::idle || r.drops_stalled || gap) break;
    }

    const std::int32_t f = freq_tach_index(s);
    if (a.out_freq_channel) *a.out_freq_channel = f;
    if (a.out_rpm) {
        *a.out_rpm = 0.0;
        const tach_fifo_channel *rec = &s->tach_fifo[f];
        const std::uint64_t n = rec->edge_count;
        if (n >= 1) rpm_at_time(rec, n - 1, edge_time(rec, n - 1), a.out_rpm);
    }
    const double w = static_cast<double>(s->data_fifo.channels[0].write_count);
    const double u = w / s->cfg.sample_rate + s->timebase.data_start_time + s->timebase.origin_fraction;
    double whole = 0.0, fraction = 0.0;
    split_seconds(u, &whole, &fraction);
    if (a.out_time_seconds) *a.out_time_seconds = whole + s->timebase.origin_seconds;
    if (a.out_time_fraction) *a.out_time_fraction = fraction;
    if (a.out_records_done) *a.out_records_done = call.sink.records_done;
    if (a.out_state) *a.out_state = interface_number(s->acq.state);
    return s->errors.empty() ? 0 : s->errors.front();
}

std::int32_t api_abort(std::int32_t handle) {
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    trace(s, NARO_DEBUG_TRACE_CALLS, "NAROResample_abort");
    abort_resample_state(s);
    return 0;
}

}  // namespace naro
