// The trace: with NARO_DEBUG_TRACE_CALLS set, each exported call prints its
// event's line (common/trace_events.h) on stderr; with
// NARO_DEBUG_TRACE_INTERNAL, each step that traces prints its own as it runs.
#pragma once
#include <cstdint>

#include "common/trace_events.h"

namespace naro {

// Prints the event's line when bit is among the debug flags.
inline void trace(std::uint32_t debug_flags, std::uint32_t bit, trace_event e) noexcept {
    trace_event_line(debug_flags, bit, e);
}
inline void trace_internal(std::uint32_t debug_flags, trace_event e) noexcept {
    trace(debug_flags, NARO_DEBUG_TRACE_INTERNAL, e);
}

}  // namespace naro
