// The acquisition machine's engine. A handler inspects the parts and says
// which state it wants next and whether the machine rests; the engine runs the
// transition between the two states, which performs the side effects and
// writes the new state. Handlers never write the state.
#include "acquisition/acquisition.h"
#include "sample/data_fifo.h"
#include "common/trace.h"
#include "tach/tach.h"

namespace naro {

step_result run_resample_state(const machine &m, machine_call &call) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::run_resample_state);
    const machine_state state = m.acq.state;
    step_result r{};
    switch (state) {
        case machine_state::idle: r = resample_state_idle(m); break;
        case machine_state::wf_start: r = resample_state_wf_start(m); break;
        case machine_state::wf_arm: r = resample_state_wf_arm(m); break;
        case machine_state::wf_trigger: r = resample_state_wf_trigger(m); break;
        case machine_state::process: r = resample_state_process(m, call); break;
    }
    run_transition(m, state, r.next);
    return r;
}

bool run_transition(const machine &m, machine_state from, machine_state to) noexcept {
    if (from == to) return false;
    if (to == machine_state::idle) {
        from_any_to_idle(m);
        return true;
    }
    switch (from) {
        case machine_state::idle:
            if (to != machine_state::wf_start) return false;
            from_idle_to_start(m);
            return true;
        case machine_state::wf_start:
            if (to != machine_state::wf_arm) return false;
            from_start_to_arm(m);
            return true;
        case machine_state::wf_arm:
            if (to != machine_state::wf_trigger) return false;
            from_arm_to_trigger(m);
            return true;
        case machine_state::wf_trigger:
            if (to != machine_state::process) return false;
            from_trigger_to_process(m);
            return true;
        case machine_state::process:
            if (to == machine_state::wf_arm) from_process_to_arm(m);
            else if (to == machine_state::wf_trigger) from_process_to_trigger(m);
            else return false;
            return true;
    }
    return false;
}

machine_state abort_resample_state(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::abort_resample_state);
    if (!run_transition(m, m.acq.state, machine_state::idle)) m.acq.state = machine_state::idle;
    return m.acq.state;
}

step_result resample_state_idle(const machine &m) noexcept {
    // Three edges are the fewest from which the speed model yields a speed.
    if (m.tach.speed().edge_count >= 3) return step_to(machine_state::wf_start);
    m.post(NARO_E_NO_TACH_DATA);
    return rest_in(machine_state::idle, step_stop::wait_edges);
}

step_result resample_state_wf_start(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::resample_state_wf_start);
    return step_to(machine_state::wf_arm);
}

void from_idle_to_start(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_idle_to_start);
    m.acq.state = machine_state::wf_start;
}

void from_start_to_arm(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_start_to_arm);
    m.acq.state = machine_state::wf_arm;
    m.acq.arm_counter = 0;
    m.acq.trigger_counter = 0;
}

void from_arm_to_trigger(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_arm_to_trigger);
    m.acq.trigger_counter = 0;
    m.acq.state = machine_state::wf_trigger;
}

void from_trigger_to_process(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_trigger_to_process);
    m.acq.state = machine_state::process;
}

void from_process_to_trigger(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_process_to_trigger);
    m.acq.state = machine_state::wf_trigger;
}

void from_process_to_arm(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_process_to_arm);
    m.acq.state = machine_state::wf_arm;
}

void from_any_to_idle(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::from_any_to_idle);
    reset_data_fifo(m.fifo);
    reset_tach_fifo(m.tach);
    m.clock = sample_clock{};
    clean_trigger_queue(m.acq.triggers, m.cfg.debug_flags);
    m.acq.state = machine_state::idle;
    // The time origin these two were measured from is gone; the next run's
    // first arm point and trigger must not wait for times of the old one.
    m.acq.arm_time = 0.0;
    m.acq.last_trigger_time = -1.0;
}

}  // namespace naro
