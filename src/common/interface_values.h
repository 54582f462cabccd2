// The named values of the C interface as types. A number from a caller becomes
// one of these once, where the call enters (init and the setup calls check it
// there and refuse what names none); everything below switches on the types.
// The numbers are the interface's own: each is checked against the public
// header here.
#pragma once
#include <cstdint>

#include "naro_resample.h"

namespace naro {

// init's arm_source: when the machine arms.
enum class arm_source : std::int32_t {
    immediate = 0,   // at once
    rpm_steps = 1,   // on the steps of an RPM sweep
    time_steps = 2,  // on equal time steps
};
static_assert(static_cast<std::int32_t>(arm_source::immediate) == NARO_ARM_IMMEDIATE, "arm source");
static_assert(static_cast<std::int32_t>(arm_source::rpm_steps) == NARO_ARM_RPM_STEPS, "arm source");
static_assert(static_cast<std::int32_t>(arm_source::time_steps) == NARO_ARM_TIME_STEPS, "arm source");

// arm_setup's arm_mode: which way an RPM sweep runs.
enum class arm_mode : std::int32_t {
    rising = 0,
    falling = 1,
    both = 2,  // follows the speed either way
};
static_assert(static_cast<std::int32_t>(arm_mode::rising) == NARO_ARM_RISING, "arm mode");
static_assert(static_cast<std::int32_t>(arm_mode::falling) == NARO_ARM_FALLING, "arm mode");
static_assert(static_cast<std::int32_t>(arm_mode::both) == NARO_ARM_BOTH, "arm mode");

// init's trigger_source: where a record starts once armed.
enum class trigger_source : std::int32_t {
    at_arm = 0,      // at the arm point
    phase_edge = 1,  // on phase-reference edges
};
static_assert(static_cast<std::int32_t>(trigger_source::at_arm) == NARO_TRIGGER_AT_ARM, "trigger source");
static_assert(static_cast<std::int32_t>(trigger_source::phase_edge) == NARO_TRIGGER_PHASE_EDGE, "trigger source");

// analog_trigger_setup's slope: which crossing of the analog tachometer's
// level is an edge.
enum class trigger_slope : std::int32_t {
    rising = 0,
    falling = 1,
};
static_assert(static_cast<std::int32_t>(trigger_slope::rising) == NARO_SLOPE_RISING, "slope");
static_assert(static_cast<std::int32_t>(trigger_slope::falling) == NARO_SLOPE_FALLING, "slope");

// init's oversample_rate: whether the input is low-pass filtered before it
// enters the data FIFO.
enum class oversample : std::int32_t {
    filtered = 1,  // low-pass filtered to a quarter of the rate
    as_is = 2,     // taken as it comes
};
static_assert(static_cast<std::int32_t>(oversample::filtered) == NARO_OVERSAMPLE_1, "oversample");
static_assert(static_cast<std::int32_t>(oversample::as_is) == NARO_OVERSAMPLE_2, "oversample");

// The acquisition machine's states, as process reports them in out_state.
enum class machine_state : std::int32_t {
    idle = 0,
    wf_start = 1,
    wf_arm = 2,
    wf_trigger = 3,
    process = 4,
};
static_assert(static_cast<std::int32_t>(machine_state::idle) == NARO_STATE_IDLE, "machine state");
static_assert(static_cast<std::int32_t>(machine_state::wf_start) == NARO_STATE_WF_START, "machine state");
static_assert(static_cast<std::int32_t>(machine_state::wf_arm) == NARO_STATE_WF_ARM, "machine state");
static_assert(static_cast<std::int32_t>(machine_state::wf_trigger) == NARO_STATE_WF_TRIGGER, "machine state");
static_assert(static_cast<std::int32_t>(machine_state::process) == NARO_STATE_PROCESS, "machine state");

// The number a value is in the C interface.
template <class E> constexpr std::int32_t interface_number(E value) noexcept {
    return static_cast<std::int32_t>(value);
}

// The value a number from a caller names: true and *out, or false (and *out
// untouched) when it names none. These are the only ways from a number to a
// value.
constexpr bool arm_source_of(std::int32_t n, arm_source *out) noexcept {
    if (n < NARO_ARM_IMMEDIATE || n > NARO_ARM_TIME_STEPS) return false;
    *out = static_cast<arm_source>(n);
    return true;
}
constexpr bool arm_mode_of(std::int32_t n, arm_mode *out) noexcept {
    if (n < NARO_ARM_RISING || n > NARO_ARM_BOTH) return false;
    *out = static_cast<arm_mode>(n);
    return true;
}
constexpr bool trigger_source_of(std::int32_t n, trigger_source *out) noexcept {
    if (n != NARO_TRIGGER_AT_ARM && n != NARO_TRIGGER_PHASE_EDGE) return false;
    *out = static_cast<trigger_source>(n);
    return true;
}
constexpr bool trigger_slope_of(std::int32_t n, trigger_slope *out) noexcept {
    if (n != NARO_SLOPE_RISING && n != NARO_SLOPE_FALLING) return false;
    *out = static_cast<trigger_slope>(n);
    return true;
}
constexpr bool oversample_of(std::int32_t n, oversample *out) noexcept {
    if (n != NARO_OVERSAMPLE_1 && n != NARO_OVERSAMPLE_2) return false;
    *out = static_cast<oversample>(n);
    return true;
}

}  // namespace naro
