// The process call: its argument checks and their order, the time origin and
// the continuity check, the moves of the origin by early edges, a data gap,
// the report, and the abort call.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "session_access.h"
#include "support/acq_helpers.h"
#include "support/naro_test.h"
#include "support/run_stream.h"

using acqtest::Call;
using acqtest::info;
using acqtest::Report;
using acqtest::Split;
using narotest::drain_errors;
using narotest::InitArgs;
using narotest::Session;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds init arguments for a 1000 Hz session with 1000-sample blocks, so each block spans exactly
// 1 s and block counts turn straight into seconds: 2 blocks starting at 100.25 s put the next
// expected sample at 102.25 s. One tach channel and a phase reference of -1 are the defaults;
// tests needing two channels pass (2, 0).
InitArgs kilohertz(int32_t tach_channels = 1, int32_t phase_ref = -1) {
    InitArgs a;
    a.sample_rate = 1000.0;
    a.block_size = 1000;
    a.num_tach_channels = tach_channels;
    a.phase_ref_channel = phase_ref;
    return a;
}

// Counts the samples written to channel 0 of the data FIFO since it last started, so a restart
// after a gap brings it back to the new block's size, e.g. 1000 rather than 3000.
uint64_t written(const naro::session_info *s) { return s->data_fifo.channels[0].write_count; }

// ---------------------------------------------------------------------------
// Argument checks, in the order the call makes them.

enum class EdgeArrays { none, valid, null_seconds, null_fractions, null_channel_seconds, null_channel_fractions,
                        // Which edge arguments a row passes: none passes null counts, seconds and
                        // fractions together, while null_channel_with_count_0 nulls channel 1's
                        // arrays and also sets its count to 0.
                        null_channel_with_count_0 };

// One row of the argument-check table: the arguments to pass, the code expected back, and whether
// the call must be refused before any part of the session changes.
struct CheckCase {
    const char *name;
    bool bad_handle;
    int32_t capacity;
    bool null_out_data;
    EdgeArrays edges;
    int32_t num_blocks;
    bool data_given;
    double data_seconds;
    double data_fraction;
    int32_t expected;
    bool rejected;  // returned before anything changed
};
// Lets gtest print the row's name in failure messages instead of the struct's raw bytes.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

// Most rejected rows pair two bad arguments, so the code returned shows which check runs first:
// the handle, then out_data when capacity is above 0, then the edge arrays, then a finite data
// time. E.g. "null out_data before bad time" passes a null out_data with capacity 1 and a NaN
// time, and expects NARO_E_NULL_POINTER. The accepted rows end in the idle step's
// NARO_E_NO_TACH_DATA.
const CheckCase kChecks[] = {
    {"bad handle first", true, 10, true, EdgeArrays::null_seconds, 1, true, kNaN, 0.0, NARO_E_INVALID_HANDLE, true},
    {"null out_data with capacity", false, 10, true, EdgeArrays::valid, 1, true, 5.0, 0.0, NARO_E_NULL_POINTER, true},
    {"null out_data before null edge arrays", false, 10, true, EdgeArrays::null_fractions, 1, true, 5.0, 0.0,
     NARO_E_NULL_POINTER, true},
    {"null out_data before bad time", false, 1, true, EdgeArrays::valid, 1, true, kNaN, 0.0, NARO_E_NULL_POINTER,
     true},
    {"null edge_seconds", false, 0, true, EdgeArrays::null_seconds, 1, true, 5.0, 0.0, NARO_E_NULL_POINTER, true},
    {"null edge_fractions", false, 0, true, EdgeArrays::null_fractions, 1, true, 5.0, 0.0, NARO_E_NULL_POINTER, true},
    {"null seconds of a channel with edges", false, 0, true, EdgeArrays::null_channel_seconds, 1, true, 5.0, 0.0,
     NARO_E_NULL_POINTER, true},
    {"null fractions of a channel with edges", false, 0, true, EdgeArrays::null_channel_fractions, 1, true, 5.0, 0.0,
     NARO_E_NULL_POINTER, true},
    {"null edge arrays before bad time", false, 0, true, EdgeArrays::null_channel_seconds, 1, true, kInf, 0.0,
     NARO_E_NULL_POINTER, true},
    {"NaN data seconds", false, 0, true, EdgeArrays::valid, 1, true, kNaN, 0.0, NARO_E_INVALID_PARAMETER, true},
    {"infinite data fraction", false, 0, true, EdgeArrays::valid, 1, true, 5.0, -kInf, NARO_E_INVALID_PARAMETER,
     true},
    // Accepted: the call runs and the idle step posts -1000 (fewer than 3 edges).
    {"null out_data with capacity 0", false, 0, true, EdgeArrays::valid, 1, true, 5.0, 0.0, NARO_E_NO_TACH_DATA,
     false},
    {"null arrays of a channel without edges", false, 0, true, EdgeArrays::null_channel_with_count_0, 1, true, 5.0,
     0.0, NARO_E_NO_TACH_DATA, false},
    {"NaN time without blocks", false, 0, true, EdgeArrays::valid, 0, true, kNaN, kNaN, NARO_E_NO_TACH_DATA, false},
    {"NaN time with null data", false, 0, true, EdgeArrays::none, 1, false, kNaN, kInf, NARO_E_NO_TACH_DATA, false},
};

