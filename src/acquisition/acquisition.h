// The five-state acquisition machine: one step at a time, arming, triggering
// and the process state that turns queued triggers into records.
#pragma once
#include <cstdint>

#include "common/interface_values.h"
#include "resample/resample.h"

namespace naro {

struct session_info;

// One process call as the machine sees it: the sink, and the triggers it has
// dropped for stale data (one call moves past a backlog of them while each
// lies later than the one before, and drops at most kMaxDropsPerCall).
struct machine_call {
    record_sink sink;
    std::int32_t drops = 0;
    bool drops_stalled = false;
    double last_drop_time = 0.0;
};

// Why a step leaves the machine resting: nothing (it moved on and the loop
// goes on), waiting for edges or samples, no room for the next record, the
// run is over (back to idle), or a fault ended it.
enum class step_stop : std::int32_t {
    none = 0,
    wait_edges,
    wait_samples,
    out_of_room,
    finished,
    failed,
};

struct step_result {
    machine_state next;  // the state the handler asks for
    step_stop stop;
    // Triggers dropped in this step could not keep moving forward, or hit the
    // bound of one call: the loop rests whatever the handler asked for.
    bool drops_stalled;
};

inline step_result step_to(machine_state next) noexcept { return {next, step_stop::none, false}; }
inline step_result rest_in(machine_state state, step_stop why) noexcept { return {state, why, false}; }

// One step: the handler of the current state, then the transition it asks
// for. Returns the handler's result.
step_result run_resample_state(session_info *s, machine_call &call) noexcept;
// Back to idle from wherever the machine stands; returns the new state.
machine_state abort_resample_state(session_info *s) noexcept;

step_result resample_state_idle(session_info *s) noexcept;
step_result resample_state_wf_start(session_info *s) noexcept;
step_result resample_state_wf_arm(session_info *s) noexcept;
step_result resample_state_wf_trigger(session_info *s) noexcept;
step_result resample_state_process(session_info *s, machine_call &call) noexcept;

// Transitions that do work, by name; each writes the new state.
void from_idle_to_start(session_info *s) noexcept;
void from_start_to_arm(session_info *s) noexcept;
void from_arm_to_trigger(session_info *s) noexcept;
void from_trigger_to_process(session_info *s) noexcept;
void from_process_to_trigger(session_info *s) noexcept;
void from_process_to_arm(session_info *s) noexcept;
void from_any_to_idle(session_info *s) noexcept;
// The transition from one state to another, or false when the machine has
// none (the state stays).
bool run_transition(session_info *s, machine_state from, machine_state to) noexcept;

// Arm look-ups.
std::int32_t find_rpm_arm_point(session_info *s, double *arm_time, double *arm_rpm) noexcept;
// 1 with the arm point, 0 when the edges after it must arrive first.
std::int32_t first_edge_after_last_trigger(session_info *s, double *time, double *rpm) noexcept;
void latest_edge_time(session_info *s, double *time) noexcept;
std::int32_t rpm_at_latest_edge(session_info *s, double *rpm) noexcept;

// What the record builder needs of the session for the next record.
record_job record_job_of(session_info *s) noexcept;

// Trigger look-up and the trigger queue.
std::int32_t find_trigger_edge(session_info *s, double *time, double *rpm) noexcept;
void clean_trigger_queue(session_info *s) noexcept;

}  // namespace naro
