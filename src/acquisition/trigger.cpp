// Triggering and the process state: the wf_trigger handler places the next
// trigger (at the arm point or on a phase-reference edge) and queues it; the
// process handler turns queued triggers into records and decides what the
// machine waits for next.
#include "acquisition/acquisition.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "common/trace.h"
#include "tach/tach.h"

namespace naro {

namespace {

constexpr std::int32_t kMaxDropsPerCall = 4096;

step_result queue_trigger(const machine &m, double time, double rpm) noexcept {
    if (!m.acq.triggers.push(trigger_event{time, rpm})) {
        m.post(NARO_E_TOO_MANY_TRIGGERS);
        return rest_in(machine_state::idle, step_stop::failed);
    }
    if (m.cfg.trigger_count != 0) m.acq.trigger_counter += 1;
    return step_to(machine_state::process);
}

}  // namespace

// What the record builder needs for the next record.
record_job record_job_of(const machine &m) noexcept {
    record_job job;
    job.num_channels = m.cfg.num_channels;
    job.sample_rate = m.cfg.sample_rate;
    job.pulses_per_rev = m.cfg.pulses_per_rev;
    job.debug_flags = m.cfg.debug_flags;
    job.record_length = m.cfg.record_length;
    job.order_resolution = m.cfg.order_resolution;
    job.max_order = m.cfg.max_order;
    job.origin_seconds = m.clock.origin_seconds;
    job.origin_fraction = m.clock.origin_fraction;
    job.data_start_time = m.clock.data_start_time;
    job.fifo = &m.fifo;
    job.speed = &m.tach.speed();
    job.buffer = &m.records;
    job.first_of_run = m.acq.last_trigger_time < 0.0;
    job.after_gap = m.clock.after_gap;
    return job;
}

std::int32_t find_trigger_edge(const machine &m, double *time, double *rpm) noexcept {
    const tach_fifo_channel *r = &m.tach.phase();
    double bound = m.acq.last_trigger_time >= 0.0 ? m.acq.last_trigger_time + m.cfg.trigger_spacing : 0.0;
    if (m.acq.arm_time > bound) bound = m.acq.arm_time;
    if (m.clock.data_start_time > bound) bound = m.clock.data_start_time;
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

step_result resample_state_wf_trigger(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::resample_state_wf_trigger);
    double time = 0.0, rpm = 0.0;
    if (m.clock.samples_held == 0) {
        m.post(NARO_E_NO_TACH_DATA);
        return rest_in(machine_state::wf_trigger, step_stop::wait_samples);
    }
    switch (m.cfg.trigger_source) {
        case trigger_source::at_arm:
            if (m.acq.arm_time >= m.clock.data_start_time) {
                time = m.acq.arm_time;
                rpm = m.acq.arm_rpm;
            } else {
                // The first sample comes after the arm point: the trigger is
                // there, with the speed at that time from the edges around it.
                time = m.clock.data_start_time;
                const std::int32_t found = rpm_around_time(&m.tach.speed(), time, &rpm);
                if (found == 0) return rest_in(machine_state::wf_trigger, step_stop::wait_edges);
                if (found == -1) rpm_at_latest_edge(m, &rpm);
            }
            break;
        case trigger_source::phase_edge:
            if (!find_trigger_edge(m, &time, &rpm)) return rest_in(machine_state::wf_trigger, step_stop::wait_edges);
            break;
    }
    return queue_trigger(m, time, rpm);
}

namespace {

// The codes a record's outcome posts, in the order callers have always seen
// them: none for a written record or one dropped quietly (its odd place or
// data gap was reported when found), the outcome's code for the rest, and
// once more when the data the record needs are gone for good.
void post_record_codes(const machine &m, const record_result &r) noexcept {
    if (r.outcome == record_outcome::written || r.outcome == record_outcome::held ||
        r.outcome == record_outcome::dropped_quietly)
        return;
    m.post(r.code);
    if (r.data_gone) m.post(r.code);
}

// A dropped record: the next search for a trigger starts past it, so that it
// never comes back. Every drop is counted: a call drops at most
// kMaxDropsPerCall triggers, and a longer backlog is cleared by the following
// calls. Without the bound, time steps far shorter than the stale stretch
// (arm_delta 1e-97 s, say), or 1 s steps towards edges 1e283 s away whose
// records the shaft is far too slow for (-1004), keep a single call dropping
// one trigger after another for ever. Drops for data gone for good that no
// longer move forward in time end the call at once.
void drop_record(const machine &m, machine_call &call, const trigger_event &ev, bool data_gone) noexcept {
    if (ev.time > m.acq.last_trigger_time) m.acq.last_trigger_time = ev.time;
    if (call.drops + 1 >= kMaxDropsPerCall) call.drops_stalled = true;
    call.drops += 1;
    if (!data_gone) return;
    if (call.gone_drops > 0 && !(ev.time > call.last_drop_time)) call.drops_stalled = true;
    call.last_drop_time = ev.time;
    call.gone_drops += 1;
}

}  // namespace

step_result resample_state_process(const machine &m, machine_call &call) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::resample_state_process);
    while (!m.acq.triggers.empty()) {
        const trigger_event ev = m.acq.triggers.front();
        if (call.sink.records_done >= call.sink.max_records) {
            m.post(NARO_E_TOO_MANY_TRIGGERS);
            return {machine_state::process, step_stop::out_of_room, call.drops_stalled};
        }
        const record_result r = process_trigger(record_job_of(m), call.sink, ev);
        post_record_codes(m, r);
        switch (r.outcome) {
            // Kept for the next call.
            case record_outcome::no_room: return {machine_state::process, step_stop::out_of_room, call.drops_stalled};
            case record_outcome::wait_for_samples: return {machine_state::process, step_stop::wait_samples, call.drops_stalled};
            case record_outcome::wait_for_edges:
            case record_outcome::held: return {machine_state::process, step_stop::wait_edges, call.drops_stalled};
            case record_outcome::failed: return {machine_state::idle, step_stop::failed, call.drops_stalled};
            // Its window spans a missing or an extra pulse or a data gap, the
            // shaft turns too slowly for its samples to fit the FIFO, or its
            // data are gone: the record is dropped.
            case record_outcome::dropped_quietly:
            case record_outcome::dropped_and_reported: drop_record(m, call, ev, r.data_gone); break;
            // The next search for a trigger starts past this record's.
            case record_outcome::written: m.acq.last_trigger_time = ev.time; break;
        }
        m.acq.triggers.pop();
    }
    step_result next;
    // An arm point is one instant: triggering at it more than once would
    // only repeat the same record, so with triggers at the arm point each arm
    // point gives exactly one trigger (written or dropped), whatever the
    // trigger count.
    if (m.cfg.trigger_source != trigger_source::at_arm && (m.cfg.trigger_count == 0 || m.acq.trigger_counter < m.cfg.trigger_count))
        next = step_to(machine_state::wf_trigger);
    else if (m.cfg.arm_count != 0 && m.acq.arm_counter >= m.cfg.arm_count)
        next = rest_in(machine_state::idle, step_stop::finished);
    else
        next = step_to(machine_state::wf_arm);
    next.drops_stalled = call.drops_stalled;
    return next;
}

void clean_trigger_queue(trigger_ring &triggers, std::uint32_t debug_flags) noexcept {
    trace_internal(debug_flags, trace_event::clean_trigger_queue);
    triggers.clear();
}

}  // namespace naro
