// The public header compiled as C++ (first include: it must stand alone) and
// used through the shared library: the eleven signatures with their
// fixed-width types, the constants, and calls that cross the C boundary.
#include "naro_resample.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

namespace {

// Each assertion compares the exact function pointer type. A change to any parameter's width,
// signedness, constness or position, or to the return type, stops this file from compiling instead
// of failing at run time.
static_assert(std::is_same<decltype(&NAROResample_init),
                           int32_t (*)(int32_t, int32_t, double, int32_t, int32_t, int32_t, int32_t, int32_t,
                                       int32_t, int32_t, int32_t, int32_t, double, uint32_t, int32_t *)>::value,
              "NAROResample_init");
static_assert(std::is_same<decltype(&NAROResample_close), int32_t (*)(int32_t)>::value, "NAROResample_close");
static_assert(std::is_same<decltype(&NAROResample_reset), int32_t (*)(int32_t)>::value, "NAROResample_reset");
static_assert(std::is_same<decltype(&NAROResample_revision_query), int32_t (*)(int32_t *, int32_t *, int32_t *)>::value,
              "NAROResample_revision_query");
static_assert(std::is_same<decltype(&NAROResample_get_error), int32_t (*)(int32_t, int32_t *, int32_t, char *)>::value,
              "NAROResample_get_error");
static_assert(std::is_same<decltype(&NAROResample_error_message), int32_t (*)(int32_t, int32_t, char *)>::value,
              "NAROResample_error_message");
static_assert(std::is_same<decltype(&NAROResample_order_setup), int32_t (*)(int32_t, double, double, int32_t *)>::value,
              "NAROResample_order_setup");
static_assert(std::is_same<decltype(&NAROResample_arm_setup), int32_t (*)(int32_t, double, double, double, int32_t)>::value,
              "NAROResample_arm_setup");
static_assert(std::is_same<decltype(&NAROResample_analog_trigger_setup),
                           int32_t (*)(int32_t, double, double, int32_t)>::value,
              "NAROResample_analog_trigger_setup");
// The two pointer-to-pointer inputs are const at both levels, so the function may write neither
// the array of row pointers nor the rows it points to.
static_assert(std::is_same<decltype(&NAROResample_process),
                           int32_t (*)(int32_t, int32_t, const double *, double, double, const int32_t *,
                                       const double *const *, const double *const *, int32_t, int32_t, int32_t *,
                                       int32_t *, double *, double *, double *, double *, double *, double *,
                                       double *, double *, double *, int32_t *)>::value,
              "NAROResample_process");
static_assert(std::is_same<decltype(&NAROResample_abort), int32_t (*)(int32_t)>::value, "NAROResample_abort");

// NARO_E_NO_TACH_DATA and NARO_E_INTERNAL mark the two ends of the error codes, from -1000 down to
// -1024.
static_assert(NARO_OK == 0 && NARO_E_NO_TACH_DATA == -1000 && NARO_E_INTERNAL == -1024, "code range");
static_assert(NARO_E_INVALID_HANDLE == -1017 && NARO_E_TOO_MANY_SESSIONS == -1018, "handle codes");
static_assert(NARO_STATE_IDLE == 0 && NARO_STATE_PROCESS == 4, "state numbers");
// The three debug flags occupy distinct bits, so a caller can combine them with OR.
static_assert(NARO_DEBUG_TRACE_CALLS == 0x1 && NARO_DEBUG_TRACE_INTERNAL == 0x2 && NARO_DEBUG_PRINT_ERRORS == 0x100,
              "debug bits");

TEST(HeaderCxx, CallsThroughSharedLibrary) {
    // minor starts at -1, so the check below passes only if the query writes it.
    int32_t major = 0, minor = -1, revision = 0;
    ASSERT_EQ(NAROResample_revision_query(&major, &minor, &revision), NARO_OK);
    EXPECT_EQ(major, NARO_RESAMPLE_VERSION_MAJOR);
    EXPECT_EQ(minor, NARO_RESAMPLE_VERSION_MINOR);
    EXPECT_EQ(revision, NARO_RESAMPLE_VERSION_REVISION);

    int32_t h[2] = {0, 0};
    // The two sessions are created with different settings. Handles are handed out in order
    // starting at 1000, so the second session gets 1001.
    ASSERT_EQ(NAROResample_init(1, 0, 48000.0, 2, 64, 1, -1, 0, 0, 0, 0, 0, 0.0, 0u, &h[0]), NARO_OK);
    ASSERT_EQ(NAROResample_init(1, 2, 48000.0, 1, 64, 4, 1, 0, 1, 2, 1, 3, 0.5, 0u, &h[1]), NARO_OK);
    EXPECT_EQ(h[0], 1000);
    EXPECT_EQ(h[1], 1001);
    int32_t len = 0;
    EXPECT_EQ(NAROResample_order_setup(h[1], 1.0, 10.0, &len), NARO_OK);
    // The order setup reports a length of 64, the same block size both sessions were given at
    // init.
    EXPECT_EQ(len, 64);

    char msg[40];
    // Filling the buffer with 'x' means EXPECT_STREQ passes only if get_error writes its own
    // terminator. code starts at 7, so the call must overwrite that too.
    std::memset(msg, 'x', sizeof msg);
    int32_t code = 7;
    EXPECT_EQ(NAROResample_get_error(h[0], &code, sizeof msg, msg), NARO_OK);
    EXPECT_EQ(code, NARO_OK);
    EXPECT_STREQ(msg, "No error.");
    EXPECT_EQ(NAROResample_error_message(NARO_E_DATA_NOT_CONTINUOUS, sizeof msg, msg), NARO_OK);
    EXPECT_STREQ(msg, "ADC data is not continous");

    // Each handle closes successfully once. Closing h[0] a second time fails because its handle
    // has already been released.
    for (int32_t handle : h) EXPECT_EQ(NAROResample_close(handle), NARO_OK);
    EXPECT_EQ(NAROResample_close(h[0]), NARO_E_INVALID_HANDLE);
}

}  // namespace
