// Error codes and their fixed messages, and the session's error log
// (common/error_log.h) as get_error and the processing routines reach it.
#include <cstring>

#include "session/session.h"

namespace naro {

namespace {

// Indexed by -1000 - code, so entry 0 is code -1000 and entry 24 is code -1024; for example -1010
// maps to entry 10, the out-of-memory text. An entry inserted or removed shifts every code after
// it.
const char *const error_message_table[25] = {
    "Not enough tachometer data available yet.",
    "Not enough ADC sample data available yet.",
    "Tachometer sync error.",
    "RPM too high.",
    "RPM too low.",
    "Internal ADC data FIFO overflowed.",
    "Internal Tach data FIFO ovreflowed.",
    "Missing tachometer edges.",
    "Too many errors occured.",
    "Invalid operation in current process state.",
    "No enogh memory available.",
    "Null pointer passed.",
    "Invalid phase reference channel specified.",
    "Invalid tachometer pulses per revolution value specified.",
    "Invalid oversample rate specified.",
    "Invalid frequency reference channel specified.",
    "Invalid parameter value specified.",
    "Invalid session handle.",
    "Too many sessions opened.",
    "Invalid arm source specified.",
    "Invalid trigger source specified.",
    "Too many trigger events.",
    "Data buffer too small.",
    "ADC data is not continous",
    "Internal error.",
};

}  // namespace

const char *error_text(std::int32_t code) noexcept {
    if (code == 0) return "No error.";
    // Keeps the index in 0..24; 0 is handled above, and any other code (positive, or below -1024)
    // yields null, which callers report as an invalid parameter.
    if (code < -1024 || code > -1000) return nullptr;
    return error_message_table[-1000 - code];
}

// The quiet overload passes no debug flags to the log, so it skips whatever post_error does with
// them.
void post_error_quiet(session_info *s, std::int32_t code) noexcept { post_error_quiet(s->errors, code); }

void post_error(session_info *s, std::int32_t code) noexcept { post_error(s->errors, s->cfg.debug_flags, code); }

void clean_error_queue(session_info *s) noexcept {
    trace_internal(s, trace_event::clean_error_queue);
    s->errors.clear();
}

std::int32_t error_message(std::int32_t code, std::int32_t length, char *message) noexcept {
    if (!message) return NARO_E_NULL_POINTER;
    if (length <= 0) return NARO_E_INVALID_PARAMETER;
    const char *text = error_text(code);
    if (!text) return NARO_E_INVALID_PARAMETER;
    // Bounded copy that fills the rest of the buffer with zeros; the last
    // character is always the terminator.
    std::strncpy(message, text, static_cast<std::size_t>(length));
    // When the text does not fit, it is cut short. For example, "No error." with length 5 leaves
    // "No e" followed by the terminator.
    message[length - 1] = '\0';
    return 0;
}

// The handle is checked before the pointers, so a bad handle reports -1017 even when the other
// arguments are null too.
std::int32_t api_get_error(std::int32_t handle, std::int32_t *out_code, std::int32_t length,
                           char *message) {
    session_info *s = find_session(handle);
    if (!s) return NARO_E_INVALID_HANDLE;
    trace(s, NARO_DEBUG_TRACE_CALLS, trace_event::call_get_error);
    if (!message || !out_code) return NARO_E_NULL_POINTER;
    if (length <= 0) return NARO_E_INVALID_PARAMETER;
    // An empty log reports code 0 with "No error."; otherwise the front entry is read and then
    // popped, so each call returns the next logged code.
    const std::int32_t code = s->errors.empty() ? 0 : s->errors.front();
    *out_code = code;
    s->errors.pop();
    // The function's result is the result of the message copy (normally 0); the logged code itself
    // goes out only through out_code.
    return error_message(code, length, message);
}

}  // namespace naro
