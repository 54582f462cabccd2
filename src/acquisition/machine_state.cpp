// The acquisition machine's own times when the time origin moves.
#include "acquisition/machine_state.h"

namespace naro {

void shift_machine_times(acquisition_state &a, double move) noexcept {
    a.arm_time += move;
    if (a.last_trigger_time >= 0.0) a.last_trigger_time += move;
    for (std::int32_t k = 0; k < a.triggers.count(); ++k) a.triggers.at(k).time += move;
}

}  // namespace naro
