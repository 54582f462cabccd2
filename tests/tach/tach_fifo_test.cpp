// Tachometer FIFO: which edge times are stored, the ring wrap, the records'
// radians per pulse and channel roles, and the speed-coefficient arrays that
// follow the order settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "naro_resample.h"
#include "session/session.h"
#include "support/naro_test.h"
#include "tach/tach.h"

namespace {

using naro::session_info;
using naro::tach_fifo_channel;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

narotest::InitArgs tach_args(std::int32_t tach_channels, std::int32_t phase_ref = -1, std::int32_t ppr = 1) {
    narotest::InitArgs a;
    a.num_tach_channels = tach_channels;
    a.phase_ref_channel = phase_ref;
    a.pulses_per_rev = ppr;
    return a;
}

// Hands one channel's split times to send_tach_to_fifo (other channels get 0 edges).
void send(session_info *s, int channel, const std::vector<double> &seconds, const std::vector<double> &fractions) {
    std::int32_t counts[2] = {0, 0};
    const double *sec[2] = {nullptr, nullptr};
    const double *frac[2] = {nullptr, nullptr};
    counts[channel] = static_cast<std::int32_t>(seconds.size());
    sec[channel] = seconds.data();
    frac[channel] = fractions.data();
    naro::send_tach_to_fifo(s, counts, sec, frac);
}

std::vector<double> stored(const tach_fifo_channel &r) {
    std::vector<double> out;
    for (std::uint64_t k = naro::oldest_edge(&r); k < r.edge_count; ++k) out.push_back(naro::edge_time(&r, k));
    return out;
}

// Only finite times at or after the origin are stored; the edges after a
// dropped one still are.
TEST(TachFifo, StoresOnlyFiniteTimesAtOrAfterTheOrigin) {
    narotest::Session session(tach_args(1));
    ASSERT_EQ(session.init_result(), 0);
    session_info *s = naro::find_session(session.handle());
    s->timebase.origin_seconds = 10.0;
    s->timebase.origin_fraction = 0.25;
    s->timebase.origin_valid = 1;
    struct Edge {
        double seconds, fraction;
        bool kept;
        double relative;
    };
    const Edge table[] = {
        {10.0, 0.25, true, 0.0},    // exactly the origin
        {9.0, 0.5, false, 0},       // before it
        {10.0, 0.5, true, 0.25},
        {kNaN, 0.0, false, 0},
        {10.0, kNaN, false, 0},
        {kInf, 0.0, false, 0},
        {10.0, kInf, false, 0},
        {-kInf, 0.0, false, 0},
        {12.0, 0.75, true, 2.5},
        {10.0, 0.0, false, 0},      // -0.25
        {11.0, 0.0, true, 0.75},    // earlier than the edge before: stored all the same
    };
    std::vector<double> seconds, fractions, expected;
    for (const Edge &e : table) {
        seconds.push_back(e.seconds);
        fractions.push_back(e.fraction);
        if (e.kept) expected.push_back(e.relative);
    }
    send(s, 0, seconds, fractions);
    EXPECT_EQ(stored(s->tach_fifo[0]), expected);
}

TEST(TachFifo, NoEdgesOrNegativeCountsLeaveTheChannelAlone) {
    narotest::Session session(tach_args(2, 1));
    ASSERT_EQ(session.init_result(), 0);
    session_info *s = naro::find_session(session.handle());
    std::int32_t length = 0;
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 1.0, 10.0, &length), 0);
    s->tach_fifo[0].coef_b[0] = 42.0;  // an update would overwrite it
    const double sec[] = {1.0, 2.0};
    const double frac[] = {0.0, 0.0};
    const double *secs[] = {sec, sec};
    const double *fracs[] = {frac, frac};
    const std::int32_t counts[] = {-3, 0};
    naro::send_tach_to_fifo(s, counts, secs, fracs);
    EXPECT_EQ(s->tach_fifo[0].edge_count, 0u);
    EXPECT_EQ(s->tach_fifo[1].edge_count, 0u);
    EXPECT_EQ(s->tach_fifo[0].coef_b[0], 42.0);
    // Null pointers of a channel without edges are never read.
    const double *no_secs[] = {nullptr, sec};
    const double *no_fracs[] = {nullptr, frac};
    const std::int32_t one[] = {0, 2};
    naro::send_tach_to_fifo(s, one, no_secs, no_fracs);
    EXPECT_EQ(s->tach_fifo[0].edge_count, 0u);
    EXPECT_EQ(stored(s->tach_fifo[1]), std::vector<double>({1.0, 2.0}));
}

