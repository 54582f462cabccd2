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
void begin_data_run(session_info *s, double seconds, double fraction) noexcept {
    start_data_run(s->clock, seconds, fraction);
    restart_analog_detector(s->analog);
}

// Edges passed in place the origin as in a session with tach channels, also
// in an analog-tachometer session (whose one edge record takes them), so that
// edges given before any sample lie on the session's time base.
void settle_origin_for_edges(session_info *s, const process_args &a) noexcept {
    bool found = false;
    double cs = 0.0, cf = 0.0;
    for (std::int32_t c = 0; c < s->tach.count; ++c) {
        if (a.edge_counts[c] <= 0 || s->tach.records[c].edge_count != 0) continue;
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
    // Moving the origin back: every part that holds times on the old scale
    // moves them with it, so that each still names the same instant.
    double move = 0.0;
    if (!place_origin_for_edge(s->clock, cs, cf, &move)) return;
    shift_tach_times(s->tach, move);
    shift_machine_times(s->acq, move);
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
    in.data_start_time = s->clock.data_start_time;
    in.level = s->settings.analog_trigger_level;
    in.hysteresis = s->settings.analog_trigger_hysteresis;
    in.rising = s->settings.analog_trigger_slope == trigger_slope::rising;
    return in;
}

// -1007 once for every odd place (a missing or an extra pulse) found since
// the last report. It only informs: the run goes on with the good edges.
void post_odd_places(session_info *s) noexcept {
    for (std::uint64_t n = take_new_odd_places(s->tach); n > 0; --n) post_error(s, NARO_E_MISSING_EDGES);
}

}  // namespace

std::int32_t api_process(std::int32_t handle, const process_args &a) {
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    if (a.output_capacity > 0 && !a.out_data) return NARO_E_NULL_POINTER;
    const std::int32_t records = s->tach.count;
    if (a.edge_counts) {
        if (!a.edge_seconds || !a.edge_fractions) return NARO_E_NULL_POINTER;
        for (std::int32_t c = 0; c < records; ++c)
            if (a.edge_counts[c] > 0 && (!a.edge_seconds[c] || !a.edge_fractions[c])) return NARO_E_NULL_POINTER;
    }
    const bool has_data = a.num_blocks > 0 && a.data;
    // A time that is not finite would poison the session's time origin.
    if (has_data && (!std::isfinite(a.data_seconds) || !std::isfinite(a.data_fraction)))
        return NARO_E_INVALID_PARAMETER;
    trace(s, NARO_DEBUG_TRACE_CALLS, trace_event::call_process);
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
        if (s->clock.samples_held == 0) {
            begin_data_run(s, a.data_seconds, a.data_fraction);
            s->clock.after_gap = false;
        } else {
            const double d = continuity_offset(s->clock, a.data_seconds, a.data_fraction, s->cfg.sample_rate);
            if (std::fabs(d) > 0.5) {
                post_error(s, NARO_E_DATA_NOT_CONTINUOUS);
                gap = true;
                // Restart the FIFO at the new blocks so that no record spans the gap.
                reset_data_fifo(s->data_fifo);
                samples_emptied(s->clock);
                begin_data_run(s, a.data_seconds, a.data_fraction);
                s->clock.after_gap = true;
            }
        }
        // The analog tachometer finds its edges in the samples before they
        // are stored.
        if (s->cfg.num_tach_channels == 0) {
            // The time between the last edge before a gap and the first after
            // it is no pulse interval: no odd place is judged across it, and
            // no record or speed triple spans it.
            if (gap) s->tach.records[0].break_next = true;
            const std::uint64_t first = s->clock.samples_held;
            detect_analog_tach_edges(s->analog, analog_input_of(s, a.num_blocks, a.data, first), s->tach.records[0]);
        }
        send_data_to_adc_fifo(s->data_fifo, a.num_blocks, a.data);
        count_stored(s->clock,
                     static_cast<std::uint64_t>(a.num_blocks) * static_cast<std::uint64_t>(s->cfg.block_size));
    }

    if (a.edge_counts) {
        settle_origin_for_edges(s, a);
        send_tach_to_fifo(s->tach, a.edge_counts, a.edge_seconds, a.edge_fractions, s->clock.origin_seconds,
                          s->clock.origin_fraction);
    }
    post_odd_places(s);

    // The machine runs step by step until a step rests (it waits for edges
    // or samples, has no room, is done or failed) or returns to idle.
    const machine m = machine_of(s);
    for (;;) {
        const step_result r = run_resample_state(m, call);
        if (r.stop != step_stop::none || r.next == machine_state::idle || r.drops_stalled || gap) break;
    }

    if (a.out_freq_channel) *a.out_freq_channel = s->tach.speed_index;
    if (a.out_rpm) {
        *a.out_rpm = 0.0;
        const tach_fifo_channel *rec = &s->tach.speed();
        const std::uint64_t n = rec->edge_count;
        if (n >= 1) rpm_at_time(rec, n - 1, edge_time(rec, n - 1), a.out_rpm);
    }
    double held_seconds = 0.0, held_fraction = 0.0;
    held_end_time(s->clock, s->cfg.sample_rate, &held_seconds, &held_fraction);
    if (a.out_time_seconds) *a.out_time_seconds = held_seconds;
    if (a.out_time_fraction) *a.out_time_fraction = held_fraction;
    if (a.out_records_done) *a.out_records_done = call.sink.records_done;
    if (a.out_state) *a.out_state = interface_number(s->acq.state);
    return s->errors.empty() ? 0 : s->errors.front();
}

std::int32_t api_abort(std::int32_t handle) {
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    trace(s, NARO_DEBUG_TRACE_CALLS, trace_event::call_abort);
    abort_resample_state(machine_of(s));
    return 0;
}

}  // namespace naro
