// The five-state acquisition machine: table-driven engine, arming, triggering
// and the process state that turns queued triggers into records.
#pragma once
#include <cstdint>

namespace naro {

struct session_info;

using state_handler = std::int32_t (*)(session_info *);
using state_transition = void (*)(session_info *);

extern const state_handler state_handlers[6];
extern const state_transition state_transitions[5][5];

std::int32_t run_resample_state(std::int32_t state, session_info *s) noexcept;
std::int32_t abort_resample_state(std::int32_t state, session_info *s) noexcept;

std::int32_t resample_state_idle(session_info *s);
std::int32_t resample_state_wf_start(session_info *s);
std::int32_t resample_state_wf_arm(session_info *s);
std::int32_t resample_state_wf_trigger(session_info *s);
std::int32_t resample_state_process(session_info *s);

void from_idle_to_start(session_info *s);
void from_start_to_arm(session_info *s);
void from_arm_to_trigger(session_info *s);
void from_trigger_to_process(session_info *s);
void from_process_to_trigger(session_info *s);
void from_process_to_arm(session_info *s);
void from_any_to_idle(session_info *s);

// Arm look-ups.
std::int32_t find_rpm_arm_point(session_info *s, double *arm_time, double *arm_rpm) noexcept;
void first_edge_after_last_trigger(session_info *s, double *time, double *rpm) noexcept;
void latest_edge_time(session_info *s, double *time) noexcept;
std::int32_t rpm_at_latest_edge(session_info *s, double *rpm) noexcept;

// Trigger look-up and the trigger queue.
std::int32_t find_trigger_edge(session_info *s, double *time, double *rpm) noexcept;
void clean_trigger_queue(session_info *s) noexcept;

}  // namespace naro
