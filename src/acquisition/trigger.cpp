// Triggering and the process state: the wf_trigger handler places the next
// trigger (at the arm point or on a phase-reference edge) and queues it; the
// process handler turns queued triggers into records and decides what the
// machine waits for next.
#include "acquisition/acquisition.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "session/memory.h"
#include "session/session.h"
#include "tach/tach.h"

namespace naro {

namespace {

constexpr std::int32_t kMaxDropsPerCall = 4096;

trigger_event *queued_event(const session_info *s) noexcept {
    return reinterpret_cast<trigger_event *>(static_cast<std::uintptr_t>(queue_peek(s->trigger_queue)));
}

std::int32_t queue_trigger(session_info *s, double time, double rpm) noexcept {
    trigger_event *ev = mem_new_array<trigger_event>(1);
    if (!ev) {
        post_error(s, NARO_E_NO_MEMORY);
        return STATE_IDLE;
    }
    ev->time = time;
    ev->rpm = rpm;
    if (queue_push(s->trigger_queue, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ev))) != 0) {
        mem_free(ev);
        post_error(s, NARO_E_TOO_MANY_TRIGGERS);
        return STATE_IDLE;
    }
    if (s->trigger_count != 0) s->trigger_counter += 1;
    return STATE_PROCESS;
}

}  // namespace

std::int32_t find_trigger_edge(session_info *s, double *time, double *rpm) noexcept {
    if (!s->tach_fifo) {
        *time = 0.0;
        post_error(s, NARO_E_INTERNAL);
        return 0;
    }
    const tach_fifo_channel *r = &s->tach_fifo[phase_tach_index(s)];
    double bound = s->last_trigger_time >= 0.0 ? s->last_trigger_time + s->trigger_spacing : 0.0;
    if (s->arm_time > bound) bound = s->arm_time;
    if (s->data_start_time > bound) bound = s->data_start_time;
    // Edges before the bound are passed over without a look: start at the first one that is not.
    for (std::uint64_t i = first_edge_not_before(r, bound); i < r->edge_count; ++i) {
        const double t = edge_time(r, i);
        if (t < bound) continue;
        *time = t;
        // Edges without a usable triple (too few edges, or two equal times) are passed over.
        if (rpm_at_time(r, i, t, rpm) != 0) continue;
        // Across a missing or an extra pulse that triple's speed is wrong:
        // then the speed from the triple that starts at the edge.
        if (!edges_agree(r, i >= 3 ? i - 3 : 0, i + 1) && rpm_around_time(r, t, rpm) == 0) return 0;
        return 1;
    }
    return 0;
}

std::int32_t resample_state_wf_trigger(session_info *s) {
    trace_internal(s, "resample_state_wf_trigger");
    double time = 0.0, rpm = 0.0;
    if (s->data_fifo->channels[0].write_count == 0) {
        post_error(s, NARO_E_NO_TACH_DATA);
        return STATE_WF_TRIGGER;
    }
    switch (s->trigger_source) {
        case 0:
            if (s->arm_time >= s->data_start_time) {
                time = s->arm_time;
                rpm = s->arm_rpm;
            } else {
                // The first sample comes after the arm point: the trigger is
                // there, with the speed at that time from the edges around it.
                time = s->data_start_time;
                const std::int32_t found =
                    s->tach_fifo ? rpm_around_time(&s->tach_fifo[freq_tach_index(s)], time, &rpm) : -1;
                if (found == 0) return STATE_WF_TRIGGER;
                if (found < 0) rpm_at_latest_edge(s, &rpm);
            }
            return queue_trigger(s, time, rpm);
        case 1:
            if (!find_trigger_edge(s, &time, &rpm)) return STATE_WF_TRIGGER;
            return queue_trigger(s, time, rpm);
        default:
            post_error(s, NARO_E_TRIGGER_SOURCE);
            return STATE_IDLE;
    }
}

std::int32_t resample_state_process(session_info *s) {
    trace_internal(s, "resample_state_process");
    while (s->trigger_queue->count > 0) {
        trigger_event *ev = queued_event(s);
        if (s->records_done >= s->max_records) {
            post_error(s, NARO_E_TOO_MANY_TRIGGERS);
            return STATE_PROCESS;
        }
        const std::int32_t rc = process_trigger(s, ev);
        if (rc == NARO_E_BUFFER_TOO_SMALL || rc == NARO_E_NO_ADC_DATA || rc == NARO_E_NO_TACH_DATA)
            return STATE_PROCESS;  // kept for the next call
        if (rc == NARO_E_MISSING_EDGES) {
            // Its window spans a missing or an extra pulse: dropped without a
            // further report, and the next search starts past it.
            if (ev->time > s->last_trigger_time) s->last_trigger_time = ev->time;
        } else if (rc == NARO_E_TACH_FIFO_OVERFLOW || rc == NARO_E_ADC_FIFO_OVERFLOW) {
            // The data this trigger needs are gone for good: drop it, and make
            // sure the next search starts past it so that it never comes back.
            post_error(s, rc);
            if (ev->time > s->last_trigger_time) s->last_trigger_time = ev->time;
            if (s->drops_this_call > 0 && !(ev->time > s->last_drop_time)) s->drop_stalled = 1;
            // A call drops at most kMaxDropsPerCall triggers; a longer backlog
            // is cleared by the following calls. Without the bound, time
            // steps far shorter than the stale stretch (arm_delta 1e-97 s, say)
            // keep a single call dropping one trigger after another for ever.
            if (s->drops_this_call + 1 >= kMaxDropsPerCall) s->drop_stalled = 1;
            s->last_drop_time = ev->time;
            s->drops_this_call += 1;
        } else if (rc != 0) {
            return STATE_IDLE;
        }
        queue_pop(s->trigger_queue);
        mem_free(ev);
    }
    // An arm point is one instant: triggering at it more than once would
    // only repeat the same record, so with triggers at the arm point each arm
    // point gives exactly one trigger (written or dropped), whatever the
    // trigger count.
    if (s->trigger_source != 0 && (s->trigger_count == 0 || s->trigger_counter < s->trigger_count))
        return STATE_WF_TRIGGER;
    if (s->arm_count != 0 && s->arm_counter >= s->arm_count) return STATE_IDLE;
    return STATE_WF_ARM;
}

void clean_trigger_queue(session_info *s) noexcept {
    trace_internal(s, "clean_trigger_queue");
    if (!s->trigger_queue) return;
    while (s->trigger_queue->count > 0) {
        mem_free(queued_event(s));
        queue_pop(s->trigger_queue);
    }
    queue_clear(s->trigger_queue);
}

}  // namespace naro
