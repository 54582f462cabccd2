// The error log: the codes posted during one process call, oldest first. The
// machine and the record builder post them, get_error takes them out one by
// one, and the next process call starts from an empty log. A full log
// refuses a code, which is then lost without a report.
#pragma once
#include <cstdint>
#include <cstdio>

#include "common/fixed_ring.h"
#include "naro_resample.h"

namespace naro {

constexpr std::int32_t kErrorQueueCapacity = 20;

using error_log = fixed_ring<std::int32_t, kErrorQueueCapacity>;

// Queues a code without the diagnostic print.
inline void post_error_quiet(error_log &log, std::int32_t code) noexcept { log.push(code); }

// Queues a code, first printing it on a line of stderr when
// NARO_DEBUG_PRINT_ERRORS is among the debug flags (even when the log is full).
inline void post_error(error_log &log, std::uint32_t debug_flags, std::int32_t code) noexcept {
    if (debug_flags & NARO_DEBUG_PRINT_ERRORS) std::fprintf(stderr, "%d\n", code);
    post_error_quiet(log, code);
}

}  // namespace naro
