/* A caller written in C99: includes the public header, links against the
 * shared library, opens a session, queries the revision, translates error
 * codes, drains the error queue and closes. Exit status 0 when every check
 * holds; each failed check prints one line. */
#include <stdio.h>
#include <string.h>

#include "naro_resample.h"
#include "naro_resample.h" /* the include guard makes a second inclusion harmless */

/* Counts failed checks; main turns a count of zero into exit status 0 and a printed "OK", and any
   other count into status 1. */
static int failures = 0;

/* Reports one failed comparison on stderr and adds it to the count, while a passing check prints
   nothing. Both values are widened to long, so the int32_t results and the header's constants
   print with a single format. */
static void check(int ok, const char *what, long got, long want) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s: got %ld, want %ld\n", what, got, want);
        ++failures;
    }
}

static void check_int(const char *what, long got, long want) { check(got == want, what, got, want); }

/* Compares with strcmp, so both strings must end in a NUL; the library writes that terminator into
   the caller's buffer. */
static void check_text(const char *what, const char *got, const char *want) {
    if (strcmp(got, want) != 0) {
        fprintf(stderr, "FAIL: %s: got \"%s\", want \"%s\"\n", what, got, want);
        ++failures;
    }
}

int main(void) {
    /* Every output starts at a value the calls must overwrite. The revision parts, handle, state
       and record count start at -1. The error code starts at 1, which must come back as 0 once the
       queue is drained. */
    int32_t major = -1, minor = -1, revision = -1;
    int32_t handle = -1, code = 1, state = -1, records = -1;
    /* 64 bytes is enough for every full message checked below. */
    char message[64];
    const int32_t codes[25] = {
        NARO_E_NO_TACH_DATA,       NARO_E_NO_ADC_DATA,         NARO_E_TACH_SYNC,       NARO_E_RPM_TOO_HIGH,
        NARO_E_RPM_TOO_LOW,        NARO_E_ADC_FIFO_OVERFLOW,   NARO_E_TACH_FIFO_OVERFLOW, NARO_E_MISSING_EDGES,
        NARO_E_TOO_MANY_ERRORS,    NARO_E_INVALID_STATE,       NARO_E_NO_MEMORY,       NARO_E_NULL_POINTER,
        NARO_E_PHASE_REF_CHANNEL,  NARO_E_PULSES_PER_REV,      NARO_E_OVERSAMPLE_RATE, NARO_E_FREQ_REF_CHANNEL,
        NARO_E_INVALID_PARAMETER,  NARO_E_INVALID_HANDLE,      NARO_E_TOO_MANY_SESSIONS, NARO_E_ARM_SOURCE,
        NARO_E_TRIGGER_SOURCE,     NARO_E_TOO_MANY_TRIGGERS,   NARO_E_BUFFER_TOO_SMALL, NARO_E_DATA_NOT_CONTINUOUS,
        NARO_E_INTERNAL};
    int k;

    /* The error codes run without gaps from -1000 downward, so index k must equal -1000 - k. For
       example, NARO_E_NO_TACH_DATA at index 0 is -1000, NARO_E_PULSES_PER_REV at index 13 is -1013
       and NARO_E_INTERNAL at index 24 is -1024. */
    for (k = 0; k < 25; ++k) check_int("error code constant", codes[k], -1000 - k);

    check_int("revision_query", NAROResample_revision_query(&major, &minor, &revision), NARO_OK);
    check_int("major", major, NARO_RESAMPLE_VERSION_MAJOR);
    check_int("minor", minor, NARO_RESAMPLE_VERSION_MINOR);
    check_int("revision", revision, NARO_RESAMPLE_VERSION_REVISION);
    /* Packs the three parts as major*10000 + minor*100 + revision, so 1, 0 and 3 give 10000 + 0 +
       3 = 10003. */
    check_int("revision 1.0.3", major * 10000 + minor * 100 + revision, 10003);
    /* A single null among the three output pointers is enough for the call to refuse with
       NARO_E_NULL_POINTER. */
    check_int("revision_query with a null pointer", NAROResample_revision_query(&major, NULL, &revision),
              NARO_E_NULL_POINTER);

    /* The named setting values are the ones the calls accept, and the next
       value past each range is refused with its own code. */
    check_int("init past the arm sources",
              NAROResample_init(2, 1, 51200.0, NARO_OVERSAMPLE_1, 1024, 1, -1, 0, NARO_ARM_TIME_STEPS + 1, 0,
                                NARO_TRIGGER_AT_ARM, 0, 0.0, 0u, &handle),
              NARO_E_ARM_SOURCE);
    check_int("init past the trigger sources",
              NAROResample_init(2, 1, 51200.0, NARO_OVERSAMPLE_2, 1024, 1, -1, 0, NARO_ARM_RPM_STEPS, 0,
                                NARO_TRIGGER_PHASE_EDGE + 1, 0, 0.0, 0u, &handle),
              NARO_E_TRIGGER_SOURCE);
    check_int("init past the oversample rates",
              NAROResample_init(2, 1, 51200.0, NARO_OVERSAMPLE_2 + 1, 1024, 1, -1, 0, NARO_ARM_IMMEDIATE, 0,
                                NARO_TRIGGER_AT_ARM, 0, 0.0, 0u, &handle),
              NARO_E_OVERSAMPLE_RATE);
    /* None of the three refused inits above hands out a handle, so the first accepted session
       still receives 1000. */
    check_int("init", NAROResample_init(2, 1, 51200.0, NARO_OVERSAMPLE_1, 1024, 1, -1, 0, NARO_ARM_IMMEDIATE, 0,
                                        NARO_TRIGGER_AT_ARM, 0, 0.0, 0u, &handle),
              NARO_OK);
    check_int("first handle", handle, 1000);
    check_int("arm_setup both ways", NAROResample_arm_setup(handle, 600.0, 100.0, 3000.0, NARO_ARM_BOTH), NARO_OK);
    check_int("arm_setup past the modes", NAROResample_arm_setup(handle, 600.0, 100.0, 3000.0, NARO_ARM_BOTH + 1),
              NARO_E_INVALID_PARAMETER);
    check_int("analog_trigger_setup falling",
              NAROResample_analog_trigger_setup(handle, 0.5, 0.1, NARO_SLOPE_FALLING), NARO_OK);
    check_int("analog_trigger_setup past the slopes",
              NAROResample_analog_trigger_setup(handle, 0.5, 0.1, NARO_SLOPE_FALLING + 1), NARO_E_INVALID_PARAMETER);

    check_int("error_message", NAROResample_error_message(NARO_E_PULSES_PER_REV, (int32_t)sizeof message, message),
              NARO_OK);
    check_text("message of -1013", message, "Invalid tachometer pulses per revolution value specified.");
    /* A buffer of 10 bytes holds the first 9 characters plus the terminator, which gives "Invalid
       t". */
    check_int("error_message cut", NAROResample_error_message(NARO_E_PULSES_PER_REV, 10, message), NARO_OK);
    check_text("message cut to 10", message, "Invalid t");
    /* The positive code 5 is not a known code, so the call refuses it with
       NARO_E_INVALID_PARAMETER. */
    check_int("error_message unknown code", NAROResample_error_message(5, (int32_t)sizeof message, message),
              NARO_E_INVALID_PARAMETER);

    /* No edges yet: the process call posts -1000 and stays idle. */
    check_int("process", NAROResample_process(handle, 0, NULL, 0.0, 0.0, NULL, NULL, NULL, 0, 0, NULL, &records,
                                              NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, &state),
              NARO_E_NO_TACH_DATA);
    check_int("state", state, NARO_STATE_IDLE);
    check_int("records", records, 0);
    /* The failed process call left NARO_E_NO_TACH_DATA in the session's error queue. The first
       get_error returns that code with its text, and the second finds the queue empty and reports
       NARO_OK with "No error.". */
    check_int("get_error", NAROResample_get_error(handle, &code, (int32_t)sizeof message, message), NARO_OK);
    check_int("queued code", code, NARO_E_NO_TACH_DATA);
    check_text("queued message", message, "Not enough tachometer data available yet.");
    check_int("get_error drained", NAROResample_get_error(handle, &code, (int32_t)sizeof message, message), NARO_OK);
    check_int("code after draining", code, NARO_OK);
    check_text("message after draining", message, "No error.");

    /* Reset and abort both succeed on an idle session. Once close succeeds the handle is released,
       so a second close returns NARO_E_INVALID_HANDLE. */
    check_int("reset", NAROResample_reset(handle), NARO_OK);
    check_int("abort", NAROResample_abort(handle), NARO_OK);
    check_int("close", NAROResample_close(handle), NARO_OK);
    check_int("close again", NAROResample_close(handle), NARO_E_INVALID_HANDLE);

    if (failures == 0) printf("OK\n");
    return failures == 0 ? 0 : 1;
}
