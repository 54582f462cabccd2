// libFuzzer entry point: every input is a call sequence (see call_sequence.h);
// a broken promise is reported and aborts, so libFuzzer keeps the input.
#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "call_sequence.h"

// The sanitizer's settings that keep a unit in the milliseconds, built in so
// that a direct run of this binary (a replay, a profile) behaves as
// scripts/fuzz's; ASAN_OPTIONS still overrides each of them.
// - A freed block waits in a quarantine of 16 MB (not 256 MB) before it is
//   handed out again: a use after free within an input is still caught,
//   while a unit no longer faults in fresh pages for every buffer it
//   allocates.
// - The shadow of a block of up to 32 MB is cleared by writing it, not by
//   mapping zero pages over it: each mapping flushes the TLB of every core.
// - Freed small blocks stay with the process instead of being handed back to
//   the system every few seconds (again a TLB flush each, about a tenth of a
//   unit's time).
// The large blocks of a session are kept between sessions by the library's
// allocation functions as linked here (fuzz_memory.cpp).
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=16:clear_shadow_mmap_threshold=4194304:allocator_release_to_os_interval_ms=-1";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string failure = naro_fuzz::run_call_sequence(data, size);
    if (!failure.empty()) {
        // Through the sanitizer's report channel, which stays open when
        // libFuzzer closes stderr (-close_fd_mask=2).
        const std::string text = "broken promise: " + failure;
        __sanitizer_report_error_summary(text.c_str());
        std::abort();
    }
    return 0;
}
