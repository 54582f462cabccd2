// The trace: with NARO_DEBUG_TRACE_CALLS set, each exported call prints its
// name on a line of stderr; with NARO_DEBUG_TRACE_INTERNAL, each routine that
// traces prints its own name as it runs.
#pragma once
#include <cstdint>
#include <cstdio>

#include "naro_resample.h"

namespace naro {

// Prints name on a line of stderr when bit is among the debug flags.
inline void trace(std::uint32_t debug_flags, std::uint32_t bit, const char *name) noexcept {
    if (debug_flags & bit) std::fprintf(stderr, "%s\n", name);
}
inline void trace_internal(std::uint32_t debug_flags, const char *name) noexcept {
    trace(debug_flags, NARO_DEBUG_TRACE_INTERNAL, name);
}

}  // namespace naro
