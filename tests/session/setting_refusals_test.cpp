// Settings that could never move a run on are refused with -1016 at their
// place in each call's order of checks: values that are not finite, an RPM
// step too small to change the ladder's ends, a time step shorter than one
// sample period.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/naro_test.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Call { init, arm, analog };

struct Refusal {
    const char *name;
    Call call;
    int32_t arm_source;               // of the session (init: of the call)
    double v1, v2, v3;                // init: trigger_spacing, -, -; arm: start, delta, stop; analog: level, hysteresis, -
    int32_t i1;                       // arm: mode; analog: slope; init: trigger_count
    int32_t rc;
};

int32_t attempt(const Refusal &c, int32_t *handle) {
    narotest::InitArgs a;
    a.sample_rate = 12800.0;
    a.num_tach_channels = c.call == Call::analog ? 0 : 1;
    a.arm_source = c.arm_source;
    if (c.call == Call::init) {
        a.trigger_spacing = c.v1;
        a.trigger_count = c.i1;
        return narotest::open_session(a, handle);
    }
    const int32_t rc = narotest::open_session(a, handle);
    if (rc != 0) return 1;  // not a refusal
    return c.call == Call::arm ? NAROResample_arm_setup(*handle, c.v1, c.v2, c.v3, c.i1)
                               : NAROResample_analog_trigger_setup(*handle, c.v1, c.v2, c.i1);
}

TEST(SettingRefusals, OneTable) {
    const double period = 1.0 / 12800.0;
    const Refusal table[] = {
        // init: trigger_spacing is its last check.
        {"init, spacing NaN", Call::init, 0, kNaN, 0, 0, 0, NARO_E_INVALID_PARAMETER},
        {"init, spacing infinite", Call::init, 0, kInf, 0, 0, 0, NARO_E_INVALID_PARAMETER},
        {"init, spacing 0", Call::init, 0, 0.0, 0, 0, 0, 0},
        {"init, trigger_count before spacing", Call::init, 0, kNaN, 0, 0, -1, NARO_E_INVALID_PARAMETER},
        // arm_setup, RPM steps.
        {"arm, start NaN", Call::arm, 1, kNaN, 300, 2400, 0, NARO_E_INVALID_PARAMETER},
        {"arm, start infinite", Call::arm, 1, kInf, 300, 2400, 0, NARO_E_INVALID_PARAMETER},
        {"arm, stop NaN", Call::arm, 1, 1200, 300, kNaN, 0, NARO_E_INVALID_PARAMETER},
        {"arm, stop infinite", Call::arm, 1, 1200, 300, kInf, 0, NARO_E_INVALID_PARAMETER},
        {"arm, delta NaN", Call::arm, 1, 1200, kNaN, 2400, 0, NARO_E_INVALID_PARAMETER},
        {"arm, delta infinite", Call::arm, 1, 1200, kInf, 2400, 0, NARO_E_INVALID_PARAMETER},
        {"arm, step leaves start and stop unchanged", Call::arm, 1, 1200, 1e-300, 2400, 0, NARO_E_INVALID_PARAMETER},
        {"arm, step leaves the stop unchanged", Call::arm, 1, 0, 1e-300, 2400, 0, NARO_E_INVALID_PARAMETER},
        {"arm, smallest step that moves both ends", Call::arm, 1, 1200, 4.6e-13, 2400, 2, 0},
        // arm_setup, time steps: at least one sample period.
        {"arm, time step 1e-12 s", Call::arm, 2, 0, 1e-12, 10, 0, NARO_E_INVALID_PARAMETER},
        {"arm, time step just below a sample", Call::arm, 2, 0, period * 0.999, 10, 0, NARO_E_INVALID_PARAMETER},
        {"arm, time step of one sample", Call::arm, 2, 0, period, 10, 0, 0},
        {"arm, immediate arming ignores the step's size", Call::arm, 0, 0, 1e-300, 10, 0, 0},
        {"arm, start checked before mode", Call::arm, 1, kNaN, 300, 2400, 7, NARO_E_INVALID_PARAMETER},
        // analog_trigger_setup: level, then hysteresis, then slope.
        {"analog, level NaN", Call::analog, 0, kNaN, 0.1, 0, 0, NARO_E_INVALID_PARAMETER},
        {"analog, level infinite", Call::analog, 0, -kInf, 0.1, 0, 0, NARO_E_INVALID_PARAMETER},
        {"analog, hysteresis NaN", Call::analog, 0, 0.0, kNaN, 0, 1, NARO_E_INVALID_PARAMETER},
        {"analog, hysteresis infinite", Call::analog, 0, 0.0, kInf, 0, 1, NARO_E_INVALID_PARAMETER},
        {"analog, any finite level", Call::analog, 0, -1e300, 0.0, 0, 1, 0},
    };
    for (const Refusal &c : table) {
        SCOPED_TRACE(c.name);
        int32_t handle = 0;
        EXPECT_EQ(attempt(c, &handle), c.rc);
        if (c.call == Call::init) {
            EXPECT_EQ(handle != 0, c.rc == 0);
        }
        if (handle) {
            EXPECT_EQ(NAROResample_close(handle), 0);
        }
    }
}

}  // namespace
