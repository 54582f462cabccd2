// The acquisition machine's own state: where it stands, its counters, the arm
// point, the last trigger and the triggers waiting for their records.
#pragma once
#include <cstdint>

#include "common/fixed_ring.h"
#include "common/interface_values.h"
#include "resample/resample.h"

namespace naro {

constexpr std::int32_t kTriggerQueueCapacity = 100;

using trigger_ring = fixed_ring<trigger_event, kTriggerQueueCapacity>;

// The acquisition machine's own state: where it stands, its counters, the arm
// point, the last trigger and the triggers waiting for their records.
struct acquisition_state {
    machine_state state = machine_state::idle;
    std::int32_t arm_counter = 0;
    std::int32_t trigger_counter = 0;
    double arm_time = 0.0;
    double arm_rpm = 0.0;
    std::int32_t arm_direction = 0;  // RPM steps both ways: +1 last step up, -1 down, 0 none yet
    double last_trigger_time = -1.0;
    trigger_ring triggers;
};

// The time origin moved back by `move` seconds: the arm point, the last
// trigger and every queued trigger grow by it, so that each still names the
// same instant.
void shift_machine_times(acquisition_state &a, double move) noexcept;

}  // namespace naro