TEST(TachFifo, RingWrapsAfterCapacityEdges) {
    narotest::Session session(tach_args(1));
    ASSERT_EQ(session.init_result(), 0);
    session_info *s = naro::find_session(session.handle());
    std::vector<double> seconds(32769), fractions(32769);
    for (int k = 0; k < 32769; ++k) {
        seconds[k] = k;
        fractions[k] = 0.5;
    }
    send(s, 0, seconds, fractions);
    const tach_fifo_channel &r = s->tach_fifo[0];
    EXPECT_EQ(r.capacity, 32768u);
    EXPECT_EQ(r.edge_count, 32769u);
    EXPECT_EQ(r.edges[0], 32768.5);  // edge 32768 overwrote edge 0
    EXPECT_EQ(r.edges[1], 1.5);
    EXPECT_EQ(r.edges[32767], 32767.5);
    EXPECT_EQ(naro::oldest_edge(&r), 1u);
    // A reset empties the ring: the next edge is edge 0 again.
    naro::reset_tach_fifo(s);
    send(s, 0, {7.0}, {0.0});
    EXPECT_EQ(r.edge_count, 1u);
    EXPECT_EQ(r.edges[0], 7.0);
}

// Radians per pulse of every record, and which record is the speed and which
// the phase reference.
TEST(TachFifo, AnglePerPulseAndChannelRoles) {
    const double two_pi = 6.283185307179586;
    struct Case {
        std::int32_t tach_channels, phase_ref, ppr;
        double angle[2];
        std::int32_t freq_index, phase_index;
    };
    const Case table[] = {
        {2, 1, 60, {two_pi / 60, two_pi}, 0, 1},
        {2, 0, 60, {two_pi, two_pi / 60}, 1, 0},
        {1, 0, 60, {two_pi / 60}, 0, 0},    // the one-per-revolution rule needs two channels
        {1, -1, 7, {two_pi / 7}, 0, 0},
        {0, -1, 4, {two_pi / 4}, 0, 0},     // the analog tachometer's record
        {2, 1, 1, {two_pi, two_pi}, 0, 1},
    };
    for (const Case &c : table) {
        narotest::InitArgs a = tach_args(c.tach_channels, c.phase_ref, c.ppr);
        narotest::Session session(a);
        ASSERT_EQ(session.init_result(), 0);
        const session_info *s = naro::find_session(session.handle());
        const int records = c.tach_channels > 0 ? c.tach_channels : 1;
        EXPECT_EQ(naro::tach_record_count(s), records);
        for (int j = 0; j < records; ++j) {
            EXPECT_EQ(s->tach_fifo[j].angle_per_pulse, c.angle[j])
                << c.tach_channels << " channels, phase ref " << c.phase_ref << ", record " << j;
            EXPECT_EQ(s->tach_fifo[j].capacity, 32768u);
            EXPECT_EQ(s->tach_fifo[j].coef_a, nullptr);
        }
        EXPECT_EQ(naro::freq_tach_index(s), c.freq_index);
        EXPECT_EQ(naro::phase_tach_index(s), c.phase_index);
    }
    narotest::Session refused(tach_args(2, -1, 60));
    EXPECT_EQ(refused.init_result(), NARO_E_PHASE_REF_CHANNEL);
}

// An order setup creates zeroed coefficient arrays on every record (also over
// the coefficients of an earlier order setup); edge mode drops them.
TEST(TachFifo, CoefficientArraysFollowTheOrderSettings) {
    narotest::Session session(tach_args(2, 0, 4));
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
        ASSERT_NE(s->tach_fifo[j].coef_a, nullptr) << "record " << j;
        ASSERT_NE(s->tach_fifo[j].coef_b, nullptr) << "record " << j;
        EXPECT_TRUE(all_zero(s->tach_fifo[j].coef_a.get())) << "record " << j;
        EXPECT_TRUE(all_zero(s->tach_fifo[j].coef_b.get())) << "record " << j;
    }
    EXPECT_EQ(s->tach_fifo[1].edge_count, 5u);
    // The next edges fill the model from slot start - 2 on; older slots stay zero.
    send(s, 1, {6.5, 8.5}, {0.0, 0.0});
    const tach_fifo_channel &r = s->tach_fifo[1];
    EXPECT_EQ(r.coef_b[2], 0.0);
    EXPECT_NE(r.coef_b[3], 0.0);
    EXPECT_NE(r.coef_a[4], 0.0);
    EXPECT_EQ(r.coef_b[6], r.coef_b[4]);
    EXPECT_EQ(s->tach_fifo[0].coef_b[0], 0.0);  // the other record had no edges
    // A second order setup gives fresh zeroed arrays.
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 0.5, 10.0, &length), 0);
    EXPECT_EQ(s->records.resample_length, 128);
    EXPECT_TRUE(all_zero(s->tach_fifo[1].coef_a.get()));
    EXPECT_TRUE(all_zero(s->tach_fifo[1].coef_b.get()));
    // Edge mode: no arrays; edges are stored without any model update.
    ASSERT_EQ(NAROResample_order_setup(session.handle(), 0.5, 0.0, &length), 0);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(s->records.resample_length, 8);
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(s->tach_fifo[j].coef_a, nullptr);
        EXPECT_EQ(s->tach_fifo[j].coef_b, nullptr);
    }
    send(s, 1, {9.0}, {0.0});
    EXPECT_EQ(s->tach_fifo[1].edge_count, 8u);
}

}  // namespace
