// Triggering and the process state: the wf_trigger handler places the next
// trigger (at the arm point or on a phase-reference edge) and queues it; the
// process handler turns queued triggers into records and decides what the
// machine waits for next.
#include "acquisition/acquisition.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "session/session.h"
#include "tach/tach.h"

namespace naro {

namespace {

constexpr std::int32_t kMaxDropsPerCall = 4096;

step_result queue_trigger(session_info *s, double time, double rpm) noexcept {
    if (!s->acq.triggers.push(trigger_event{time, rpm})) {
        post_error(s, NARO_E_TOO_MANY_TRIGGERS);
        return rest_in(machine_state::idle, step_stop::failed);
    }
    if (s->cfg.trigger_count != 0) s->acq.trigger_counter += 1;
    return step_to(machine_state::process);
}

}  // namespace

// What the record builder needs of the session for the next record.
record_job record_job_of(session_info *s) noexcept {
    record_job job;
    job.num_channels = s->cfg.num_channels;
    job.sample_rate = s->cfg.sample_rate;
    job.pulses_per_rev = s->cfg.pulses_per_rev;
    job.debug_flags = s->cfg.debug_flags;
    job.record_length = s->settings.record_length;
    job.order_resolution = s->settings.order_resolution;
    job.max_order = s->settings.max_order;
    job.origin_seconds = s->timebase.origin_seconds;
    job.origin_fraction = s->timebase.origin_fraction;
    job.data_start_time = s->timebase.data_start_time;
    job.fifo = &s->data_fifo;
    job.speed = &s->tach_fifo[freq_tach_index(s)];
    job.buffer = &s->records;
    job.first_of_run = s->acq.last_trigger_time < 0.0;
    job.after_gap = s->timebase.after_gap;
    return job;
}

std::int32_t find_trigger_edge(session_info *s, double *time, double *rpm) noexcept {
    const tach_fifo_channel *r = &s->tach_fifo[phase_tach_index(s)];
    double bound = s->acq.last_trigger_time >= 0.0 ? s->acq.last_trigger_time + s->settings.trigger_spacing : 0.0;
    if (s->acq.arm_time > bound) bound = s->acq.arm_time;
    if (s->timebase.data_start_time > bound) bound = s->timebase.data_start_time;
    // Edges before the bound are passed over without a look: start at the first one that is not.
    for (std::uint64_t i = first_edge_not_before(r, bound); i < r->edge_count; ++i) {
        const double t = edge_time(r, i);
        if (t < bound) continue;
        // An odd phase edge (a glitch, or next to a missing pulse) is no
        // trigger; whether it is odd is known once the next edges arrive.
        const std::int32_t edge_state = span_state(r, i, i);
        if (edge_state == 0) continue;
        if (edge_state < 0) return 0;
        *time = t;
        // Edges without a usable triple (too few edges, or two equal times) are passed over.
        if (rpm_at_time(r, i, t, rpm) != 0) continue;
        const std::int32_t triple = span_state(r, i >= 2 ? i - 2 : 0, i);
        if (triple > 0) return 1;
        if (triple < 0) return 0;
        // That triple holds an odd edge: the speed from the nearest one that
        // does not; without one the edge is passed over.
        const std::int32_t found = rpm_around_time(r, t, rpm);
        if (found == 0) return 0;
        if (found < 0) continue;
        return 1;
    }
    return 0;
}

step_result resample_state_wf_trigger(session_info *s) noexcept {
    trace_internal(s, "resample_state_wf_trigger");
    double time = 0.0, rpm = 0.0;
    if (s->data_fifo.channels[0].write_count == 0) {
        post_error(s, NARO_E_NO_TACH_DATA);
        return rest_in(machine_state::wf_trigger, step_stop::wait_samples);
    }
    switch (s->cfg.trigger_source) {
        case trigger_source::at_arm:
            if (s->acq.arm_time >= s->timebase.data_start_time) {
                time = s->acq.arm_time;
                rpm = s->acq.arm_rpm;
            } else {
                // The first sample comes after the arm point: the trigger is
                // there, with the speed at that time from the edges around it.
                time = s->timebase.data_start_time;
                const std::int32_t found = rpm_around_time(&s->tach_fifo[freq_tach_index(s)], time, &rpm);
                if (found == 0) return rest_in(machine_state::wf_trigger, step_stop::wait_edges);
                if (found == -1) rpm_at_latest_edge(s, &rpm);
            }
            break;
        case trigger_source::phase_edge:
            if (!find_trigger_edge(s, &time, &rpm)) return rest_in(machine_state::wf_trigger, step_stop::wait_edges);
            break;
    }
    return queue_trigger(s, time, rpm);
}

step_result resample_state_process(session_info *s, machine_call &call) noexcept {
    trace_internal(s, "resample_state_process");
    while (!s->acq.triggers.empty()) {
        const trigger_event ev = s->acq.triggers.front();
        if (call.sink.records_done >= call.sink.max_records) {
            post_error(s, NARO_E_TOO_MANY_TRIGGERS);
            return {machine_state::process, step_stop::out_of_room, call.drops_stalled};
        }
        const std::int32_t rc = process_trigger(record_job_of(s), call.sink, ev);
        // What kept the record from being made is reported here; a missing or
        // an extra pulse was reported when its edges arrived.
        if (rc != 0 && rc != NARO_E_MISSING_EDGES && rc != NARO_E_DATA_NOT_CONTINUOUS) post_error(s, rc);
        // Kept for the next call.
        if (rc == NARO_E_BUFFER_TOO_SMALL) return {machine_state::process, step_stop::out_of_room, call.drops_stalled};
        if (rc == NARO_E_NO_ADC_DATA) return {machine_state::process, step_stop::wait_samples, call.drops_stalled};
        if (rc == NARO_E_NO_TACH_DATA) return {machine_state::process, step_stop::wait_edges, call.drops_stalled};
        if (rc == NARO_E_MISSING_EDGES || rc == NARO_E_DATA_NOT_CONTINUOUS || rc == NARO_E_RPM_TOO_LOW) {
            // Its window spans a missing or an extra pulse or a data gap
            // (dropped without a further report), or the shaft turns too slowly
            // for its samples to fit the FIFO (reported once above): the
            // record is dropped, and the next search starts past it.
            if (ev.time > s->acq.last_trigger_time) s->acq.last_trigger_time = ev.time;
        } else if (rc == NARO_E_TACH_FIFO_OVERFLOW || rc == NARO_E_ADC_FIFO_OVERFLOW) {
            // The data this trigger needs are gone for good: drop it, and make
            // sure the next search starts past it so that it never comes back.
            // Reported once more as dropped, as callers have always seen it.
            post_error(s, rc);
            if (ev.time > s->acq.last_trigger_time) s->acq.last_trigger_time = ev.time;
            if (call.drops > 0 && !(ev.time > call.last_drop_time)) call.drops_stalled = true;
            // A call drops at most kMaxDropsPerCall triggers; a longer backlog
            // is cleared by the following calls. Without the bound, time
            // steps far shorter than the stale stretch (arm_delta 1e-97 s, say)
            // keep a single call dropping one trigger after another for ever.
            if (call.drops + 1 >= kMaxDropsPerCall) call.drops_stalled = true;
            call.last_drop_time = ev.time;
            call.drops += 1;
        } else if (rc != 0) {
            return {machine_state::idle, step_stop::failed, call.drops_stalled};
        } else {
            // The next search for a trigger starts past this record's.
            s->acq.last_trigger_time = ev.time;
        }
        s->acq.triggers.pop();
    }
    step_result next;
    // An arm point is one instant: triggering at it more than once would
    // only repeat the same record, so with triggers at the arm point each arm
    // point gives exactly one trigger (written or dropped), whatever the
    // trigger count.
    if (s->cfg.trigger_source != trigger_source::at_arm && (s->cfg.trigger_count == 0 || s->acq.trigger_counter < s->cfg.trigger_count))
        next = step_to(machine_state::wf_trigger);
    else if (s->cfg.arm_count != 0 && s->acq.arm_counter >= s->cfg.arm_count)
        next = rest_in(machine_state::idle, step_stop::finished);
    else
        next = step_to(machine_state::wf_arm);
    next.drops_stalled = call.drops_stalled;
    return next;
}

void clean_trigger_queue(session_info *s) noexcept {
    trace_internal(s, "clean_trigger_queue");
    s->acq.triggers.clear();
}

}  // namespace naro
