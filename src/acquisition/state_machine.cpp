// The acquisition machine's engine. A handler inspects the parts and says
// which state it wants next and whether the machine rests; the engine runs the
// transition between the two states, which performs the side effects and
// writes the new state. Handlers never write the state.
#include "acquisition/acquisition.h"
#include "sample/data_fifo.h"
#include "session/trace.h"
#include "tach/tach.h"

namespace naro {

step_result run_resample_state(const machine &m, machine_call &call) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::run_resample_state);
    const std::int32_t state = m.acq.state;
    step_result r;
    switch (state) {
        case STATE_IDLE: r = resample_state_idle(m); break;
        case STATE_WF_START: r = resample_state_wf_start(m); break;
        case STATE_WF_ARM: r = resample_state_wf_arm(m); break;
        case STATE_WF_TRIGGER: r = resample_state_wf_trigger(m); break;
        case STATE_PROCESS: r = resample_state_process(m, call); break;
        default: return rest_in(state, step_stop::failed);
    }
    run_transition(m, state, r.next);
    return r;
}

bool run_transition(const machine &m, std::int32_t from, std::int32_t to) noexcept {
    if (from == to) return false;
    if (to == STATE_IDLE) {
        from_any_to_idle(m);
        return true;
    }
    switch (from) {
        case STATE_IDLE:
            if (to != STATE_WF_START) return false;
            from_idle_to_start(m);
            return true;
        case STATE_WF_START:
            if (to != STATE_WF_ARM) return false;
            from_start_to_arm(m);
            return true;
        case STATE_WF_ARM:
            if (to != STATE_WF_TRIGGER) return false;
            from_arm_to_trigger(m);
            return true;
        case STATE_WF_TRIGGER:
            if (to != STATE_PROCESS) return false;
            from_trigger_to_process(m);
            return true;
        case STATE_PROCESS:
            if (to == STATE_WF_ARM) from_process_to_arm(m);
            else if (to == STATE_WF_TRIGGER) from_process_to_trigger(m);
            else return false;
            return true;
        default:
            return false;
    }
}

std::int32_t abort_resample_state(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::abort_resample_state);
    if (!run_transition(m, m.acq.state, STATE_IDLE)) m.acq.state = STATE_IDLE;
    return m.acq.state;
}

step_result resample_state_idle(const machine &m) noexcept {
    // Three edges are the fewest from which the speed model yields a speed.
    if (m.tach.speed().edge_count >= 3) return step_to(STATE_WF_START);
    m.post(NARO_E_NO_TACH_DATA);
    return rest_in(STATE_IDLE, step_stop::wait_edges);
}

step_result resample_state_wf_start(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::resample_state_wf_start);
    return step_to(STATE_WF_ARM);
}

void from_idle_to_start(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_idle_to_start);
    m.acq.state = STATE_WF_START;
}

void from_start_to_arm(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_start_to_arm);
    m.acq.state = STATE_WF_ARM;
    m.acq.arm_counter = 0;
    m.acq.trigger_counter = 0;
}

void from_arm_to_trigger(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_arm_to_trigger);
    m.acq.trigger_counter = 0;
    m.acq.state = STATE_WF_TRIGGER;
}

void from_trigger_to_process(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_trigger_to_process);
    m.acq.state = STATE_PROCESS;
}

void from_process_to_trigger(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_process_to_trigger);
    m.acq.state = STATE_WF_TRIGGER;
}

void from_process_to_arm(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_process_to_arm);
    m.acq.state = STATE_WF_ARM;
}

void from_any_to_idle(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_any_to_idle);
    reset_data_fifo(m.fifo);
    reset_tach_fifo(m.tach);
    m.clock = sample_clock{};
    clean_trigger_queue(m.acq.triggers, m.cfg.debug_flags);
    m.acq.state = STATE_IDLE;
    // The time origin these two were measured from is gone; the next run's
    // first arm point and trigger must not wait for times of the old one.
    m.acq.arm_time = 0.0;
    m.acq.last_trigger_time = -1.0;
}

}  // namespace naro
