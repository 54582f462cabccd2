// The three setup calls: record lengths, argument checks before the state
// check, the rebuild of the data FIFO and the resampling buffer, the
// all-or-nothing order setup when memory runs out, the reset back to the
// edge-mode buffers, and the tach records' speed-coefficient arrays that
// follow the order settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

using naro::session_info;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

narotest::InitArgs args(std::int32_t block = 256, std::int32_t ppr = 1) {
    narotest::InitArgs a;
    a.num_channels = 2;
    a.sample_rate = 8192.0;
    a.block_size = block;
    a.pulses_per_rev = ppr;
    a.trigger_source = 1;  // a record at every edge
    return a;
}

// What an order setup changes, to show that a refused or failed one changed nothing.
struct Settings {
    double order_resolution, max_order;
    std::int32_t record_length, levels, level0_size, resample_length;
    std::int64_t *resample_index;
    double *resample_frac, *coef_a, *coef_b, *history0, *history1;
    std::uint64_t write_count;
    explicit Settings(const session_info *s)
        : order_resolution(s->settings.order_resolution),
          max_order(s->settings.max_order),
          record_length(s->settings.record_length),
          levels(s->data_fifo.levels),
          level0_size(s->data_fifo.channels[0].level0_size),
          resample_length(s->records.resample_length),
          resample_index(s->records.resample_index.get()),
          resample_frac(s->records.resample_frac.get()),
          coef_a(s->tach.records[0].coef_a.get()),
          coef_b(s->tach.records[0].coef_b.get()),
          history0(s->data_fifo.channels[1].stages[0].history),
          history1(s->data_fifo.channels[1].stages[1].history),
          write_count(s->data_fifo.channels[0].write_count) {}
    bool operator==(const Settings &o) const {
        return std::memcmp(&order_resolution, &o.order_resolution, sizeof(double)) == 0 &&
               std::memcmp(&max_order, &o.max_order, sizeof(double)) == 0 && record_length == o.record_length &&
               levels == o.levels && level0_size == o.level0_size && resample_length == o.resample_length &&
               resample_index == o.resample_index && resample_frac == o.resample_frac && coef_a == o.coef_a &&
               coef_b == o.coef_b && history0 == o.history0 && history1 == o.history1 &&
               write_count == o.write_count;
    }
};

// A run-up of two order components on both channels, fed in calls of four
// blocks with the edges of each call's span; every output is kept.
struct RunOutput {
    std::vector<double> values;  // record times, RPMs, point times and data of every record
    int records = 0;
    std::vector<std::int32_t> codes;
    double max_error = 0.0;  // largest distance of a record value from the signal at its point time,
                             // once the filters have settled
};

RunOutput run_up(std::int32_t handle, std::int32_t record_length, double seconds, double first_time = 0.0) {
    const narotest::RunUp run{8.0, 6.0};
    const std::int32_t block = 256, calls_blocks = 4;
    const double rate = 8192.0;
    const std::vector<narotest::OrderComponent> parts = {{1.0, 1.0}, {3.0, 0.5, 0.3}};
    RunOutput out;
    long first = static_cast<long>(first_time * rate);
    while (first < static_cast<long>((first_time + seconds) * rate)) {
        const std::vector<double> data = narotest::make_blocks(
            2, block, calls_blocks, first, rate, [&](int c, double t) { return (c + 1) * narotest::order_signal(run, parts, t); });
        const double t0 = first / rate, t1 = (first + block * calls_blocks) / rate;
        const auto o = narotest::process(handle, calls_blocks, data.data(), t0, {run.edges(1, t0, t1)}, 8, 2,
                                         record_length);
        out.codes.push_back(o.rc);
        for (int r = 0; r < o.records; ++r) {
            out.values.push_back(o.record_time(r));
            out.values.push_back(o.record_rpm[r]);
            for (int j = 0; j < record_length; ++j) out.values.push_back(o.point_time(r, record_length, j));
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < record_length; ++j) {
                    const double v = o.value(r, 2, record_length, c, j);
                    const double at = o.point_time(r, record_length, j);
                    const double truth = (c + 1) * narotest::order_signal(run, parts, at);
                    if (at > 0.3) out.max_error = std::max(out.max_error, std::fabs(v - truth));
                    out.values.push_back(v);
                }
        }
        out.records += o.records;
        first += block * calls_blocks;
    }
    return out;
}

