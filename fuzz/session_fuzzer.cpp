// libFuzzer entry point: every input is a call sequence (see call_sequence.h);
// a broken promise is reported and aborts, so libFuzzer keeps the input.
#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "call_sequence.h"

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
