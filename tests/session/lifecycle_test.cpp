// Session table and lifecycle: handles and slots, the handle check, the order
// of init's argument checks, an init that runs out of memory, the defaults
// after init and after reset, the revision query and the trace lines of open,
// reset and close.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/memory.h"
#include "naro_resample.h"
#include "resample/resample.h"
#include "sample/data_fifo.h"
#include "session/session.h"
#include "support/naro_test.h"
#include "tach/tach.h"

namespace {

using narotest::InitArgs;
using narotest::open_session;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every test starts and ends with no session open: the table is process-wide.
class Lifecycle : public ::testing::Test {
protected:
    // SetUp asserts that the table is empty instead of clearing it. A session leaked by an earlier
    // test then fails here, rather than silently moving this test's handles away from 1000.
    void SetUp() override { ASSERT_EQ(naro::session_count, 0) << "a previous test left a session open"; }
    void TearDown() override {
        // The sweep covers handles 1000 to 1019, the same twenty handles the next test fills. A
        // test that stopped at a failed ASSERT therefore still leaves no session open.
        for (int32_t h = 1000; h < 1020; ++h)
            if (naro::find_session(h)) NAROResample_close(h);
    }
};

TEST_F(Lifecycle, TwentySessionsThenTooMany) {
    for (int32_t k = 0; k < 20; ++k) {
        // The handle starts at -5, so the EXPECT below shows that a successful open writes the
        // handle, 1000 + k for the k-th open into an empty table.
        int32_t h = -5;
        ASSERT_EQ(open_session(InitArgs(), &h), 0) << "session " << k;
        EXPECT_EQ(h, 1000 + k);
        EXPECT_EQ(naro::session_count, k + 1);
    }
    // The handle starts at 4242, so the check that it becomes 0 proves a refused open overwrites
    // the caller's value instead of leaving it.
    int32_t h = 4242;
    EXPECT_EQ(open_session(InitArgs(), &h), NARO_E_TOO_MANY_SESSIONS);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(naro::session_count, 20);

    // The session count is the first check: bad arguments still give -1018 ...
    InitArgs bad;
    // Both of these values are refused on their own in init_cases. Getting
    // NARO_E_TOO_MANY_SESSIONS with them shows the full-table check runs before any argument
    // check.
    bad.num_channels = 0;
    bad.oversample_rate = 7;
    h = 4242;
    EXPECT_EQ(open_session(bad, &h), NARO_E_TOO_MANY_SESSIONS);
    EXPECT_EQ(h, 0);
    // ... but a null out_handle comes before it.
    EXPECT_EQ(open_session(InitArgs(), nullptr), NARO_E_NULL_POINTER);

    // One close makes room for exactly one more.
    ASSERT_EQ(NAROResample_close(1013), 0);
    // Closing 1013 frees a slot in the middle of a full table. The next open gets exactly 1013,
    // and the one after it is refused again, because the count is back at 20.
    h = 0;
    EXPECT_EQ(open_session(InitArgs(), &h), 0);
    EXPECT_EQ(h, 1013);
    EXPECT_EQ(open_session(InitArgs(), &h), NARO_E_TOO_MANY_SESSIONS);
}

// Handles are 1000 plus the slot index, and an open takes the lowest empty slot, not the slot
// freed most recently.
TEST_F(Lifecycle, InitTakesLowestFreeSlot) {
    for (int32_t k = 0; k < 5; ++k) {
        int32_t h = 0;
        ASSERT_EQ(open_session(InitArgs(), &h), 0);
        ASSERT_EQ(h, 1000 + k);
    }
    ASSERT_EQ(NAROResample_close(1002), 0);
    int32_t h = 0;
    ASSERT_EQ(open_session(InitArgs(), &h), 0);
    // Slot 1002 is refilled before the never-used slot 1005.
    EXPECT_EQ(h, 1002);

    ASSERT_EQ(NAROResample_close(1003), 0);
    ASSERT_EQ(NAROResample_close(1000), 0);
    EXPECT_EQ(naro::session_count, 3);
    // The free slots are 1000 and 1003, both closed, and 1005, never used. They come back in
    // ascending order even though 1003 was closed before 1000, so the search starts from the
    // lowest slot every time.
    const std::vector<int32_t> expected = {1000, 1003, 1005};
    for (int32_t want : expected) {
        ASSERT_EQ(open_session(InitArgs(), &h), 0);
        EXPECT_EQ(h, want);
    }
    EXPECT_EQ(naro::session_count, 6);
    // All six handles, 1000 to 1005, now resolve, so the reopened slots are really in use.
    for (int32_t k = 0; k < 6; ++k) EXPECT_NE(naro::find_session(1000 + k), nullptr) << 1000 + k;
}

// Every call that takes a handle, with otherwise valid arguments.
struct HandleCall {
    // This name only labels failure messages.
    const char *name;
    // Each lambda supplies otherwise valid arguments for its call, so a wrong handle is the only
    // fault left.
    std::function<int32_t(int32_t)> call;
};

// The list is rebuilt on each call, and the lambdas capture nothing, so it shares no state between
// loops.
std::vector<HandleCall> handle_calls() {
    return {
        {"close", [](int32_t h) { return NAROResample_close(h); }},
        {"reset", [](int32_t h) { return NAROResample_reset(h); }},
        {"get_error",
         [](int32_t h) {
             int32_t code = 0;
             // The 64-byte buffer is passed together with its size, so get_error has no buffer
             // fault to report ahead of the handle.
             char msg[64];
             return NAROResample_get_error(h, &code, sizeof msg, msg);
         }},
        {"order_setup",
         [](int32_t h) {
             int32_t len = 0;
             // The order-setup arguments (1.0, 0.0) and the non-null length pointer are values
             // this call accepts elsewhere.
             return NAROResample_order_setup(h, 1.0, 0.0, &len);
         }},
        {"arm_setup", [](int32_t h) { return NAROResample_arm_setup(h, 0.0, 1.0, 10.0, 0); }},
        {"analog_trigger_setup", [](int32_t h) { return NAROResample_analog_trigger_setup(h, 0.0, 0.01, 0); }},
        {"process",
         [](int32_t h) {
             // process gets zero counts and every buffer null. Expecting NARO_E_INVALID_HANDLE
             // means the handle is refused before any of these arguments could decide the result.
             return NAROResample_process(h, 0, nullptr, 0.0, 0.0, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
         }},
        {"abort", [](int32_t h) { return NAROResample_abort(h); }},
    };
}

TEST_F(Lifecycle, HandleCheckRefusesBadHandles) {
    // Sessions 1000 ... 1003 open, then 1002 closed: its slot is empty while
    // others are open.
    for (int k = 0; k < 4; ++k) {
        int32_t h = 0;
        ASSERT_EQ(open_session(InitArgs(), &h), 0);
    }
    ASSERT_EQ(NAROResample_close(1002), 0);

    // The bad handles are: just below the range, just past the last of the 20 slots, zero,
    // negatives, a closed slot, a slot never opened, and both int32 extremes.
    const std::vector<int32_t> bad = {999,  1020, 0, -1, 1002 /* closed */, 1019 /* never opened */,
                                      std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                      -1000};
    for (int32_t h : bad) {
        // find_session and every exported call must agree. Null from the lookup goes with
        // NARO_E_INVALID_HANDLE from all eight calls, close included.
        EXPECT_EQ(naro::find_session(h), nullptr) << h;
        for (const auto &c : handle_calls()) EXPECT_EQ(c.call(h), NARO_E_INVALID_HANDLE) << c.name << " " << h;
    }
    // None of the refused calls, close and abort included, touched the three sessions still open.
    EXPECT_EQ(naro::session_count, 3);
    for (int32_t h : {1000, 1001, 1003}) EXPECT_NE(naro::find_session(h), nullptr) << h;
}

// This is the empty-table case. The handle was valid a moment ago, but with no session open no
// handle may reach a session.
TEST_F(Lifecycle, HandleCheckWithNoSessionOpen) {
    int32_t h = 0;
    ASSERT_EQ(open_session(InitArgs(), &h), 0);
    ASSERT_EQ(h, 1000);
    ASSERT_EQ(NAROResample_close(h), 0);
    ASSERT_EQ(naro::session_count, 0);
    // With no session open, no handle reaches a session.
    for (int32_t bad : {1000, 1001, 1019, 999, 0})
        for (const auto &c : handle_calls()) EXPECT_EQ(c.call(bad), NARO_E_INVALID_HANDLE) << c.name << " " << bad;
}

// One row of the init check table: a change to valid arguments and the result.
struct InitCase {
    // The label is shown through SCOPED_TRACE when a row fails.
    const char *what;
    // The change is applied to a default InitArgs, so each row differs from the valid defaults
    // only in the fields it sets.
    std::function<void(InitArgs &)> change;
    // The expected result is 0 for an accepted open, otherwise the code of the first failing
    // check.
    int32_t expected;
};

std::vector<InitCase> init_cases() {
    return {
        {"valid defaults", [](InitArgs &) {}, 0},
        {"num_channels 0", [](InitArgs &a) { a.num_channels = 0; }, NARO_E_INVALID_PARAMETER},
        {"num_channels 10001", [](InitArgs &a) { a.num_channels = 10001; }, NARO_E_INVALID_PARAMETER},
        {"num_channels -3", [](InitArgs &a) { a.num_channels = -3; }, NARO_E_INVALID_PARAMETER},
        // 10000 channels pass their check; a later fault shows it without
        // allocating 10000 rings.
        {"num_channels 10000 passes its check",
         [](InitArgs &a) {
             // 10000 is the top of the num_channels range. arm_source is checked after
             // num_channels, so a NARO_E_ARM_SOURCE result proves that 10000 passed.
             a.num_channels = 10000;
             a.arm_source = 3;
         },
         NARO_E_ARM_SOURCE},
        {"num_tach_channels -1", [](InitArgs &a) { a.num_tach_channels = -1; }, NARO_E_INVALID_PARAMETER},
        {"num_tach_channels 3", [](InitArgs &a) { a.num_tach_channels = 3; }, NARO_E_INVALID_PARAMETER},
        {"sample_rate 0", [](InitArgs &a) { a.sample_rate = 0.0; }, NARO_E_INVALID_PARAMETER},
        {"sample_rate -1", [](InitArgs &a) { a.sample_rate = -1.0; }, NARO_E_INVALID_PARAMETER},
        {"sample_rate NaN", [](InitArgs &a) { a.sample_rate = kNaN; }, NARO_E_INVALID_PARAMETER},
        {"sample_rate +inf", [](InitArgs &a) { a.sample_rate = kInf; }, NARO_E_INVALID_PARAMETER},
        {"sample_rate -inf", [](InitArgs &a) { a.sample_rate = -kInf; }, NARO_E_INVALID_PARAMETER},
        {"sample_rate tiny", [](InitArgs &a) { a.sample_rate = 1e-300; }, 0},
        {"oversample_rate 0", [](InitArgs &a) { a.oversample_rate = 0; }, NARO_E_OVERSAMPLE_RATE},
        {"oversample_rate 3", [](InitArgs &a) { a.oversample_rate = 3; }, NARO_E_OVERSAMPLE_RATE},
        {"oversample_rate 2", [](InitArgs &a) { a.oversample_rate = 2; }, 0},
        {"block_size 0", [](InitArgs &a) { a.block_size = 0; }, NARO_E_INVALID_PARAMETER},
        {"block_size -64", [](InitArgs &a) { a.block_size = -64; }, NARO_E_INVALID_PARAMETER},
        {"block_size 65537", [](InitArgs &a) { a.block_size = 65537; }, NARO_E_INVALID_PARAMETER},
        {"block_size 65536", [](InitArgs &a) { a.block_size = 65536; }, 0},
        {"block_size 1000", [](InitArgs &a) { a.block_size = 1000; }, 0},
        {"block_size 1", [](InitArgs &a) { a.block_size = 1; }, 0},
        {"pulses_per_rev 0", [](InitArgs &a) { a.pulses_per_rev = 0; }, NARO_E_PULSES_PER_REV},
        {"pulses_per_rev -2", [](InitArgs &a) { a.pulses_per_rev = -2; }, NARO_E_PULSES_PER_REV},
        {"phase_ref -2", [](InitArgs &a) { a.phase_ref_channel = -2; }, NARO_E_PHASE_REF_CHANNEL},
        {"phase_ref 1 with one tach", [](InitArgs &a) { a.phase_ref_channel = 1; }, NARO_E_PHASE_REF_CHANNEL},
        {"phase_ref 0 with one tach", [](InitArgs &a) { a.phase_ref_channel = 0; }, 0},
        {"phase_ref -1 with one tach", [](InitArgs &a) { a.phase_ref_channel = -1; }, 0},
        {"phase_ref -1 with two tachs",
         [](InitArgs &a) {
             // With two tach channels, -1 is refused, while the one-tach row above accepts -1. The
             // valid range therefore depends on num_tach_channels.
             a.num_tach_channels = 2;
             a.phase_ref_channel = -1;
         },
         NARO_E_PHASE_REF_CHANNEL},
        {"phase_ref 2 with two tachs",
         [](InitArgs &a) {
             // With two tachs the accepted phase references are 0 and 1. 2 is one past the end.
             a.num_tach_channels = 2;
             a.phase_ref_channel = 2;
         },
         NARO_E_PHASE_REF_CHANNEL},
        {"phase_ref 1 with two tachs",
         [](InitArgs &a) {
             a.num_tach_channels = 2;
             a.phase_ref_channel = 1;
         },
         0},
        {"phase_ref 7 without tach",
         [](InitArgs &a) {
             // Without a tach channel, phase_ref has no upper bound (7 passes). Only values below
             // -1 are refused, as the next row shows.
             a.num_tach_channels = 0;
             a.phase_ref_channel = 7;
         },
         0},
        {"phase_ref -2 without tach",
         [](InitArgs &a) {
             a.num_tach_channels = 0;
             a.phase_ref_channel = -2;
         },
         NARO_E_PHASE_REF_CHANNEL},
        {"freq_ref = num_channels without tach",
         [](InitArgs &a) {
             // Without a tach channel, freq_ref must name an analog channel. With 3 channels, 2 is
             // accepted and 3 is refused.
             a.num_tach_channels = 0;
             a.num_channels = 3;
             a.freq_ref_channel = 3;
         },
         NARO_E_FREQ_REF_CHANNEL},
        {"freq_ref -1 without tach",
         [](InitArgs &a) {
             // Unlike phase_ref, freq_ref -1 is refused when there is no tach channel.
             a.num_tach_channels = 0;
             a.freq_ref_channel = -1;
         },
         NARO_E_FREQ_REF_CHANNEL},
        {"freq_ref last channel without tach",
         [](InitArgs &a) {
             a.num_tach_channels = 0;
             a.num_channels = 3;
             a.freq_ref_channel = 2;
         },
         0},
        {"freq_ref = num_channels with one tach",
         [](InitArgs &a) {
             // With a tach channel, freq_ref is not range-checked. DefaultsAfterInit stores 9 as
             // given.
             a.num_channels = 3;
             a.freq_ref_channel = 3;
         },
         0},
        {"arm_source -1", [](InitArgs &a) { a.arm_source = -1; }, NARO_E_ARM_SOURCE},
        {"arm_source 3", [](InitArgs &a) { a.arm_source = 3; }, NARO_E_ARM_SOURCE},
        {"arm_source 2", [](InitArgs &a) { a.arm_source = 2; }, 0},
        {"arm_count -1", [](InitArgs &a) { a.arm_count = -1; }, NARO_E_INVALID_PARAMETER},
        {"trigger_source -1", [](InitArgs &a) { a.trigger_source = -1; }, NARO_E_TRIGGER_SOURCE},
        {"trigger_source 2", [](InitArgs &a) { a.trigger_source = 2; }, NARO_E_TRIGGER_SOURCE},
        {"trigger_count -1", [](InitArgs &a) { a.trigger_count = -1; }, NARO_E_INVALID_PARAMETER},
        {"trigger_spacing negative", [](InitArgs &a) { a.trigger_spacing = -1e-9; }, NARO_E_INVALID_PARAMETER},
        {"trigger_spacing -inf", [](InitArgs &a) { a.trigger_spacing = -kInf; }, NARO_E_INVALID_PARAMETER},
        {"trigger_spacing NaN", [](InitArgs &a) { a.trigger_spacing = kNaN; }, NARO_E_INVALID_PARAMETER},
        {"trigger_spacing +inf", [](InitArgs &a) { a.trigger_spacing = kInf; }, NARO_E_INVALID_PARAMETER},
        // Two faults at once: the earlier check in the parameter order wins.
        {"num_channels before num_tach_channels",
         [](InitArgs &a) {
             // Three faults at once. The num_channels check wins, so NARO_E_INVALID_PARAMETER is
             // reported, not NARO_E_OVERSAMPLE_RATE.
             a.num_channels = 0;
             a.num_tach_channels = 9;
             a.oversample_rate = 0;
         },
         NARO_E_INVALID_PARAMETER},
        {"num_tach_channels before oversample_rate",
         [](InitArgs &a) {
             // num_tach_channels 9 is refused with NARO_E_INVALID_PARAMETER before oversample_rate
             // is looked at.
             a.num_tach_channels = 9;
             a.oversample_rate = 0;
         },
         NARO_E_INVALID_PARAMETER},
        {"NaN sample_rate before oversample_rate",
         [](InitArgs &a) {
             // A NaN sample_rate is caught before oversample_rate, so the non-finite check sits
             // with the sample_rate check.
             a.sample_rate = kNaN;
             a.oversample_rate = 0;
         },
         NARO_E_INVALID_PARAMETER},
        {"oversample_rate before pulses_per_rev",
         [](InitArgs &a) {
             a.oversample_rate = 0;
             a.pulses_per_rev = 0;
         },
         NARO_E_OVERSAMPLE_RATE},
        {"oversample_rate before block_size",
         [](InitArgs &a) {
             // block_size is checked after oversample_rate. Its own code,
             // NARO_E_INVALID_PARAMETER, loses here to NARO_E_OVERSAMPLE_RATE.
             a.oversample_rate = 0;
             a.block_size = 65537;
         },
         NARO_E_OVERSAMPLE_RATE},
        {"block_size 65537 before pulses_per_rev",
         [](InitArgs &a) {
             // block_size comes before pulses_per_rev. Together with the rows around it, this
             // fixes the order: channels, tachs, sample rate, oversample rate, block size, pulses
             // per rev, phase ref, freq ref, arm source, arm count, trigger source, then trigger
             // count and spacing.
             a.block_size = 65537;
             a.pulses_per_rev = 0;
         },
         NARO_E_INVALID_PARAMETER},
        {"pulses_per_rev before phase_ref",
         [](InitArgs &a) {
             a.pulses_per_rev = 0;
             a.phase_ref_channel = -2;
         },
         NARO_E_PULSES_PER_REV},
        {"phase_ref before freq_ref",
         [](InitArgs &a) {
             // num_tach_channels is 0 so that both -2 and freq_ref 5 are faults. The freq_ref row
             // below shows 5 is refused on its own.
             a.num_tach_channels = 0;
             a.phase_ref_channel = -2;
             a.freq_ref_channel = 5;
         },
         NARO_E_PHASE_REF_CHANNEL},
        {"freq_ref before arm_source",
         [](InitArgs &a) {
             a.num_tach_channels = 0;
             a.freq_ref_channel = 5;
             a.arm_source = 3;
         },
         NARO_E_FREQ_REF_CHANNEL},
        {"arm_source before arm_count",
         [](InitArgs &a) {
             // arm_source 3 is out of range, and its code wins over the arm_count fault.
             a.arm_source = 3;
             a.arm_count = -1;
         },
         NARO_E_ARM_SOURCE},
        {"arm_count before trigger_source",
         [](InitArgs &a) {
             a.arm_count = -1;
             a.trigger_source = 2;
         },
         NARO_E_INVALID_PARAMETER},
        {"trigger_source before trigger_count",
         [](InitArgs &a) {
             // The trigger_source check comes before both trigger_count and trigger_spacing. Each
             // of those is paired with it in turn.
             a.trigger_source = 2;
             a.trigger_count = -1;
         },
         NARO_E_TRIGGER_SOURCE},
        {"trigger_source before trigger_spacing",
         [](InitArgs &a) {
             a.trigger_source = 2;
             a.trigger_spacing = -1.0;
         },
         NARO_E_TRIGGER_SOURCE},
    };
}

// An open that runs out of memory at any of its allocations, alone or with
// every later one, changes neither the table's slots nor its count: the open
// sessions keep their handles, and the next open takes the lowest free slot.
TEST_F(Lifecycle, InitOutOfMemoryLeavesTheTableAsItWas) {
    // Three layouts are tried, because an open allocates different things for the default layout,
    // for analog channels only and for two tach channels.
    InitArgs analog;
    analog.num_channels = 2;
    analog.num_tach_channels = 0;
    InitArgs two_tachs;
    two_tachs.num_channels = 3;
    two_tachs.num_tach_channels = 2;
    two_tachs.phase_ref_channel = 1;
    two_tachs.pulses_per_rev = 60;
    for (const InitArgs &a : {InitArgs(), analog, two_tachs}) {
        SCOPED_TRACE(testing::Message() << a.num_channels << " channels, " << a.num_tach_channels << " tachs");
        // Two sessions are opened and the first is closed. That leaves slot 1000 free and 1001
        // taken, so a failed open must neither claim 1000 nor disturb 1001.
        int32_t open[2] = {0, 0};
        for (int32_t &h : open) ASSERT_EQ(open_session(InitArgs(), &h), 0);
        ASSERT_EQ(NAROResample_close(open[0]), 0);  // slot 1000 free, 1001 taken
        naro::alloc_failure_hook &hook = naro::alloc_hook();
        // With the failure point at the int64 maximum, no allocation fails. After this open,
        // hook.count holds how many allocations one open of this layout makes.
        hook = {0, std::numeric_limits<std::int64_t>::max(), false};
        int32_t probe = 0;
        ASSERT_EQ(open_session(a, &probe), 0);
        const std::int64_t total = hook.count;
        // The hook goes back to {0, 0, false} straight after each open, so the closes and checks
        // run under the same state as the rest of the test.
        hook = {0, 0, false};
        ASSERT_EQ(NAROResample_close(probe), 0);
        ASSERT_GT(total, 0);
        for (bool all_after : {false, true}) {
            // n runs over every allocation, once failing n alone and once n with every later one.
            // A total of 5 gives 10 failing opens per layout.
            for (std::int64_t n = 1; n <= total; ++n) {
                int32_t h = 4242;
                hook = {0, n, all_after};
                // Each attempt opens a fresh session, so every allocation index is reached in a
                // real open, not in a session left half built.
                const int32_t rc = open_session(a, &h);
                hook = {0, 0, false};
                ASSERT_EQ(rc, NARO_E_NO_MEMORY) << "allocation " << n << " of " << total;
                EXPECT_EQ(h, 0);
                ASSERT_EQ(naro::session_count, 1) << "allocation " << n;
                // The whole table is scanned: only slot 1 may hold a session. A failed open that
                // left a pointer in slot 0 would show up here even with the count right.
                for (int k = 0; k < naro::kMaxSessions; ++k)
                    ASSERT_EQ(naro::session_table[k].load() != nullptr, k == 1) << "allocation " << n << ", slot " << k;
            }
        }
        int32_t next = 0;
        // After all the failed opens, slot 1000 is still the lowest free one and is handed out.
        ASSERT_EQ(open_session(a, &next), 0);
        EXPECT_EQ(next, 1000);
        EXPECT_EQ(naro::session_count, 2);
        EXPECT_EQ(NAROResample_close(next), 0);
        EXPECT_EQ(NAROResample_close(open[1]), 0);
    }
}

// Each row runs against an empty table, so an accepted open must return 1000, and it is closed
// before the next row.
TEST_F(Lifecycle, InitChecksArgumentsInOrder) {
    for (const auto &c : init_cases()) {
        SCOPED_TRACE(c.what);
        InitArgs a;
        c.change(a);
        // The handle starts at 4242, so a refused row must overwrite it with 0.
        int32_t h = 4242;
        const int32_t rc = open_session(a, &h);
        EXPECT_EQ(rc, c.expected);
        if (rc == 0) {
            EXPECT_EQ(h, 1000);
            EXPECT_EQ(naro::session_count, 1);
            EXPECT_EQ(NAROResample_close(h), 0);
        } else {
            EXPECT_EQ(h, 0);
            EXPECT_EQ(naro::session_count, 0);
        }
        // A null out_handle is refused before everything else.
        EXPECT_EQ(open_session(a, nullptr), NARO_E_NULL_POINTER);
        // A refused null out_handle leaves the count at 0. A row that passed was already closed
        // above.
        EXPECT_EQ(naro::session_count, 0);
    }
}

// Fields init stores from its arguments; every reset keeps them.
void expect_configuration(const naro::session_info *s, const InitArgs &a) {
    // These fields are compared against the arguments, enum-like fields through
    // naro::interface_number. trigger_spacing is left out because init does not store it (see
    // DefaultsAfterInit).
    EXPECT_EQ(s->cfg.num_channels, a.num_channels);
    EXPECT_EQ(s->cfg.num_tach_channels, a.num_tach_channels);
    EXPECT_EQ(s->cfg.sample_rate, a.sample_rate);
    EXPECT_EQ(naro::interface_number(s->cfg.oversample_rate), a.oversample_rate);
    EXPECT_EQ(s->cfg.block_size, a.block_size);
    EXPECT_EQ(s->cfg.pulses_per_rev, a.pulses_per_rev);
    EXPECT_EQ(s->cfg.phase_ref_channel, a.phase_ref_channel);
    EXPECT_EQ(s->cfg.freq_ref_channel, a.freq_ref_channel);
    EXPECT_EQ(s->cfg.debug_flags, a.debug_flags);
    EXPECT_EQ(naro::interface_number(s->cfg.arm_source), a.arm_source);
    EXPECT_EQ(s->cfg.arm_count, a.arm_count);
    EXPECT_EQ(naro::interface_number(s->cfg.trigger_source), a.trigger_source);
    EXPECT_EQ(s->cfg.trigger_count, a.trigger_count);
}

// The values reset_session_info writes, and the allocations that must match them.
void expect_defaults(const naro::session_info *s) {
    // State 0 is idle. ResetDuringRunRestoresDefaults leans on this when it expects
    // NARO_STATE_IDLE after a reset.
    EXPECT_EQ(naro::interface_number(s->acq.state), 0);
    EXPECT_EQ(s->settings.arm_start, 0.0);
    EXPECT_EQ(s->settings.arm_delta, 1.0);
    EXPECT_EQ(s->settings.arm_stop, 10.0);
    EXPECT_EQ(naro::interface_number(s->settings.arm_mode), 0);
    EXPECT_EQ(s->acq.arm_time, 0.0);
    EXPECT_EQ(s->acq.arm_rpm, 0.0);
    // The spacing is derived from the sample rate, for example 1/500 Hz = 0.002 s, not taken from
    // init's argument.
    EXPECT_EQ(s->settings.trigger_spacing, 1.0 / s->cfg.sample_rate);
    EXPECT_EQ(s->settings.analog_trigger_level, 0.0);
    EXPECT_EQ(s->settings.analog_trigger_hysteresis, 0.01);
    EXPECT_EQ(naro::interface_number(s->settings.analog_trigger_slope), 0);
    EXPECT_EQ(s->settings.order_resolution, 1.0);
    EXPECT_EQ(s->settings.max_order, 0.0);
    // record_length equals pulses_per_rev, the edge-mode layout, so an order setup is undone by a
    // reset.
    EXPECT_EQ(s->settings.record_length, s->cfg.pulses_per_rev);
    EXPECT_EQ(s->clock.origin_seconds, 0.0);
    EXPECT_EQ(s->clock.origin_valid, 0);
    EXPECT_EQ(s->clock.origin_fraction, 0.0);
    EXPECT_EQ(s->clock.data_start_time, 0.0);
    EXPECT_EQ(s->acq.arm_counter, 0);
    EXPECT_EQ(s->acq.trigger_counter, 0);
    // last_trigger_time starts at -1.0, not 0.0.
    EXPECT_EQ(s->acq.last_trigger_time, -1.0);

    // The error log holds 20 entries and the trigger queue 100. These are the capacities the
    // fixed_ring tests exercise.
    EXPECT_EQ(s->errors.capacity(), 20);
    EXPECT_EQ(s->acq.triggers.capacity(), 100);
    EXPECT_EQ(s->errors.count(), 0);
    EXPECT_EQ(s->acq.triggers.count(), 0);
    // The pointer is compared, not the contents, so each session reads the one shared kernel
    // table.
    EXPECT_EQ(s->records.kernel_table, naro::resample_kernel_table);

    // Edge layout, empty, and a resampling buffer of record_length entries.
    ASSERT_EQ(s->data_fifo.channels.size(), static_cast<std::size_t>(s->cfg.num_channels));
    EXPECT_EQ(s->data_fifo.num_channels, s->cfg.num_channels);
    // One level with 65536 entries per channel, whatever block_size was given (256 or 1024 in
    // these tests). Order setup raised levels to 7.
    EXPECT_EQ(s->data_fifo.levels, 1);
    for (int32_t c = 0; c < s->cfg.num_channels; ++c) {
        EXPECT_EQ(s->data_fifo.channels[c].write_count, 0u) << c;
        EXPECT_EQ(s->data_fifo.channels[c].level0_size, 65536) << c;
    }
    // There is always at least one tach record: with no tach channel there is one, otherwise one
    // per tach channel.
    const int32_t records = s->cfg.num_tach_channels > 0 ? s->cfg.num_tach_channels : 1;
    ASSERT_EQ(s->tach.count, records);
    for (int32_t j = 0; j < records; ++j) {
        EXPECT_EQ(s->tach.records[j].edge_count, 0u) << j;
        // Order setup fills coef_a (asserted non-null below), so a reset must leave both
        // coefficient pointers null.
        EXPECT_EQ(s->tach.records[j].coef_a, nullptr) << j;
        EXPECT_EQ(s->tach.records[j].coef_b, nullptr) << j;
    }
    EXPECT_NE(s->records.resample_index, nullptr);
    EXPECT_NE(s->records.resample_frac, nullptr);
    // The resampling buffer is re-sized to record_length, so after a reset it matches the edge
    // layout again.
    EXPECT_EQ(s->records.resample_length, s->settings.record_length);
}

TEST_F(Lifecycle, DefaultsAfterInit) {
    InitArgs a;
    a.num_channels = 3;
    a.num_tach_channels = 2;
    a.sample_rate = 500.0;
    a.oversample_rate = 2;
    a.block_size = 256;
    a.pulses_per_rev = 7;
    a.phase_ref_channel = 1;
    // With two tachs, phase_ref 1 is the last valid value.
    a.freq_ref_channel = 9;  // not checked with tach channels, stored as given
    a.arm_source = 2;
    a.arm_count = 4;
    a.trigger_source = 1;
    a.trigger_count = 6;
    // This spacing must pass the argument check. The stored value is still one sample period.
    a.trigger_spacing = 5.0;
    a.debug_flags = NARO_DEBUG_DUMP_INDEX;  // no output from init or close
    int32_t h = 0;
    ASSERT_EQ(open_session(a, &h), 0);
    const naro::session_info *s = naro::find_session(h);
    ASSERT_NE(s, nullptr);
    expect_configuration(s, a);
    expect_defaults(s);
    // The thirteenth argument is only checked: the spacing becomes one sample period.
    EXPECT_EQ(s->settings.trigger_spacing, 0.002);
    // The phase reference of a two-channel tachometer counts whole revolutions.
    EXPECT_EQ(s->tach.records[1].angle_per_pulse, naro::kTwoPi);
    // pulses_per_rev 7 gives 2π/7 per pulse on tach record 0, against a whole revolution on record
    // 1.
    EXPECT_EQ(s->tach.records[0].angle_per_pulse, naro::kTwoPi / 7.0);
}

TEST_F(Lifecycle, ResetDuringRunRestoresDefaults) {
    InitArgs a;
    a.num_channels = 2;
    a.pulses_per_rev = 2;
    a.block_size = 1024;
    a.arm_count = 3;
    a.trigger_count = 2;
    narotest::Session session(a);
    ASSERT_EQ(session.init_result(), 0);
    const int32_t h = session.handle();
    naro::session_info *s = naro::find_session(h);
    ASSERT_NE(s, nullptr);

    // Leave every default: order mode, a sweep, a falling analog crossing.
    int32_t len = 0;
    ASSERT_EQ(NAROResample_order_setup(h, 0.5, 10.0, &len), 0);
    // Leaving every default: order resolution 0.5, maximum order 10, an arm sweep from 100 to 3000
    // in steps of 50 with mode 1, and an analog trigger at 0.5 with hysteresis 0.25 and slope 1.
    ASSERT_EQ(NAROResample_arm_setup(h, 100.0, 50.0, 3000.0, 1), 0);
    ASSERT_EQ(NAROResample_analog_trigger_setup(h, 0.5, 0.25, 1), 0);
    // These preconditions show the order setup really changed the layout: 7 FIFO levels, allocated
    // tach coefficients and a record length unlike pulses_per_rev. Without them, the defaults
    // checked after the reset would prove nothing.
    ASSERT_EQ(s->data_fifo.levels, 7);
    ASSERT_NE(s->tach.records[0].coef_a, nullptr);
    ASSERT_EQ(s->records.resample_length, len);
    ASSERT_NE(len, a.pulses_per_rev);

    // Edges and samples take the machine out of idle: a trigger is queued and
    // its record waits for samples that have not arrived yet.
    narotest::RunUp run;
    // Each analog channel c takes its samples from narotest::order_signal for the same run-up,
    // with 2.0 + c in its component list.
    const auto data = narotest::make_blocks(2, 1024, 1, 0, a.sample_rate, [&](int c, double t) {
        return narotest::order_signal(run, {{2.0 + c, 1.0}}, t);
    });
    // A single process call with a block and tach edges from run.edges leaves queued triggers,
    // logged errors, a valid clock origin and written FIFO data. The reset must clear every one of
    // them.
    const auto out = narotest::process(h, 1, data.data(), 100.25, {run.edges(2, 100.25, 100.75)}, 2, 2, len);
    ASSERT_NE(out.state, NARO_STATE_IDLE);
    ASSERT_GT(s->acq.triggers.count(), 0);
    ASSERT_GT(s->errors.count(), 0);
    ASSERT_EQ(s->clock.origin_valid, 1);
    ASSERT_GT(s->data_fifo.channels[0].write_count, 0u);
    ASSERT_GT(s->tach.records[0].edge_count, 0u);

    // The reset works in place: find_session still returns the same session_info, so earlier
    // pointers into it stay usable.
    ASSERT_EQ(NAROResample_reset(h), 0);
    EXPECT_EQ(naro::find_session(h), s);
    expect_configuration(s, a);
    expect_defaults(s);

    // The session runs again from idle after the reset.
    int32_t code = 1;
    char msg[64];
    ASSERT_EQ(NAROResample_get_error(h, &code, sizeof msg, msg), 0);
    EXPECT_EQ(code, 0);
    // With no samples and no edges, process reports NARO_E_NO_TACH_DATA and the state stays idle.
    // This is the starting point of a fresh session.
    const auto again = narotest::process(h, 0, nullptr, 0.0, {}, 1, 2, s->settings.record_length);
    EXPECT_EQ(again.rc, NARO_E_NO_TACH_DATA);
    EXPECT_EQ(again.state, NARO_STATE_IDLE);
}

TEST_F(Lifecycle, RevisionQuery) {
    // Starting at -1 shows the query writes all three outputs.
    int32_t major = -1, minor = -1, revision = -1;
    ASSERT_EQ(naro::session_count, 0);
    EXPECT_EQ(NAROResample_revision_query(&major, &minor, &revision), 0);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(revision, 3);
    EXPECT_EQ(NARO_RESAMPLE_VERSION_MAJOR, 1);
    EXPECT_EQ(NARO_RESAMPLE_VERSION_MINOR, 0);
    EXPECT_EQ(NARO_RESAMPLE_VERSION_REVISION, 3);

    // Any null pointer: -1011 and nothing written through the others.
    for (int mask = 0; mask < 7; ++mask) {
        // mask runs from 0 to 6. That covers every mix with at least one null pointer; 7, all
        // three given, is the success case above. For example, mask 5 passes the first and third
        // pointers and leaves the second null.
        int32_t v[3] = {-7, -7, -7};
        const int32_t rc = NAROResample_revision_query((mask & 1) ? &v[0] : nullptr, (mask & 2) ? &v[1] : nullptr,
                                                       (mask & 4) ? &v[2] : nullptr);
        EXPECT_EQ(rc, NARO_E_NULL_POINTER) << "mask " << mask;
        // No output is written unless all three pointers are present.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(v[k], -7) << "mask " << mask << " pointer " << k;
    }
}

// The trace lines of open, reset and close, on the standard error stream.
TEST_F(Lifecycle, TraceLinesOfOpenResetClose) {
    // The internal reset lines: init and reset both print them, in this order.
    const std::string internal_reset =
        "reset_session_info\nreset_data_fifo\nreset_tach_fifo\nclean_trigger_queue\nclean_error_queue\n";
    // Only init prints the allocation lines, after the reset lines, so init is a reset followed by
    // allocation.
    const std::string internal_alloc = "allocate_data_fifo\nallocate_tach_fifo\nupdate_resampling_buffer\n";
    const std::string internal_close =
        "deallocate_data_fifo\ndeallocate_tach_fifo\nclean_trigger_queue\nclean_error_queue\n";
    // Each row gives the stderr text expected from init, reset and close under one set of debug
    // flags.
    struct Row {
        uint32_t flags;
        std::string init, reset, close;
    };
    // 0x1 prints the exported call's name, 0x2 prints the internal steps, and 0x3 prints both with
    // the name first. 0x4 | 0x100 prints nothing from these three calls.
    const std::vector<Row> rows = {
        {0x0, "", "", ""},
        {0x4 | 0x100, "", "", ""},
        {0x1, "NAROResample_init\n", "NAROResample_reset\n", "NAROResample_close\n"},
        {0x2, internal_reset + internal_alloc, internal_reset, internal_close},
        {0x3, "NAROResample_init\n" + internal_reset + internal_alloc, "NAROResample_reset\n" + internal_reset,
         "NAROResample_close\n" + internal_close},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << r.flags);
        InitArgs a;
        a.debug_flags = r.flags;
        int32_t h = 0;
        // Stderr is captured separately around each call, so every line is charged to the call
        // that printed it.
        testing::internal::CaptureStderr();
        const int32_t rc = open_session(a, &h);
        const std::string init = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(init, r.init);

        testing::internal::CaptureStderr();
        EXPECT_EQ(NAROResample_reset(h), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.reset);

        testing::internal::CaptureStderr();
        EXPECT_EQ(NAROResample_close(h), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.close);
    }
}

// The trace line is written before any check, even the null out_handle check, and a failed check
// prints no internal lines.
TEST_F(Lifecycle, InitTraceLineComesBeforeEveryCheck) {
    struct Row {
        const char *what;
        uint32_t flags;
        bool null_handle;
        std::function<void(InitArgs &)> change;
        int32_t expected;
        const char *trace;
    };
    const std::vector<Row> rows = {
        {"null out_handle", 0x1, true, [](InitArgs &) {}, NARO_E_NULL_POINTER, "NAROResample_init\n"},
        {"bad oversample rate", 0x1, false, [](InitArgs &a) { a.oversample_rate = 5; }, NARO_E_OVERSAMPLE_RATE,
         "NAROResample_init\n"},
        {"bad trigger spacing", 0x3, false, [](InitArgs &a) { a.trigger_spacing = -1.0; },
         NARO_E_INVALID_PARAMETER, "NAROResample_init\n"},  // nothing allocated, no internal lines
        {"bad block size, internal bit only", 0x2, false, [](InitArgs &a) { a.block_size = 0; },
         NARO_E_INVALID_PARAMETER, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        InitArgs a;
        a.debug_flags = r.flags;
        r.change(a);
        // The handle starts at 99. Nothing here checks it; only the trace, the code and the count
        // matter.
        int32_t h = 99;
        testing::internal::CaptureStderr();
        // The null-handle row passes nullptr, which shows the 0x1 line is printed before the null
        // check.
        const int32_t rc = open_session(a, r.null_handle ? nullptr : &h);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.trace);
        EXPECT_EQ(rc, r.expected);
        // No row leaves a session open, so the fixture's TearDown has nothing to close.
        EXPECT_EQ(naro::session_count, 0);
    }
}

TEST_F(Lifecycle, ResetAfterOrderSetupRebuildsForEdgeMode) {
    // The defaults put the session back in edge mode with record_length =
    // pulses_per_rev; the FIFO and the resampling buffer follow, so that edge
    // records after the reset fill exactly the buffer they have (here the
    // order layout had left a buffer shorter than pulses_per_rev).
    InitArgs a;
    // 60 pulses per revolution make the edge-mode record longer than the 16 entries this order
    // setup leaves.
    a.pulses_per_rev = 60;
    narotest::Session session(a);
    ASSERT_EQ(session.init_result(), 0);
    int32_t len = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 4.0, 8.0, &len), 0);
    const naro::session_info *s = naro::find_session(session.handle());
    // 16 entries and 7 levels are the order layout. After the reset, expect_defaults needs 60
    // entries and 1 level.
    ASSERT_EQ(s->records.resample_length, 16);
    ASSERT_EQ(s->data_fifo.levels, 7);

    // The reset keeps the configuration and rebuilds the FIFO and the resampling buffer for edge
    // mode.
    ASSERT_EQ(NAROResample_reset(session.handle()), 0);
    expect_configuration(s, a);
    expect_defaults(s);
}

}  // namespace