void expect_same_output(const RunOutput &got, const RunOutput &want, const std::string &what) {
    EXPECT_GT(want.records, 0) << what;
    EXPECT_LT(want.max_error, 0.01) << what;
    EXPECT_EQ(got.records, want.records) << what;
    EXPECT_EQ(got.codes, want.codes) << what;
    ASSERT_EQ(got.values.size(), want.values.size()) << what;
    EXPECT_EQ(std::memcmp(got.values.data(), want.values.data(), got.values.size() * sizeof(double)), 0) << what;
}

// Debug bits switched on after init (so that init's own lines stay out of
// the capture), in the session and in the data FIFO, which keeps its copy.
void set_debug_flags(session_info *s, std::uint32_t flags) {
    s->cfg.debug_flags = flags;
    s->data_fifo.debug_flags = flags;
}

TEST(OrderSetup, RecordLengths) {
    struct Case {
        std::int32_t block, ppr;
        double resolution, max_order;
        std::int32_t record_length;
    };
    const Case table[] = {
        {256, 1, 1.0, 10.0, 64},     // x = 51.2
        {256, 1, 0.25, 10.0, 256},   // x = 204.8
        {256, 1, 1.0, 25.0, 128},    // x is exactly 128
        {256, 1, 0.5, 0.5, 8},       // resolution equal to the highest order: x = 5.12
        {32768, 1, 1.0, 10.0, 64},   // the largest block that fits level 0
        {256, 60, 0.5, 0.0, 120},    // edge mode
        {256, 60, 7.0, 0.0, 9},      // 8.57 + 0.5, truncated
        {256, 1, 2.0, 0.0, 1},       // 0.5 + 0.5: one edge per record
        {1000, 60, 0.5, 0.0, 120},   // any block size in edge mode
    };
    for (const Case &c : table) {
        narotest::Session session(args(c.block, c.ppr));
        ASSERT_EQ(session.init_result(), 0);
        const session_info *s = naro::find_session(session.handle());
        std::int32_t length = -1;
        ASSERT_EQ(NAROResample_order_setup(session.handle(), c.resolution, c.max_order, &length), 0)
            << c.resolution << " / " << c.max_order;
        EXPECT_EQ(length, c.record_length) << c.resolution << " / " << c.max_order;
        EXPECT_EQ(s->settings.record_length, c.record_length);
        EXPECT_EQ(s->settings.order_resolution, c.resolution);
        EXPECT_EQ(s->settings.max_order, c.max_order);
        EXPECT_EQ(s->records.resample_length, c.record_length);
        EXPECT_EQ(s->records.kernel_table, naro::resample_kernel_table) << "the records read the shared table";
        EXPECT_EQ(s->data_fifo.levels, c.max_order == 0.0 ? 1 : 7);
        EXPECT_EQ(s->data_fifo.channels[1].level0_size, c.max_order == 0.0 ? 65536 : 32768);
        EXPECT_EQ(s->tach.records[0].coef_a != nullptr, c.max_order != 0.0);
        // A null out_record_length is allowed.
        EXPECT_EQ(NAROResample_order_setup(session.handle(), c.resolution, c.max_order, nullptr), 0);
        EXPECT_EQ(s->settings.record_length, c.record_length);
    }
}

