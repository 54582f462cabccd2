// The internal trace: with NARO_DEBUG_TRACE_INTERNAL set, each step that
// traces prints its event's line (common/trace_events.h) on stderr as it runs.
#pragma once
#include <cstdint>

#include "common/trace_events.h"

namespace naro {

inline void trace_internal(std::uint32_t debug_flags, trace_event e) noexcept {
    trace_event_line(debug_flags, NARO_DEBUG_TRACE_INTERNAL, e);
}

}  // namespace naro
