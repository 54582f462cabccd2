// The acquisition machine's engine. A handler inspects the session and says
// which state it wants next and whether the machine rests; the engine runs the
// transition between the two states, which performs the side effects and
// writes the new state. Handlers never write the state.
#include "acquisition/acquisition.h"
#include "sample/data_fifo.h"
#include "session/session.h"
#include "tach/tach.h"

namespace naro {

step_result run_resample_state(session_info *s, machine_call &call) noexcept {
    trace_internal(s, "run_resample_state");
    const std::int32_t state = s->acq.state;
    step_result r;
    switch (state) {
        case STATE_IDLE: r = resample_state_idle(s); break;
        case STATE_WF_START: r = resample_state_wf_start(s); break;
        case STATE_WF_ARM: r = resample_state_wf_arm(s); break;
        case STATE_WF_TRIGGER: r = resample_state_wf_trigger(s); break;
        case STATE_PROCESS: r = resample_state_process(s, call); break;
        default: return rest_in(state, step_stop::failed);
    }
    run_transition(s, state, r.next);
    return r;
}

bool run_transition(session_info *s, std::int32_t from, std::int32_t to) noexcept {
    if (from == to) return false;
    if (to == STATE_IDLE) {
        from_any_to_idle(s);
        return true;
    }
    switch (from) {
        case STATE_IDLE:
            if (to != STATE_WF_START) return false;
            from_idle_to_start(s);
            return true;
        case STATE_WF_START:
            if (to != STATE_WF_ARM) return false;
            from_start_to_arm(s);
            return true;
        case STATE_WF_ARM:
            if (to != STATE_WF_TRIGGER) return false;
            from_arm_to_trigger(s);
            return true;
        case STATE_WF_TRIGGER:
            if (to != STATE_PROCESS) return false;
            from_trigger_to_process(s);
            return true;
        case STATE_PROCESS:
            if (to == STATE_WF_ARM) from_process_to_arm(s);
            else if (to == STATE_WF_TRIGGER) from_process_to_trigger(s);
            else return false;
            return true;
        default:
            return false;
    }
}

std::int32_t abort_resample_state(session_info *s) noexcept {
    trace_internal(s, "abort_resample_state");
    if (!run_transition(s, s->acq.state, STATE_IDLE)) s->acq.state = STATE_IDLE;
    return s->acq.state;
}

step_result resample_state_idle(session_info *s) noexcept {
    // Three edges are the fewest from which the speed model yields a speed.
    if (s->tach.speed().edge_count >= 3) return step_to(STATE_WF_START);
    post_error(s, NARO_E_NO_TACH_DATA);
    return rest_in(STATE_IDLE, step_stop::wait_edges);
}

step_result resample_state_wf_start(session_info *s) noexcept {
    trace_internal(s, "resample_state_wf_start");
    return step_to(STATE_WF_ARM);
}

void from_idle_to_start(session_info *s) noexcept {
    trace_internal(s, "from_idle_to_start");
    s->acq.state = STATE_WF_START;
}

void from_start_to_arm(session_info *s) noexcept {
    trace_internal(s, "from_start_to_arm");
    s->acq.state = STATE_WF_ARM;
    s->acq.arm_counter = 0;
    s->acq.trigger_counter = 0;
}

void from_arm_to_trigger(session_info *s) noexcept {
    trace_internal(s, "from_arm_to_trigger");
    s->acq.trigger_counter = 0;
    s->acq.state = STATE_WF_TRIGGER;
}

void from_trigger_to_process(session_info *s) noexcept {
    trace_internal(s, "from_trigger_to_process");
    s->acq.state = STATE_PROCESS;
}

void from_process_to_trigger(session_info *s) noexcept {
    trace_internal(s, "from_process_to_trigger");
    s->acq.state = STATE_WF_TRIGGER;
}

void from_process_to_arm(session_info *s) noexcept {
    trace_internal(s, "from_process_to_arm");
    s->acq.state = STATE_WF_ARM;
}

void from_any_to_idle(session_info *s) noexcept {
    trace_internal(s, "from_any_to_idle");
    reset_data_fifo(s->data_fifo);
    reset_tach_fifo(s->tach);
    s->clock = sample_clock{};
    clean_trigger_queue(s);
    s->acq.state = STATE_IDLE;
    // The time origin these two were measured from is gone; the next run's
    // first arm point and trigger must not wait for times of the old one.
    s->acq.arm_time = 0.0;
    s->acq.last_trigger_time = -1.0;
}

}  // namespace naro
