// The acquisition machine's engine. A handler inspects the session and names
// the state it wants next; the engine looks (current, requested) up in the
// transition table and runs the transition function it finds, which performs
// the side effects and writes the new state. Handlers never write the state.
#include "acquisition/acquisition.h"
#include "sample/data_fifo.h"
#include "session/session.h"
#include "tach/tach.h"

namespace naro {

const state_handler state_handlers[6] = {
    resample_state_idle, resample_state_wf_start, resample_state_wf_arm, resample_state_wf_trigger,
    resample_state_process, nullptr,
};

const state_transition state_transitions[5][5] = {
    {nullptr, from_idle_to_start, nullptr, nullptr, nullptr},
    {from_any_to_idle, nullptr, from_start_to_arm, nullptr, nullptr},
    {from_any_to_idle, nullptr, nullptr, from_arm_to_trigger, nullptr},
    {from_any_to_idle, nullptr, nullptr, nullptr, from_trigger_to_process},
    {from_any_to_idle, nullptr, from_process_to_arm, from_process_to_trigger, nullptr},
};

std::int32_t run_resample_state(std::int32_t state, session_info *s) noexcept {
    trace_internal(s, "run_resample_state");
    const std::int32_t requested = state_handlers[state](s);
    const state_transition transition = state_transitions[state][requested];
    if (transition) transition(s);
    return requested;
}

std::int32_t abort_resample_state(std::int32_t state, session_info *s) noexcept {
    trace_internal(s, "abort_resample_state");
    const state_transition transition = state_transitions[state][STATE_IDLE];
    if (transition) {
        transition(s);
        return s->state;
    }
    s->state = STATE_IDLE;
    return STATE_IDLE;
}

std::int32_t resample_state_idle(session_info *s) {
    // Three edges are the fewest from which the speed model yields a speed.
    if (s->tach_fifo[freq_tach_index(s)].edge_count >= 3) return STATE_WF_START;
    post_error(s, NARO_E_NO_TACH_DATA);
    return STATE_IDLE;
}

std::int32_t resample_state_wf_start(session_info *s) {
    trace_internal(s, "resample_state_wf_start");
    return STATE_WF_ARM;
}

void from_idle_to_start(session_info *s) {
    trace_internal(s, "from_idle_to_start");
    s->state = STATE_WF_START;
}

void from_start_to_arm(session_info *s) {
    trace_internal(s, "from_start_to_arm");
    s->state = STATE_WF_ARM;
    s->arm_counter = 0;
    s->trigger_counter = 0;
}

void from_arm_to_trigger(session_info *s) {
    trace_internal(s, "from_arm_to_trigger");
    s->trigger_counter = 0;
    s->state = STATE_WF_TRIGGER;
}

void from_trigger_to_process(session_info *s) {
    trace_internal(s, "from_trigger_to_process");
    s->state = STATE_PROCESS;
}

void from_process_to_trigger(session_info *s) {
    trace_internal(s, "from_process_to_trigger");
    s->state = STATE_WF_TRIGGER;
}

void from_process_to_arm(session_info *s) {
    trace_internal(s, "from_process_to_arm");
    s->state = STATE_WF_ARM;
}

void from_any_to_idle(session_info *s) {
    trace_internal(s, "from_any_to_idle");
    reset_data_fifo(s);
    reset_tach_fifo(s);
    s->data_start_time = 0.0;
    s->origin_seconds = 0.0;
    s->origin_fraction = 0.0;
    s->origin_valid = 0;
    clean_trigger_queue(s);
    s->state = STATE_IDLE;
    // The time origin these two were measured from is gone; the next run's
    // first arm point and trigger must not wait for times of the old one.
    s->arm_time = 0.0;
    s->last_trigger_time = -1.0;
}

}  // namespace naro