// Every refusal is -1016 before the state is looked at, and stores nothing.
TEST(OrderSetup, RefusedSettings) {
    struct Case {
        const char *name;
        std::int32_t block, ppr;
        double resolution, max_order;
    };
    const Case table[] = {
        {"resolution 0", 256, 1, 0.0, 10.0},
        {"negative resolution", 256, 1, -1.0, 10.0},
        {"negative infinite resolution", 256, 1, -kInf, 0.0},
        {"negative highest order", 256, 1, 1.0, -1.0},
        {"resolution above the highest order", 256, 1, 2.0, 1.0},
        {"resolution 1 with highest order 0.1", 256, 1, 1.0, 0.1},
        {"resolution NaN", 256, 1, kNaN, 10.0},
        {"resolution NaN, edge mode", 256, 1, kNaN, 0.0},
        {"highest order NaN", 256, 1, 1.0, kNaN},
        {"edge mode below one edge", 256, 1, 3.0, 0.0},
        {"edge mode, infinite resolution", 256, 60, kInf, 0.0},
        {"edge mode above int32", 256, 100000, 1e-5, 0.0},
        {"x above 2^30", 256, 1, 1e-9, 1.0},
        {"infinite highest order", 256, 1, 1.0, kInf},
        {"both infinite", 256, 1, kInf, kInf},
        {"block not a multiple of 64", 1000, 1, 1.0, 10.0},
        {"block below 64", 32, 1, 1.0, 10.0},
        {"block above 32768", 65536, 1, 1.0, 10.0},
    };
    for (const Case &c : table) {
        narotest::Session session(args(c.block, c.ppr));
        ASSERT_EQ(session.init_result(), 0) << c.name;
        session_info *s = naro::find_session(session.handle());
        const Settings before(s);
        for (std::int32_t state : {NARO_STATE_IDLE, NARO_STATE_WF_TRIGGER, NARO_STATE_PROCESS}) {
            s->acq.state = static_cast<naro::machine_state>(state);
            std::int32_t length = -7;
            EXPECT_EQ(NAROResample_order_setup(session.handle(), c.resolution, c.max_order, &length),
                      NARO_E_INVALID_PARAMETER)
                << c.name << " in state " << state;
            EXPECT_EQ(length, -7) << c.name;
            EXPECT_TRUE(Settings(s) == before) << c.name;
        }
        s->acq.state = naro::machine_state::idle;
    }
}

// A run in progress: valid settings give -1009 and change nothing, bad ones -1016.
TEST(SetupCalls, OnlyWhileIdle) {
    narotest::Session session(args());
    ASSERT_EQ(session.init_result(), 0);
    session_info *s = naro::find_session(session.handle());
    const std::int32_t h = session.handle();
    run_up(h, 1, 0.75);
    ASSERT_NE(naro::interface_number(s->acq.state), NARO_STATE_IDLE);
    const Settings before(s);
    std::int32_t length = -7;
    EXPECT_EQ(NAROResample_order_setup(h, 1.0, 10.0, &length), NARO_E_INVALID_STATE);
    EXPECT_EQ(length, -7);
    EXPECT_TRUE(Settings(s) == before);
    EXPECT_EQ(NAROResample_order_setup(h, 2.0, 1.0, &length), NARO_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROResample_arm_setup(h, 100.0, 50.0, 1000.0, 1), NARO_E_INVALID_STATE);
    EXPECT_EQ(NAROResample_arm_setup(h, 0.0, 1.0, 10.0, 3), NARO_E_INVALID_PARAMETER);
    EXPECT_EQ(NAROResample_analog_trigger_setup(h, 1.0, 0.1, 1), NARO_E_INVALID_STATE);
    EXPECT_EQ(NAROResample_analog_trigger_setup(h, 1.0, 0.1, 2), NARO_E_INVALID_PARAMETER);
    EXPECT_EQ(s->settings.arm_start, 0.0);
    EXPECT_EQ(s->settings.arm_delta, 1.0);
    EXPECT_EQ(s->settings.arm_stop, 10.0);
    EXPECT_EQ(naro::interface_number(s->settings.arm_mode), 0);
    EXPECT_EQ(s->settings.analog_trigger_level, 0.0);
    EXPECT_EQ(s->settings.analog_trigger_hysteresis, 0.01);
    EXPECT_EQ(naro::interface_number(s->settings.analog_trigger_slope), 0);
    // After an abort the calls are accepted again.
    EXPECT_EQ(NAROResample_abort(h), 0);
    EXPECT_EQ(NAROResample_arm_setup(h, 100.0, 50.0, 1000.0, 1), 0);
    EXPECT_EQ(NAROResample_order_setup(h, 1.0, 10.0, &length), 0);
    EXPECT_EQ(length, 64);
}

TEST(SetupCalls, BadHandle) {
    std::int32_t length = -7;
    for (std::int32_t h : {0, 999, 1020, -1}) {
        EXPECT_EQ(NAROResample_order_setup(h, 1.0, 10.0, &length), NARO_E_INVALID_HANDLE);
        EXPECT_EQ(NAROResample_arm_setup(h, 0.0, 1.0, 10.0, 0), NARO_E_INVALID_HANDLE);
        EXPECT_EQ(NAROResample_analog_trigger_setup(h, 0.0, 0.01, 0), NARO_E_INVALID_HANDLE);
    }
    std::int32_t closed = 0;
    {
        narotest::Session session(args());
        closed = session.handle();
    }
    EXPECT_EQ(NAROResample_order_setup(closed, 1.0, 10.0, &length), NARO_E_INVALID_HANDLE);
    EXPECT_EQ(length, -7);
}

