// The five-state acquisition machine: one step at a time, arming, triggering
// and the process state that turns queued triggers into records.
#pragma once
#include <cstdint>

#include "acquisition/machine_state.h"
#include "acquisition/sample_clock.h"
#include "common/error_log.h"
#include "common/interface_values.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "tach/tach.h"

namespace naro {

// What the machine reads of the session's configuration (fixed at init) and
// settings (changed by the setup calls while idle), copied once per call.
struct machine_config {
    std::int32_t num_channels = 0;
    double sample_rate = 0.0;
    std::int32_t pulses_per_rev = 1;
    naro::arm_source arm_source = naro::arm_source::immediate;
    std::int32_t arm_count = 0;
    naro::trigger_source trigger_source = naro::trigger_source::at_arm;
    std::int32_t trigger_count = 0;
    std::uint32_t debug_flags = 0;
    double arm_start = 0.0;
    double arm_delta = 1.0;
    double arm_stop = 10.0;
    naro::arm_mode arm_mode = naro::arm_mode::rising;
    double trigger_spacing = 0.0;
    double order_resolution = 1.0;
    double max_order = 0.0;
    std::int32_t record_length = 1;
};

// The machine and the parts it drives; it sees nothing else of the session.
// The parts are held by reference, so a const machine still drives them.
struct machine {
    machine_config cfg;
    sample_clock &clock;
    tach_bank &tach;
    data_fifo_bank &fifo;
    resample_buffer &records;
    acquisition_state &acq;
    error_log &errors;

    void post(std::int32_t code) const noexcept { post_error(errors, cfg.debug_flags, code); }
    void post_quiet(std::int32_t code) const noexcept { post_error_quiet(errors, code); }
};

// One process call as the machine sees it: the sink, and the triggers it has
// dropped (one call drops at most kMaxDropsPerCall, and moves past a backlog
// of triggers whose data are gone only while each lies later than the one
// before).
struct machine_call {
    record_sink sink;
    std::int32_t drops = 0;       // records dropped in this call
    std::int32_t gone_drops = 0;  // of them, for data gone for good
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
step_result run_resample_state(const machine &m, machine_call &call) noexcept;
// Back to idle from wherever the machine stands; returns the new state.
machine_state abort_resample_state(const machine &m) noexcept;

step_result resample_state_idle(const machine &m) noexcept;
step_result resample_state_wf_start(const machine &m) noexcept;
step_result resample_state_wf_arm(const machine &m) noexcept;
step_result resample_state_wf_trigger(const machine &m) noexcept;
step_result resample_state_process(const machine &m, machine_call &call) noexcept;

// Transitions that do work, by name; each writes the new state.
void from_idle_to_start(const machine &m) noexcept;
void from_start_to_arm(const machine &m) noexcept;
void from_arm_to_trigger(const machine &m) noexcept;
void from_trigger_to_process(const machine &m) noexcept;
void from_process_to_trigger(const machine &m) noexcept;
void from_process_to_arm(const machine &m) noexcept;
void from_any_to_idle(const machine &m) noexcept;
// The transition from one state to another, or false when the machine has
// none (the state stays).
bool run_transition(const machine &m, machine_state from, machine_state to) noexcept;

// Arm look-ups.
std::int32_t find_rpm_arm_point(const machine &m, double *arm_time, double *arm_rpm) noexcept;
// 1 with the arm point, 0 when the edges after it must arrive first.
std::int32_t first_edge_after_last_trigger(const machine &m, double *time, double *rpm) noexcept;
void latest_edge_time(const machine &m, double *time) noexcept;
std::int32_t rpm_at_latest_edge(const machine &m, double *rpm) noexcept;

// What the record builder needs for the next record.
record_job record_job_of(const machine &m) noexcept;

// Trigger look-up and the trigger queue.
std::int32_t find_trigger_edge(const machine &m, double *time, double *rpm) noexcept;
void clean_trigger_queue(trigger_ring &triggers, std::uint32_t debug_flags) noexcept;

}  // namespace naro