class ProcessChecks : public testing::TestWithParam<CheckCase> {};

// Each row runs against a session that already holds the code queued by an earlier empty call, so
// a refused call can be seen to leave that code fetchable.
TEST_P(ProcessChecks, RejectBeforeAnythingChangesInOrder) {
    const CheckCase &c = GetParam();
    InitArgs a = kilohertz(2, 0);  // tach record 1 is the speed reference
    // Tracing both the public calls and the internals makes any progress past the checks visible:
    // a refused call must leave no trace line at all.
    a.debug_flags = NARO_DEBUG_TRACE_CALLS | NARO_DEBUG_TRACE_INTERNAL;
    Session session(a);
    naro::session_info *s = info(session.handle());
    // A previous call leaves -1000 queued.
    acqtest::traced([&] { ASSERT_EQ(Call{}.run(session.handle()).rc, NARO_E_NO_TACH_DATA); });

    // out holds 16 doubles, more than the largest capacity (10) any row passes.
    std::vector<double> samples(1000, 0.5), out(16, 0.0);
    // Channel 0 gets one edge and channel 1 two, so both channels count as having edges unless a
    // row sets a count to 0; the per-channel null rows thus null an array whose count says it must
    // be read.
    int32_t counts[2] = {1, 2};
    double s0[] = {5.0}, f0[] = {0.5}, s1[] = {5.0, 5.0}, f1[] = {0.25, 0.75};
    const double *secs[2] = {s0, s1}, *fracs[2] = {f0, f1};
    const double *const *sp = secs, *const *fp = fracs;
    switch (c.edges) {
        case EdgeArrays::none: break;
        case EdgeArrays::valid: break;
        case EdgeArrays::null_seconds: sp = nullptr; break;
        case EdgeArrays::null_fractions: fp = nullptr; break;
        // Only channel 1's seconds array is nulled while its count stays 2; the fractions row
        // nulls channel 0's array instead, so both channels are covered.
        case EdgeArrays::null_channel_seconds: secs[1] = nullptr; break;
        case EdgeArrays::null_channel_fractions: fracs[0] = nullptr; break;
        // A channel with count 0 may pass null arrays; this row is accepted, showing the arrays
        // are required only where there are edges.
        case EdgeArrays::null_channel_with_count_0:
            counts[1] = 0;
            secs[1] = fracs[1] = nullptr;
            break;
    }
    const bool with_edges = c.edges != EdgeArrays::none;
    // -7 is never a state the call reports, so the refused branch can tell the output was not
    // written.
    int32_t state = -7;
    int32_t rc = 0;
    const auto lines = acqtest::traced([&] {
        // Handle 999 stands for a handle that names no session. Null is passed for every optional
        // output except out_data and the state, which come from the row and the local above.
        rc = NAROResample_process(c.bad_handle ? 999 : session.handle(), c.num_blocks,
                                  c.data_given ? samples.data() : nullptr, c.data_seconds, c.data_fraction,
                                  with_edges ? counts : nullptr, with_edges ? sp : nullptr, with_edges ? fp : nullptr,
                                  4, c.capacity, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  c.null_out_data ? nullptr : out.data(), nullptr, nullptr, nullptr, &state);
    });
    EXPECT_EQ(rc, c.expected);
    // A refused call must leave no samples, no edges, no origin and no state output, and the code
    // queued before it must still be there.
    if (c.rejected) {
        EXPECT_TRUE(lines.empty()) << "no trace line for a rejected call, got " << lines.front();
        EXPECT_EQ(state, -7);
        EXPECT_EQ(written(s), 0u);
        EXPECT_EQ(s->tach.records[0].edge_count + s->tach.records[1].edge_count, 0u);
        EXPECT_EQ(s->clock.origin_valid, 0);
        EXPECT_EQ(drain_errors(session.handle()), std::vector<int32_t>{NARO_E_NO_TACH_DATA})
            << "the previous call's codes stay fetchable";
    } else {
        // An accepted call traces itself first, and it reports state 0, idle.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "NAROResample_process");
        EXPECT_EQ(state, 0);
        // Samples whose time is ignored are not stored and do not set the origin.
        if (c.num_blocks <= 0 || !c.data_given) {
            EXPECT_EQ(written(s), 0u);
        }
        // Even a NaN or infinite time that the call ignores must not leak into the origin or the
        // data start time.
        EXPECT_TRUE(std::isfinite(s->clock.origin_seconds) && std::isfinite(s->clock.origin_fraction));
        EXPECT_TRUE(std::isfinite(s->clock.data_start_time));
    }
}