TEST(ArmSetup, ChecksAndStores) {
    struct Case {
        double start, delta, stop;
        std::int32_t mode, rc;
    };
    const Case table[] = {
        {100.0, 50.0, 3000.0, 0, 0},
        {0.0, 0.5, 0.5, 2, 0},
        {10.0, 1.0, 10.0, 0, NARO_E_INVALID_PARAMETER},  // start equal to stop
        {20.0, 1.0, 10.0, 1, NARO_E_INVALID_PARAMETER},
        {0.0, 0.0, 10.0, 0, NARO_E_INVALID_PARAMETER},   // delta 0
        {0.0, -1.0, 10.0, 0, NARO_E_INVALID_PARAMETER},
        {-1.0, 1.0, 10.0, 0, NARO_E_INVALID_PARAMETER},
        {0.0, 1.0, -1.0, 0, NARO_E_INVALID_PARAMETER},
        {0.0, 1.0, 10.0, 3, NARO_E_INVALID_PARAMETER},
        {0.0, 1.0, 10.0, -1, NARO_E_INVALID_PARAMETER},
    };
    for (const Case &c : table) {
        narotest::Session session(args());
        ASSERT_EQ(session.init_result(), 0);
        const session_info *s = naro::find_session(session.handle());
        EXPECT_EQ(NAROResample_arm_setup(session.handle(), c.start, c.delta, c.stop, c.mode), c.rc)
            << c.start << " " << c.delta << " " << c.stop << " " << c.mode;
        const bool stored = c.rc == 0;
        EXPECT_EQ(s->settings.arm_start, stored ? c.start : 0.0);
        EXPECT_EQ(s->settings.arm_delta, stored ? c.delta : 1.0);
        EXPECT_EQ(s->settings.arm_stop, stored ? c.stop : 10.0);
        EXPECT_EQ(naro::interface_number(s->settings.arm_mode), stored ? c.mode : 0);
    }
}

TEST(AnalogTriggerSetup, ChecksAndStores) {
    struct Case {
        double level, hysteresis;
        std::int32_t slope, rc;
    };
    const Case table[] = {
        {-123.5, 0.0, 1, 0},  // any level, hysteresis exactly 0
        {1e9, 2.5, 0, 0},
        {0.0, -0.001, 0, NARO_E_INVALID_PARAMETER},
        {0.0, 0.01, 2, NARO_E_INVALID_PARAMETER},
        {0.0, 0.01, -1, NARO_E_INVALID_PARAMETER},
    };
    for (const Case &c : table) {
        narotest::Session session(args());
        ASSERT_EQ(session.init_result(), 0);
        const session_info *s = naro::find_session(session.handle());
        EXPECT_EQ(NAROResample_analog_trigger_setup(session.handle(), c.level, c.hysteresis, c.slope), c.rc);
        const bool stored = c.rc == 0;
        EXPECT_EQ(s->settings.analog_trigger_level, stored ? c.level : 0.0);
        EXPECT_EQ(s->settings.analog_trigger_hysteresis, stored ? c.hysteresis : 0.01);
        EXPECT_EQ(naro::interface_number(s->settings.analog_trigger_slope), stored ? c.slope : 0);
    }
}

