// The internal trace: with NARO_DEBUG_TRACE_INTERNAL set, each routine that
// traces prints its own name on a line of stderr as it runs.
#pragma once
#include <cstdint>
#include <cstdio>

#include "naro_resample.h"

namespace naro {

inline void trace_internal(std::uint32_t debug_flags, const char *name) noexcept {
    if (debug_flags & NARO_DEBUG_TRACE_INTERNAL) std::fprintf(stderr, "%s\n", name);
}

}  // namespace naro