// Turns each row's name into a test name by replacing every character that is not a letter or
// digit with an underscore, since gtest accepts only those in parameter names; "bad handle first"
// becomes bad_handle_first.
INSTANTIATE_TEST_SUITE_P(Table, ProcessChecks, testing::ValuesIn(kChecks),
                         [](const testing::TestParamInfo<CheckCase> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---------------------------------------------------------------------------
// The report of a call.

TEST(ProcessReport, NewSessionWithNothingRunsOneIdleStep) {
    // With no blocks and no edges the call still runs one idle step, which reports
    // NARO_E_NO_TACH_DATA, leaves every report field at zero and queues that code once.
    Session session(kilohertz());
    const Report r = Call{}.run(session.handle());
    EXPECT_EQ(r.rc, NARO_E_NO_TACH_DATA);
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(r.records, 0);
    EXPECT_EQ(r.freq_channel, 0);
    EXPECT_EQ(r.rpm, 0.0);
    EXPECT_EQ(r.time_seconds, 0.0);
    EXPECT_EQ(r.time_fraction, 0.0);
    EXPECT_EQ(drain_errors(session.handle()), std::vector<int32_t>{NARO_E_NO_TACH_DATA});
}

// Feeds two sessions the same blocks and edges, one with every optional output and one with none,
// and requires the same return code, outputs and error queue, with the bare session's internal
// state matching the state the full one reported.
TEST(ProcessReport, AllOptionalOutputsMayBeNull) {
    // Two sessions fed alike: one with every optional output, one with none.
    InitArgs a = kilohertz();
    a.trigger_source = 1;
    Session full(a), bare(a);
    const narotest::RunUp run{10.0, 2.0};
    const auto edges = run.edges(1, 0.001, 1.9);
    std::vector<double> samples(2000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01 * static_cast<double>(i));
    // Every edge shares the whole second 20 and keeps its generated offset as the fraction,
    // matching the data, which start at 20.0 s.
    std::vector<double> secs(edges.size(), 20.0), fracs(edges);
    const double *sp[1] = {secs.data()}, *fp[1] = {fracs.data()};
    int32_t counts[1] = {static_cast<int32_t>(edges.size())};
    std::vector<double> out_bare(3, 0.0), out_full(3, 0.0), rs(3), rf(3), rr(3), ps(3), pf(3);
    double rpm, ts, tf;
    int32_t fch, done = 0, state = -1;
    // Two 1000-sample blocks and a capacity of 3 for the output arrays.
    const int32_t rc_bare = NAROResample_process(bare.handle(), 2, samples.data(), 20.0, 0.0, counts, sp, fp, 3, 3,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 out_bare.data(), nullptr, nullptr, nullptr, nullptr);
    const int32_t rc_full = NAROResample_process(full.handle(), 2, samples.data(), 20.0, 0.0, counts, sp, fp, 3, 3,
                                                 &fch, &done, rs.data(), rf.data(), rr.data(), ps.data(), pf.data(),
                                                 out_full.data(), &rpm, &ts, &tf, &state);
    // The full session fills its three slots, reports NARO_E_TOO_MANY_TRIGGERS and counts 3 done;
    // the bare session must return the same code without any place to write those extras.
    EXPECT_EQ(rc_full, NARO_E_TOO_MANY_TRIGGERS);
    EXPECT_EQ(done, 3);
    EXPECT_EQ(rc_bare, rc_full);
    EXPECT_EQ(naro::interface_number(info(bare.handle())->acq.state), state);
    EXPECT_EQ(out_bare, out_full);
    EXPECT_EQ(drain_errors(bare.handle()), drain_errors(full.handle()));
}

// ---------------------------------------------------------------------------
// The time origin and the continuity check.

TEST(ProcessOrigin, FirstDataSetOriginAndCurrentTime) {
    // The first data set the origin to their own time, with data start 0; the reported time is the
    // next expected sample: 100.25 s plus 2 blocks of 1 s gives 102.25, kept split as 102 and
    // 0.25.
    Session session(kilohertz());
    std::vector<double> samples(2000, 0.0);
    const Report r = acqtest::data_call(2, samples.data(), {100.0, 0.25}).run(session.handle());
    const naro::session_info *s = info(session.handle());
    EXPECT_EQ(s->clock.origin_valid, 1);
    EXPECT_EQ(s->clock.origin_seconds, 100.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.25);
    EXPECT_EQ(s->clock.data_start_time, 0.0);
    EXPECT_EQ(r.time_seconds, 102.0);
    EXPECT_EQ(r.time_fraction, 0.25);
}

// The fraction of a block sent at 102 s after two blocks starting at 100.25 s, and whether the
// call must report it as a gap.
struct ContinuityCase {
    double fraction;  // of the next block at 102 s
    bool gap;
};
void PrintTo(const ContinuityCase &c, std::ostream *os) { *os << "fraction " << c.fraction; }

class ProcessContinuity : public testing::TestWithParam<ContinuityCase> {};

// The next block is expected at 102.25 s, and half a sample at 1000 Hz is 0.0005 s. Fractions
// 0.2504 and 0.2496 lie 0.4 sample off and continue the data; 0.2506 and 0.2494 lie 0.6 sample off
// and count as a gap, as does 0.75.
TEST_P(ProcessContinuity, HalfASampleDecides) {
    const ContinuityCase c = GetParam();
    Session session(kilohertz());
    std::vector<double> samples(2000, 0.0);
    acqtest::data_call(2, samples.data(), {100.0, 0.25}).run(session.handle());
    const Report r = acqtest::data_call(1, samples.data(), {102.0, c.fraction}).run(session.handle());
    const naro::session_info *s = info(session.handle());
    EXPECT_EQ(s->clock.origin_seconds, 100.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.25);
    // Continuous: the block is appended for 3000 samples, and the next sample is expected 1 s
    // later at 103.25 s.
    if (!c.gap) {
        EXPECT_EQ(drain_errors(session.handle()), std::vector<int32_t>{NARO_E_NO_TACH_DATA});
        EXPECT_EQ(written(s), 3000u);
        EXPECT_EQ(s->clock.data_start_time, 0.0);
        EXPECT_EQ(r.time_seconds + r.time_fraction, 103.25);
        return;
    }
    // The gap is reported, then the FIFO starts again at the new blocks.
    EXPECT_EQ(r.rc, NARO_E_DATA_NOT_CONTINUOUS);
    EXPECT_EQ(drain_errors(session.handle()), (std::vector<int32_t>{NARO_E_DATA_NOT_CONTINUOUS, NARO_E_NO_TACH_DATA}));
    EXPECT_EQ(written(s), 1000u);
    EXPECT_DOUBLE_EQ(s->clock.data_start_time, 2.0 + (c.fraction - 0.25));
    EXPECT_NEAR(r.time_seconds + r.time_fraction, 103.0 + c.fraction, 1e-9);
    // Blocks that continue the new ones are not reported again.
    acqtest::data_call(1, samples.data(), {103.0, c.fraction}).run(session.handle());
    EXPECT_EQ(drain_errors(session.handle()), std::vector<int32_t>{NARO_E_NO_TACH_DATA});
    EXPECT_EQ(written(s), 2000u);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessContinuity,
                         testing::Values(ContinuityCase{0.25, false}, ContinuityCase{0.2504, false},
                                         ContinuityCase{0.2496, false}, ContinuityCase{0.2506, true},
                                         ContinuityCase{0.2494, true}, ContinuityCase{0.75, true}));

TEST(ProcessOrigin, EdgesFirstThenData) {
    Session session(kilohertz());
    Call first;
    first.edges = {{{99.0, 0.5}}};
    first.run(session.handle());
    const naro::session_info *s = info(session.handle());
    EXPECT_EQ(s->clock.origin_valid, 1);
    EXPECT_EQ(s->clock.origin_seconds, 99.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.5);
    std::vector<double> samples(1000, 0.0);
    acqtest::data_call(1, samples.data(), {100.0, 0.25}).run(session.handle());
    EXPECT_EQ(s->clock.data_start_time, 0.75);
    EXPECT_EQ(s->clock.origin_seconds, 99.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.5);
}

// Data at 100.25 s set the origin; edges at 99.75 and 99.875 s are earlier, so the origin moves
// back by 0.5 s to 99.75. The data start grows from 0 to 0.5, and the edges are stored against the
// new origin as 0.0 and 0.125.
TEST(ProcessOrigin, EarlierEdgesAfterDataMoveOriginBeforeBeingStored) {
    Session session(kilohertz());
    std::vector<double> samples(1000, 0.0);
    acqtest::data_call(1, samples.data(), {100.0, 0.25}).run(session.handle());
    Call edges;
    edges.edges = {acqtest::splits(99.0, {0.75, 0.875})};
    const Report r = edges.run(session.handle());
    const naro::session_info *s = info(session.handle());
    EXPECT_EQ(s->clock.origin_seconds, 99.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.75);
    EXPECT_EQ(s->clock.data_start_time, 0.5);
    EXPECT_EQ(acqtest::held_edges(s, 0), (std::vector<double>{0.0, 0.125}));
    // The next sample is still expected at 101.25 s, and blocks from there continue.
    EXPECT_EQ(r.time_seconds + r.time_fraction, 101.25);
    // Clears the codes from the earlier calls, so the check after the next block sees only what
    // that block causes.
    drain_errors(session.handle());
    acqtest::data_call(1, samples.data(), {101.0, 0.25}).run(session.handle());
    EXPECT_EQ(drain_errors(session.handle()), std::vector<int32_t>{NARO_E_NO_TACH_DATA});
    EXPECT_EQ(written(s), 2000u);
}

// The first edge given to each channel as (seconds, fraction) pairs, and the origin expected from
// them.
struct FirstEdgesCase {
    Split channel0, channel1, origin;
};
void PrintTo(const FirstEdgesCase &c, std::ostream *os) { *os << "(" << c.channel0.first << ", " << c.channel0.second << ") and (" << c.channel1.first << ", " << c.channel1.second << ")"; }

class ProcessFirstEdges : public testing::TestWithParam<FirstEdgesCase> {};

// The earliest first edge sets the origin and is kept split as given. Instants are compared, not
// seconds: 10 + 0.5 and 9 + 1.5 are both 10.5 s, and channel 0's split wins the tie.
TEST_P(ProcessFirstEdges, EarliestFirstEdgeSetsOriginLowerChannelOnTies) {
    const FirstEdgesCase c = GetParam();
    Session session(kilohertz(2, 0));
    Call call;
    call.edges = {{c.channel0}, {c.channel1}};
    call.run(session.handle());
    const naro::session_info *s = info(session.handle());
    EXPECT_EQ(s->clock.origin_seconds, c.origin.first);
    EXPECT_EQ(s->clock.origin_fraction, c.origin.second);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessFirstEdges,
                         testing::Values(FirstEdgesCase{{10.0, 0.5}, {10.0, 0.25}, {10.0, 0.25}},
                                         FirstEdgesCase{{10.0, 0.25}, {10.0, 0.5}, {10.0, 0.25}},
                                         FirstEdgesCase{{9.0, 0.75}, {10.0, 0.25}, {9.0, 0.75}},
                                         // The same instant split differently: channel 0 wins.
                                         FirstEdgesCase{{10.0, 0.5}, {9.0, 1.5}, {10.0, 0.5}},
                                         FirstEdgesCase{{9.0, 1.5}, {10.0, 0.5}, {9.0, 1.5}}));

// An edge moves the origin only when it is the first edge its channel has ever stored.
TEST(ProcessOrigin, EdgesOfAChannelHoldingEdgesNeverMoveIt) {
    Session session(kilohertz(2, 0));
    const naro::session_info *s = info(session.handle());
    Call first;
    first.edges = {{{10.0, 0.0}}, {}};
    first.run(session.handle());
    ASSERT_EQ(s->clock.origin_seconds, 10.0);
    // Channel 0 already holds edges: its early edge is no candidate.
    Call early;
    // Channel 0 already holds an edge, so its edge at 8.0 s leaves the origin at 10.0 s.
    early.edges = {{{8.0, 0.0}}, {}};
    early.run(session.handle());
    EXPECT_EQ(s->clock.origin_seconds, 10.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.0);
    // Only channel 1's first edge counts, though channel 0's new edge is earlier.
    Call both;
    // Channel 0 gets 9.0 and 10.5 s, channel 1 its first edge at 9.5 s. Only channel 1's edge can
    // move the origin, so it moves back 0.5 s to 9.5. Channel 0's old edge at 10.0 becomes 0.5 and
    // the new 10.5 becomes 1.0, while 9.0 lies before the origin and is dropped.
    both.edges = {{{9.0, 0.0}, {10.0, 0.5}}, {{9.0, 0.5}}};
    both.run(session.handle());
    EXPECT_EQ(s->clock.origin_seconds, 9.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.5);
    // Times before the origin are not stored; the old edge moved with the origin.
    EXPECT_EQ(acqtest::held_edges(s, 0), (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(acqtest::held_edges(s, 1), (std::vector<double>{0.0}));
}

// An edge time that is not finite is never stored, so it cannot be the first
// edge of its channel either: it must not become (or move) the time origin.
class ProcessNonFiniteFirstEdge : public testing::TestWithParam<Split> {};

TEST_P(ProcessNonFiniteFirstEdge, LeavesTheOriginAlone) {
    const Split bad = GetParam();
    Session session(kilohertz(2, 0));
    const naro::session_info *s = info(session.handle());
    Call call;
    call.edges = {{bad, {20.0, 0.25}}, acqtest::splits(20.0, {0.5, 0.625, 0.75})};
    const Report r = call.run(session.handle());
    EXPECT_EQ(s->clock.origin_seconds, 20.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.25);
    EXPECT_EQ(acqtest::held_edges(s, 0), std::vector<double>{0.0});
    EXPECT_EQ(acqtest::held_edges(s, 1), (std::vector<double>{0.25, 0.375, 0.5}));
    EXPECT_EQ(r.state, 3) << "the run goes on with the edges that were stored (armed, no samples yet)";
    // Later data are placed against that origin.
    std::vector<double> samples(1000, 0.0);
    acqtest::data_call(1, samples.data(), {21.0, 0.0}).run(session.handle());
    EXPECT_EQ(s->clock.data_start_time, 0.75);
}

// Covers a NaN whole second, an infinite fraction and an infinite whole second.
INSTANTIATE_TEST_SUITE_P(Table, ProcessNonFiniteFirstEdge,
                         testing::Values(Split{kNaN, 0.0}, Split{19.0, -kInf}, Split{kInf, 0.0}));

// Moving the origin back keeps every time the session holds naming the same
// instant: the data start, the other channels' edges, the arm point, the last
// trigger and the queued triggers all grow by the move.
class ProcessOriginShift : public testing::TestWithParam<double /* last_trigger_time */> {};

// Data at 10.0 s set the origin, and channel 1's edges at 9.75 and 9.875 s move it to 9.75, so the
// data start is 0.25. The test then writes an arm time, a last trigger and two queued triggers
// straight into the session before channel 0's first edge at 9.5 s moves the origin another 0.25 s
// back.
TEST_P(ProcessOriginShift, HeldTimesFollowTheOrigin) {
    const double last_trigger = GetParam();
    Session session(kilohertz(2, 0));  // record 1 is the speed reference: 2 edges keep it idle
    naro::session_info *s = info(session.handle());
    std::vector<double> samples(1000, 0.0);
    acqtest::data_call(1, samples.data(), {10.0, 0.0}).run(session.handle());
    Call ch1;
    ch1.edges = {{}, acqtest::splits(9.0, {0.75, 0.875})};
    ch1.run(session.handle());
    ASSERT_EQ(s->clock.origin_fraction, 0.75);
    ASSERT_EQ(s->clock.data_start_time, 0.25);
    // Set by hand, these times show how the move treats held values that only a longer run would
    // otherwise create.
    s->acq.arm_time = 0.5;
    s->acq.last_trigger_time = last_trigger;
    ASSERT_TRUE(acqtest::push_event(s, 0.625, 100.0));
    ASSERT_TRUE(acqtest::push_event(s, 0.6875, 110.0));

    Call ch0;
    ch0.edges = {{{9.0, 0.5}}, {}};
    const Report r = ch0.run(session.handle());
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(s->clock.origin_seconds, 9.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.5);
    EXPECT_EQ(s->clock.data_start_time, 0.5) << "grows by the move, not set to it";
    EXPECT_EQ(acqtest::held_edges(s, 0), (std::vector<double>{0.0}));
    EXPECT_EQ(acqtest::held_edges(s, 1), (std::vector<double>{0.25, 0.375}));
    EXPECT_EQ(s->acq.arm_time, 0.75);
    // A negative last trigger is left as is and not shifted; 0.0 and 0.375 each grow by 0.25.
    EXPECT_EQ(s->acq.last_trigger_time, last_trigger < 0.0 ? last_trigger : last_trigger + 0.25);
    EXPECT_EQ(acqtest::queued_times(s), (std::vector<double>{0.875, 0.9375}));
    EXPECT_EQ(r.time_seconds + r.time_fraction, 11.0) << "the next sample is still expected at 11 s";
}

// -1.0 is the value an abort leaves for the last trigger, as the abort-and-reset test below
// checks.
INSTANTIATE_TEST_SUITE_P(LastTrigger, ProcessOriginShift, testing::Values(-1.0, 0.0, 0.375));

// ---------------------------------------------------------------------------
// A data gap in the middle of a run.

TEST(ProcessGap, RestartsFifoKeepsRunAndRunsOneStep) {
    // With 100-sample blocks each block spans 0.1 s, so the first block covers 50.0 to 50.1 s and
    // the next is expected at 50.1.
    InitArgs a = kilohertz();
    a.block_size = 100;
    a.arm_source = 2;  // time steps of 1 s: no arm point while the edges stay short of 1 s
    a.debug_flags = NARO_DEBUG_TRACE_INTERNAL;
    Session session(a);
    naro::session_info *s = info(session.handle());
    std::vector<double> samples(100, 0.0);
    // The two edges at 50.01 and 50.02 s keep the machine idle for this call.
    Call first = acqtest::data_call(1, samples.data(), {50.0, 0.0});
    first.edges = {acqtest::splits(50.0, {0.01, 0.02})};
    acqtest::traced([&] { EXPECT_EQ(first.run(session.handle()).state, 0); });

    // 0.4 s missing; the third edge would let the machine run on to wf_arm.
    Call gap = acqtest::data_call(1, samples.data(), {50.0, 0.5});
    gap.edges = {acqtest::splits(50.0, {0.03})};
    Report r;
    const auto lines = acqtest::traced([&] { r = gap.run(session.handle()); });
    // The gap call runs exactly one step even with three stored edges. The FIFO restarts holding
    // only the new block, its data start is 0.5 s after the unchanged origin of 50.0, and the
    // third edge is kept; only the gap code is queued, not the idle one.
    EXPECT_EQ(r.rc, NARO_E_DATA_NOT_CONTINUOUS);
    EXPECT_EQ(acqtest::count_of(lines, "run_resample_state"), 1u);
    EXPECT_EQ(r.state, 1) << "exactly one step: idle to wf_start";
    EXPECT_EQ(acqtest::queued_errors(s), std::vector<int32_t>{NARO_E_DATA_NOT_CONTINUOUS});
    EXPECT_EQ(written(s), 100u);
    EXPECT_EQ(s->clock.data_start_time, 0.5);
    EXPECT_EQ(s->clock.origin_seconds, 50.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.0);
    EXPECT_EQ(s->tach.records[0].edge_count, 3u);
    EXPECT_EQ(s->analog.armed, 1);

    // A block at 50.6 s continues the one at 50.5, so no code comes back, the FIFO reaches 200
    // samples and the next sample is expected at 50.7 s.
    Call next = acqtest::data_call(1, samples.data(), {50.0, 0.6});
    acqtest::traced([&] { r = next.run(session.handle()); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(written(s), 200u);
    EXPECT_NEAR(r.time_seconds + r.time_fraction, 50.7, 1e-12);
}

// ---------------------------------------------------------------------------
// Abort.

TEST(ProcessAbort, BadHandle) { EXPECT_EQ(NAROResample_abort(1019), NARO_E_INVALID_HANDLE); }

// Aborting while idle returns 0 and touches nothing: the samples, edges, origin, a trigger queued
// by hand at 0.3 and the queued error all remain.
TEST(ProcessAbort, InIdleChangesNothing) {
    Session session(kilohertz());
    naro::session_info *s = info(session.handle());
    std::vector<double> samples(1000, 0.0);
    Call call = acqtest::data_call(1, samples.data(), {7.0, 0.5});
    call.edges = {acqtest::splits(7.0, {0.6, 0.7})};
    call.run(session.handle());
    ASSERT_TRUE(acqtest::push_event(s, 0.3, 60.0));
    EXPECT_EQ(NAROResample_abort(session.handle()), 0);
    EXPECT_EQ(naro::interface_number(s->acq.state), 0);
    EXPECT_EQ(written(s), 1000u);
    EXPECT_EQ(s->tach.records[0].edge_count, 2u);
    EXPECT_EQ(s->clock.origin_valid, 1);
    EXPECT_EQ(s->clock.origin_seconds, 7.0);
    EXPECT_EQ(acqtest::queued_times(s), std::vector<double>{0.3});
    EXPECT_EQ(drain_errors(session.handle()), std::vector<int32_t>{NARO_E_NO_TACH_DATA});
}

// Six edges arm and trigger the run; with no room for a record the trigger stays queued, giving
// NARO_E_TOO_MANY_TRIGGERS and state 4. The abort then empties the FIFO, the edges, the origin and
// the queue, but keeps the error codes.
TEST(ProcessAbort, MidRunEmptiesFifosAndQueue) {
    Session session(kilohertz());  // immediate arming, trigger at the arm point
    naro::session_info *s = info(session.handle());
    std::vector<double> samples(1000, 0.0);
    Call call = acqtest::data_call(1, samples.data(), {7.0, 0.0});
    call.edges = {acqtest::splits(7.0, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6})};
    call.max_records = 0;  // the trigger waits in the queue
    const Report r = call.run(session.handle());
    ASSERT_EQ(r.rc, NARO_E_TOO_MANY_TRIGGERS);
    ASSERT_EQ(r.state, 4);
    ASSERT_EQ(s->acq.triggers.count(), 1);

    EXPECT_EQ(NAROResample_abort(session.handle()), 0);
    EXPECT_EQ(naro::interface_number(s->acq.state), 0);
    EXPECT_EQ(written(s), 0u);
    EXPECT_EQ(s->tach.records[0].edge_count, 0u);
    EXPECT_EQ(s->clock.origin_valid, 0);
    EXPECT_EQ(s->acq.triggers.count(), 0);
    EXPECT_EQ(drain_errors(session.handle()), std::vector<int32_t>{NARO_E_TOO_MANY_TRIGGERS})
        << "abort leaves the error queue alone";
    // The next data start a new time origin.
    acqtest::data_call(1, samples.data(), {30.0, 0.5}).run(session.handle());
    EXPECT_EQ(s->clock.origin_seconds, 30.0);
    EXPECT_EQ(s->clock.origin_fraction, 0.5);
    EXPECT_EQ(s->clock.data_start_time, 0.0);
}

// Interrupted in the middle of a run-up, after records and while a trigger
// waits for its window, abort and reset leave nothing of the run: no state,
// samples, edges, triggers, origin or last trigger; a reset also brings back
// the default settings (edge mode). That the next run starts afresh is shown
// end to end by the run-control tests.
TEST(ProcessAbort, AbortOrResetMidRunLeavesNothingOfTheRun) {
    // Runs the same interrupted run-up twice, ending one with abort and the other with reset, and
    // checks both leave the same empty run.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "abort");
        narotest::Stream st;
        st.run = narotest::RunUp{10.0, 20.0};
        st.channels = 2;
        st.orders = {{{1.0, 1.0}}, {{5.5, 0.6, 0.3}, {2.0, 0.4}}};
        InitArgs a;
        a.num_channels = st.channels;
        a.sample_rate = st.rate;
        a.block_size = st.block;
        a.trigger_count = 1;  // a record at every revolution
        Session session(a);
        int32_t length = 0;
        // The order setup fills the record length used by every call below and sets a maximum
        // order of 8, which an abort must keep.
        ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 8.0, &length), 0);
        std::size_t records = 0;
        // Feeds the stream in chunks until 1.2 s of it is sent, counting the records the calls
        // return; 15 or more show the run is well under way.
        while (st.now() < 1.2) {
            const narotest::Chunk chunk = st.next(2);
            records += narotest::call(session.handle(), &chunk, 8, st.channels, length).records.size();
        }
        ASSERT_GE(records, 15u);
        naro::session_info *s = info(session.handle());
        ASSERT_EQ(naro::interface_number(s->acq.state), NARO_STATE_PROCESS);
        ASSERT_EQ(s->acq.triggers.count(), 1);
        // A last trigger at or above zero shows a trigger happened, so its reset to -1.0 below is
        // visible.
        ASSERT_GE(s->acq.last_trigger_time, 0.0);
        ASSERT_EQ(reset ? NAROResample_reset(session.handle()) : NAROResample_abort(session.handle()), 0);
        EXPECT_EQ(naro::interface_number(s->acq.state), NARO_STATE_IDLE);
        EXPECT_EQ(s->clock.samples_held, 0u);
        EXPECT_EQ(s->data_fifo.channels[0].write_count, 0u);
        EXPECT_EQ(s->tach.records[0].edge_count, 0u);
        EXPECT_EQ(s->acq.triggers.count(), 0);
        EXPECT_EQ(s->clock.origin_valid, 0);
        EXPECT_EQ(s->acq.last_trigger_time, -1.0);
        // An abort keeps the settings from the order setup, while a reset brings back the defaults
        // of 0 and 1.
        EXPECT_EQ(s->settings.max_order, reset ? 0.0 : 8.0);
        EXPECT_EQ(s->settings.record_length, reset ? 1 : length);
    }
}

// A finished RPM sweep stays finished: every new run finds it over and goes
// back to idle, until the arm setup gives a new ladder. The ladder's place is
// the machine's arm RPM, set and read here inside the session.
TEST(StateMachineIdle, FinishedSweepStaysFinished) {
    // The first arm setup's ladder ends at 200 RPM; the test sets the arm RPM there by hand, so
    // the run finds the sweep over.
    InitArgs a;
    a.arm_source = 1;
    Session session(a);
    naro::session_info *s = info(session.handle());
    ASSERT_EQ(NAROResample_arm_setup(session.handle(), 100.0, 10.0, 200.0, 0), 0);
    s->acq.arm_rpm = 200.0;
    Call call;
    call.edges = {acqtest::splits(3.0, {0.1, 0.2, 0.3, 0.4})};
    // The run sees the finished sweep, returns to idle and drops its edges, while the arm RPM
    // stays at 200.
    acqtest::Report r = call.run(session.handle());
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(s->tach.records[0].edge_count, 0u) << "the run ended and its edges were dropped";
    EXPECT_EQ(s->acq.arm_rpm, 200.0);
    // A new ladder starts from its own settings; the 600 RPM edges arm on it.
    ASSERT_EQ(NAROResample_arm_setup(session.handle(), 100.0, 10.0, 1000.0, 0), 0);
    EXPECT_EQ(s->acq.arm_rpm, 0.0);
    r = call.run(session.handle());
    EXPECT_EQ(r.state, 3);
    EXPECT_GT(s->acq.arm_rpm, 500.0);
    EXPECT_LE(s->acq.arm_rpm, 600.0);
}

}  // namespace