// Every successful order setup rebuilds and empties the data FIFO, also with
// unchanged values; the edges and the time origin stay.
TEST(OrderSetup, RebuildEmptiesTheDataFifoOnly) {
    narotest::Session session(args());
    ASSERT_EQ(session.init_result(), 0);
    session_info *s = naro::find_session(session.handle());
    const std::int32_t h = session.handle();
    std::vector<double> data(2 * 256, 0.25);
    set_debug_flags(s, NARO_DEBUG_TRACE_INTERNAL);
    testing::internal::CaptureStderr();
    ASSERT_EQ(NAROResample_order_setup(h, 1.0, 10.0, nullptr), 0);
    narotest::process(h, 1, data.data(), 5.0, {{5.01, 5.02}}, 0, 2, 64);
    ASSERT_EQ(s->data_fifo.channels[0].write_count, 256u);
    ASSERT_EQ(NAROResample_order_setup(h, 1.0, 10.0, nullptr), 0);
    const std::string trace = testing::internal::GetCapturedStderr();
    set_debug_flags(s, 0);
    EXPECT_EQ(s->data_fifo.channels[0].write_count, 0u);
    EXPECT_EQ(s->data_fifo.channels[1].write_count, 0u);
    EXPECT_EQ(s->tach.records[0].edge_count, 2u);
    EXPECT_EQ(s->clock.origin_seconds, 5.0);
    EXPECT_EQ(s->clock.origin_valid, 1);
    std::size_t rebuilds = 0;
    for (std::size_t at = trace.find("update_data_fifo\n"); at != std::string::npos;
         at = trace.find("update_data_fifo\n", at + 1))
        ++rebuilds;
    EXPECT_EQ(rebuilds, 2u);
}

// An order setup that runs out of memory (at any allocation, alone or with
// every later one) keeps everything as it was: the
// settings, the data FIFO (layout, histories, contents), the resampling buffer
// and the coefficient arrays; the session then works exactly like one that
// never tried. The new record length is still reported.
TEST(OrderSetup, AllOrNothingWhenMemoryRunsOut) {
    struct Case {
        double from_resolution, from_max_order, to_resolution, to_max_order;
        std::int32_t from_length, to_length;
    };
    const Case table[] = {
        {1.0, 10.0, 0.5, 20.0, 64, 256},  // order mode to order mode
        {1.0, 10.0, 1.0, 0.0, 64, 1},     // order mode to edge mode
        {1.0, 0.0, 1.0, 10.0, 1, 64},     // edge mode to order mode
    };
    naro::alloc_failure_hook &hook = naro::alloc_hook();
    for (const Case &c : table) {
        // The reference: the same settings, never disturbed.
        narotest::Session reference(args());
        ASSERT_EQ(NAROResample_order_setup(reference.handle(), c.from_resolution, c.from_max_order, nullptr), 0);
        std::vector<double> idle_data(2 * 256);
        for (std::size_t i = 0; i < idle_data.size(); ++i) idle_data[i] = std::sin(0.01 * i);
        narotest::process(reference.handle(), 1, idle_data.data(), 0.0, {}, 0, 2, 1);
        const RunOutput want = run_up(reference.handle(), c.from_length, 2.0, 256 / 8192.0);

        int failures = 0;
        // Allocation n fails alone, then together with every later one.
        for (bool all_after : {false, true}) {
            for (std::int64_t n = 1;; ++n) {
                narotest::Session session(args());
                ASSERT_EQ(session.init_result(), 0);
                const std::int32_t h = session.handle();
                ASSERT_EQ(NAROResample_order_setup(h, c.from_resolution, c.from_max_order, nullptr), 0);
                narotest::process(h, 1, idle_data.data(), 0.0, {}, 0, 2, 1);  // data buffered in idle
                session_info *s = naro::find_session(h);
                const Settings before(s);
                hook.count = 0;
                hook.fail_at = n;
                hook.fail_all_after = all_after;
                std::int32_t length = -7;
                const std::int32_t rc = NAROResample_order_setup(h, c.to_resolution, c.to_max_order, &length);
                hook.fail_at = 0;
                hook.fail_all_after = false;
                hook.count = 0;
                EXPECT_EQ(length, c.to_length) << "allocation " << n;
                if (rc == 0) {
                    EXPECT_EQ(s->settings.record_length, c.to_length);
                    break;
                }
                ++failures;
                ASSERT_EQ(rc, NARO_E_NO_MEMORY) << "allocation " << n;
                EXPECT_TRUE(Settings(s) == before) << "allocation " << n << (all_after ? " and later" : "");
                EXPECT_EQ(s->tach.records[0].coef_a != nullptr, c.from_max_order != 0.0);
                expect_same_output(run_up(h, c.from_length, 2.0, 256 / 8192.0), want,
                                   "after failing allocation " + std::to_string(n));
                ASSERT_LT(n, 100) << "the order setup never succeeds";
            }
        }
        EXPECT_GE(failures, 3);
    }
}

