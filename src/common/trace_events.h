// Every trace line the library prints, by the event it marks. The lines are
// part of what callers see (their logs, and the tests, compare them), so each
// text is written here once: code names the event, never the text, and
// renaming a routine cannot change a line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "naro_resample.h"

namespace naro {

enum class trace_event : std::uint8_t {
    // Exported calls (NARO_DEBUG_TRACE_CALLS).
    call_init,
    call_close,
    call_reset,
    call_get_error,
    call_order_setup,
    call_arm_setup,
    call_analog_trigger_setup,
    call_process,
    call_abort,
    // Internal steps (NARO_DEBUG_TRACE_INTERNAL).
    reset_session_info,
    clean_error_queue,
    clean_trigger_queue,
    allocate_data_fifo,
    deallocate_data_fifo,
    update_data_fifo,
    reset_data_fifo,
    send_data_to_adc_fifo,
    allocate_tach_fifo,
    deallocate_tach_fifo,
    reset_tach_fifo,
    send_tach_to_fifo,
    update_resampling_buffer,
    run_resample_state,
    abort_resample_state,
    resample_state_wf_start,
    resample_state_wf_arm,
    resample_state_wf_trigger,
    resample_state_process,
    from_idle_to_start,
    from_start_to_arm,
    from_arm_to_trigger,
    from_trigger_to_process,
    from_process_to_trigger,
    from_process_to_arm,
    from_any_to_idle,
    process_trigger,
    count_  // the number of events
};

// The line of each event, in the order of the enumeration.
inline constexpr const char *kTraceLines[] = {
    "NAROResample_init",
    "NAROResample_close",
    "NAROResample_reset",
    "NAROResample_get_error",
    "NAROResample_order_setup",
    "NAROResample_arm_setup",
    "NAROResample_analog_trigger_setup",
    "NAROResample_process",
    "NAROResample_abort",
    "reset_session_info",
    "clean_error_queue",
    "clean_trigger_queue",
    "allocate_data_fifo",
    "deallocate_data_fifo",
    "update_data_fifo",
    "reset_data_fifo",
    "send_data_to_adc_fifo",
    "allocate_tach_fifo",
    "deallocate_tach_fifo",
    "reset_tach_fifo",
    "send_tach_to_fifo",
    "update_resampling_buffer",
    "run_resample_state",
    "abort_resample_state",
    "resample_state_wf_start",
    "resample_state_wf_arm",
    "resample_state_wf_trigger",
    "resample_state_process",
    "from_idle_to_start",
    "from_start_to_arm",
    "from_arm_to_trigger",
    "from_trigger_to_process",
    "from_process_to_trigger",
    "from_process_to_arm",
    "from_any_to_idle",
    "process_trigger",
};
static_assert(sizeof kTraceLines / sizeof kTraceLines[0] == static_cast<std::size_t>(trace_event::count_),
              "one trace line for every event");

constexpr const char *trace_line(trace_event e) noexcept { return kTraceLines[static_cast<std::size_t>(e)]; }

// Prints the event's line on stderr when debug_flags holds `bit`.
inline void trace_event_line(std::uint32_t debug_flags, std::uint32_t bit, trace_event e) noexcept {
    if (debug_flags & bit) std::fprintf(stderr, "%s\n", trace_line(e));
}

}  // namespace naro
