// The error log: the codes posted since the start of the current process
// call, oldest first; get_error takes them out one by one. A full log refuses
// a code, which is then lost without a report.
#pragma once
#include <cstdint>
#include <cstdio>

#include "naro_resample.h"
#include "session/fixed_ring.h"

namespace naro {

constexpr std::int32_t kErrorQueueCapacity = 20;
using error_log = fixed_ring<std::int32_t, kErrorQueueCapacity>;

// Posts a code without the diagnostic print.
inline void post_error_quiet(error_log &log, std::int32_t code) noexcept { log.push(code); }
// Posts a code, printed on stderr first when debug_flags hold NARO_DEBUG_PRINT_ERRORS.
inline void post_error(error_log &log, std::uint32_t debug_flags, std::int32_t code) noexcept {
    if (debug_flags & NARO_DEBUG_PRINT_ERRORS) std::fprintf(stderr, "%d\n", code);
    post_error_quiet(log, code);
}

}  // namespace naro