// A reset after an order setup brings the data FIFO and the resampling buffer
// back to the edge-mode defaults, so that the session then works like a new one.
TEST(ResetBuffers, RebuildsBuffersForTheDefaults) {
    struct Case {
        std::int32_t ppr;
        double resolution, max_order;
    };
    const Case table[] = {
        {1, 1.0, 10.0},  // order layout and coefficient arrays
        {4, 0.5, 0.0},   // edge mode with another record length
    };
    for (const Case &c : table) {
        narotest::Session fresh(args(256, c.ppr));
        const RunOutput want = run_up(fresh.handle(), c.ppr, 2.0);

        narotest::Session session(args(256, c.ppr));
        const std::int32_t h = session.handle();
        session_info *s = naro::find_session(h);
        set_debug_flags(s, NARO_DEBUG_TRACE_INTERNAL);
        testing::internal::CaptureStderr();
        ASSERT_EQ(NAROResample_order_setup(h, c.resolution, c.max_order, nullptr), 0);
        ASSERT_EQ(NAROResample_reset(h), 0);
        const std::string trace = testing::internal::GetCapturedStderr();
        set_debug_flags(s, 0);
        EXPECT_NE(trace.find("reset_session_info\nreset_data_fifo\n"), std::string::npos);
        EXPECT_NE(trace.rfind("update_data_fifo\n"), trace.find("update_data_fifo\n"));  // setup and reset
        EXPECT_EQ(s->settings.record_length, c.ppr);
        EXPECT_EQ(s->settings.max_order, 0.0);
        EXPECT_EQ(s->settings.order_resolution, 1.0);
        EXPECT_EQ(s->records.resample_length, c.ppr);
        EXPECT_EQ(s->data_fifo.levels, 1);
        EXPECT_EQ(s->data_fifo.channels[0].level0_size, 65536);
        EXPECT_EQ(s->tach.records[0].coef_a, nullptr);
        EXPECT_EQ(s->tach.records[0].coef_b, nullptr);
        expect_same_output(run_up(h, c.ppr, 2.0), want, "after reset");
    }
}

// When the buffers already match the defaults, a reset only empties them: no
// rebuild, the same buffers, and the filter history kept.
TEST(ResetBuffers, TouchesMatchingBuffersNoMore) {
    narotest::Session session(args());
    const std::int32_t h = session.handle();
    session_info *s = naro::find_session(h);
    std::vector<double> data(2 * 256, 0.5);
    set_debug_flags(s, NARO_DEBUG_TRACE_INTERNAL);
    testing::internal::CaptureStderr();
    narotest::process(h, 1, data.data(), 0.0, {}, 0, 2, 1);
    const Settings before(s);
    const double history = s->data_fifo.channels[1].stages[0].history[62];
    ASSERT_EQ(NAROResample_reset(h), 0);
    const std::string trace = testing::internal::GetCapturedStderr();
    set_debug_flags(s, 0);
    EXPECT_NE(trace.find("reset_data_fifo"), std::string::npos);
    EXPECT_EQ(trace.find("update_data_fifo"), std::string::npos);
    EXPECT_EQ(trace.find("update_resampling_buffer"), std::string::npos);
    Settings after(s);
    EXPECT_EQ(after.write_count, 0u);
    after.write_count = before.write_count;
    EXPECT_TRUE(after == before);
    // Emptying the FIFO clears the filter histories too.
    EXPECT_EQ(history, 0.5);
    EXPECT_EQ(s->data_fifo.channels[1].stages[0].history[62], 0.0);
}

// Should memory run out while a reset rebuilds the buffers, the reset says so
// (-1010, not success), the session keeps its old buffers, makes no record
// from them, and a later reset brings it back.
TEST(ResetBuffers, RebuildOutOfMemory) {
    narotest::Session fresh(args());
    const RunOutput want = run_up(fresh.handle(), 1, 2.0);

    narotest::Session session(args());
    const std::int32_t h = session.handle();
    session_info *s = naro::find_session(h);
    ASSERT_EQ(NAROResample_order_setup(h, 1.0, 10.0, nullptr), 0);
    naro::alloc_failure_hook &hook = naro::alloc_hook();
    hook.count = 0;
    hook.fail_at = 1;
    const std::int32_t rc = NAROResample_reset(h);
    hook.fail_at = 0;
    hook.count = 0;
    EXPECT_EQ(rc, NARO_E_NO_MEMORY);
    EXPECT_EQ(s->settings.record_length, 1);
    EXPECT_EQ(s->data_fifo.levels, 7);
    const RunOutput broken = run_up(h, 1, 2.0);
    EXPECT_EQ(broken.records, 0);
    EXPECT_NE(std::find(broken.codes.begin(), broken.codes.end(), NARO_E_INTERNAL), broken.codes.end());
    ASSERT_EQ(NAROResample_abort(h), 0);
    ASSERT_EQ(NAROResample_reset(h), 0);
    EXPECT_EQ(s->data_fifo.levels, 1);
    expect_same_output(run_up(h, 1, 2.0), want, "after a later reset");
}

