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
    const machine_state state = s->acq.state;
    step_result r{};
    switch (state) {
        case machine_state::idle: r = resample_state_idle(s); break;
        case machine_state::wf_start: r = resample_state_wf_start(s); break;
        case machine_state::wf_arm: r = resample_state_wf_arm(s); break;
        case machine_state::wf_trigger: r = resample_state_wf_trigger(s); break;
        case machine_state::process: r = resample_state_process(s, call); break;
    }
    run_transition(s, state, r.next);
    return r;
}

bool run_transition(session_info *s, machine_state from, machine_state to) noexcept {
    if (from == to) return false;
    if (to == machine_state::idle) {
        from_any_to_idle(s);
        return true;
    }
    // The one transition out of each state that is not the return to idle
    // (two out of process).
    void (*transition)(session_info *) = nullptr;
    switch (from) {
        case machine_state::idle:
            if (to == machine_state::wf_start) transition = from_idle_to_start;
            break;
        case machine_state::wf_start:
            if (to == machine_state::wf_arm) transition = from_start_to_arm;
            break;
        case machine_state::wf_arm:
            if (to == machine_state::wf_trigger) transition = from_arm_to_trigger;
            break;
        case machine_state::wf_trigger:
            if (to == machine_state::process) transition = from_trigger_to_process;
            break;
        case machine_state::process:
            if (to == machine_state::wf_arm) transition = from_process_to_arm;
            else if (to == machine_state::wf_trigger) transition = from_process_to_trigger;
            break;
    }
    if (!transition) return false;
    transition(s);
    return true;
}

machine_state abort_resample_state(session_info *s) noexcept {
    trace_internal(s, "abort_resample_state");
    if (!run_transition(s, s->acq.state, machine_state::idle)) s->acq.state = machine_state::idle;
    return s->acq.state;
}

step_result resample_state_idle(session_info *s) noexcept {
    // Three edges are the fewest from which the speed model yields a speed.
    if (s->tach_fifo[freq_tach_index(s)].edge_count >= 3) return step_to(machine_state::wf_start);
    post_error(s, NARO_E_NO_TACH_DATA);
    return rest_in(machine_state::idle, step_stop::wait_edges);
}

step_result resample_state_wf_start(session_info *s) noexcept {
    trace_internal(s, "resample_state_wf_start");
    return step_to(machine_state::wf_arm);
}

void from_idle_to_start(session_info *s) noexcept {
    trace_internal(s, "from_idle_to_start");
    s->acq.state = machine_state::wf_start;
}

void from_start_to_arm(session_info *s) noexcept {
    trace_internal(s, "from_start_to_arm");
    s->acq.state = machine_state::wf_arm;
    s->acq.arm_counter = 0;
    s->acq.trigger_counter = 0;
}

void from_arm_to_trigger(session_info *s) noexcept {
    trace_internal(s, "from_arm_to_trigger");
    s->acq.trigger_counter = 0;
    s->acq.state = machine_state::wf_trigger;
}

void from_trigger_to_process(session_info *s) noexcept {
    trace_internal(s, "from_trigger_to_process");
    s->acq.state = machine_state::process;
}

void from_process_to_trigger(session_info *s) noexcept {
    trace_internal(s, "from_process_to_trigger");
    s->acq.state = machine_state::wf_trigger;
}

void from_process_to_arm(session_info *s) noexcept {
    trace_internal(s, "from_process_to_arm");
    s->acq.state = machine_state::wf_arm;
}

void from_any_to_idle(session_info *s) noexcept {
    trace_internal(s, "from_any_to_idle");
    reset_data_fifo(s->data_fifo);
    reset_tach_fifo(s);
    s->timebase = time_base{};
    clean_trigger_queue(s);
    s->acq.state = machine_state::idle;
    // The time origin these two were measured from is gone; the next run's
    // first arm point and trigger must not wait for times of the old one.
    s->acq.arm_time = 0.0;
    s->acq.last_trigger_time = -1.0;
}

}  // namespace naro