// Hands one channel's split times of a session's tach bank to
// send_tach_to_fifo, as the process call does (other channels get 0 edges).
void send(session_info *s, int channel, const std::vector<double> &seconds, const std::vector<double> &fractions) {
    std::int32_t counts[2] = {0, 0};
    const double *sec[2] = {nullptr, nullptr};
    const double *frac[2] = {nullptr, nullptr};
    counts[channel] = static_cast<std::int32_t>(seconds.size());
    sec[channel] = seconds.data();
    frac[channel] = fractions.data();
    naro::send_tach_to_fifo(s->tach, counts, sec, frac, s->clock.origin_seconds, s->clock.origin_fraction);
}

// An order setup creates zeroed coefficient arrays on every record (also over
// the coefficients of an earlier order setup); edge mode drops them.
TEST(TachFifo, CoefficientArraysFollowTheOrderSettings) {
    narotest::InitArgs a;
    a.num_tach_channels = 2;
    a.phase_ref_channel = 0;
    a.pulses_per_rev = 4;
    narotest::Session session(a);
    ASSERT_EQ(session.init_result(), 0);
    session_info *s = naro::find_session(session.handle());
    EXPECT_EQ(s->records.resample_length, 4);
    auto all_zero = [](const double *a) {
        for (std::uint32_t i = 0; i < naro::kTachCapacity; ++i)
            if (a[i] != 0.0 || std::signbit(a[i])) return false;
        return true;
    };
    std::int32_t length = 0;
    // Edges stored in edge mode stay; the arrays made afterwards start at zero.
    std::vector<double> seconds = {1, 2, 3, 4, 5}, fractions(5, 0.0);
    send(s, 1, seconds, fractions);
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 10.0, &length), 0);
    EXPECT_EQ(s->records.resample_length, 64);
    for (int j = 0; j < 2; ++j) {
        ASSERT_NE(s->tach.records[j].coef_a, nullptr) << "record " << j;
        ASSERT_NE(s->tach.records[j].coef_b, nullptr) << "record " << j;
        EXPECT_TRUE(all_zero(s->tach.records[j].coef_a.get())) << "record " << j;
        EXPECT_TRUE(all_zero(s->tach.records[j].coef_b.get())) << "record " << j;
    }
    EXPECT_EQ(s->tach.records[1].edge_count, 5u);
    // The next edges fill the model from slot start - 2 on; older slots stay zero.
    send(s, 1, {6.5, 8.5}, {0.0, 0.0});
    const naro::tach_fifo_channel &r = s->tach.records[1];
    EXPECT_EQ(r.coef_b[2], 0.0);
    EXPECT_NE(r.coef_b[3], 0.0);
    EXPECT_NE(r.coef_a[4], 0.0);
    EXPECT_EQ(r.coef_b[6], r.coef_b[4]);
    EXPECT_EQ(s->tach.records[0].coef_b[0], 0.0);  // the other record had no edges
    // A second order setup gives fresh zeroed arrays.
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 0.5, 10.0, &length), 0);
    EXPECT_EQ(s->records.resample_length, 128);
    EXPECT_TRUE(all_zero(s->tach.records[1].coef_a.get()));
    EXPECT_TRUE(all_zero(s->tach.records[1].coef_b.get()));
    // Edge mode: no arrays; edges are stored without any model update.
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 0.5, 0.0, &length), 0);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(s->records.resample_length, 8);
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(s->tach.records[j].coef_a, nullptr);
        EXPECT_EQ(s->tach.records[j].coef_b, nullptr);
    }
    send(s, 1, {9.0}, {0.0});
    EXPECT_EQ(s->tach.records[1].edge_count, 8u);
}

}  // namespace
