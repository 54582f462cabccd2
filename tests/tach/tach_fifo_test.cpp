// Tachometer FIFO, on records and banks of their own: which edge times a
// record stores, how the edges of a call reach the records, the ring wrap,
// reset and making a record, odd places, the records' radians per pulse and
// channel roles. The speed-coefficient arrays an order setup gives a session's
// records are tested with the setup calls (tests/session/setup_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/memory.h"
#include "naro_resample.h"
#include "support/naro_test.h"
#include "support/tach_parts.h"
#include "tach/tach.h"

namespace {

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

using narotest::held_edges;

// Only finite times at or after the origin are stored; the edges after a
// dropped one still are.
TEST(TachFifo, StoresOnlyFiniteTimesAtOrAfterTheOrigin) {
    tach_fifo_channel r = narotest::tach_record(naro::kTwoPi, false);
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
    const std::int32_t count = static_cast<std::int32_t>(seconds.size());
    EXPECT_EQ(naro::store_edges(r, count, seconds.data(), fractions.data(), 10.0, 0.25),
              static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(held_edges(r), expected);
}

// No edges or a negative count store nothing, read no time and leave the
// speed model alone.
TEST(TachFifo, NoEdgesOrNegativeCountsLeaveTheRecordAlone) {
    tach_fifo_channel r = narotest::tach_record(naro::kTwoPi, true);
    r.coef_b[0] = 42.0;  // an update would overwrite it
    for (std::int32_t count : {-3, 0}) {
        EXPECT_EQ(naro::store_edges(r, count, nullptr, nullptr, 0.0, 0.0), 0) << count;
        EXPECT_EQ(r.edge_count, 0u) << count;
        EXPECT_EQ(r.coef_b[0], 42.0) << count;
    }
    // Edges that are all dropped do not update the model either.
    const double sec[] = {-1.0, kNaN};
    const double frac[] = {0.0, 0.0};
    EXPECT_EQ(naro::store_edges(r, 2, sec, frac, 0.0, 0.0), 0);
    EXPECT_EQ(r.edge_count, 0u);
    EXPECT_EQ(r.coef_b[0], 42.0);
}

// The bank hands each channel's edges to its own record; a channel without
// edges is skipped, and its null pointers are never read. A reset empties
// every record and keeps its model arrays.
TEST(TachBank, SendsEachChannelToItsRecord) {
    naro::tach_bank bank;
    narotest::make_bank(bank, 2, 1, 1, true);
    bank.records[0].coef_b[0] = 42.0;  // an update would overwrite it
    const double sec[] = {1.0, 2.0};
    const double frac[] = {0.0, 0.0};
    const double *secs[] = {sec, sec};
    const double *fracs[] = {frac, frac};
    const std::int32_t counts[] = {-3, 0};
    naro::send_tach_to_fifo(bank, counts, secs, fracs, 0.0, 0.0);
    EXPECT_EQ(bank.records[0].edge_count, 0u);
    EXPECT_EQ(bank.records[1].edge_count, 0u);
    EXPECT_EQ(bank.records[0].coef_b[0], 42.0);
    // Null pointers of a channel without edges are never read.
    const double *no_secs[] = {nullptr, sec};
    const double *no_fracs[] = {nullptr, frac};
    const std::int32_t one[] = {0, 2};
    naro::send_tach_to_fifo(bank, one, no_secs, no_fracs, 0.0, 0.0);
    EXPECT_EQ(bank.records[0].edge_count, 0u);
    EXPECT_EQ(held_edges(bank.records[1]), std::vector<double>({1.0, 2.0}));
    // Each channel's times go to its own record, relative to the origin.
    const double sec0[] = {3.0};
    const double *both_secs[] = {sec0, sec};
    const std::int32_t both[] = {1, 2};
    naro::send_tach_to_fifo(bank, both, both_secs, fracs, 0.5, 0.25);
    EXPECT_EQ(held_edges(bank.records[0]), std::vector<double>({2.25}));
    EXPECT_EQ(held_edges(bank.records[1]), std::vector<double>({1.0, 2.0, 0.25, 1.25}));
    EXPECT_EQ(bank.records[1].last_descent, 2u);
    naro::reset_tach_fifo(bank);
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(bank.records[j].edge_count, 0u) << "record " << j;
        EXPECT_EQ(bank.records[j].last_descent, 0u) << "record " << j;
        EXPECT_NE(bank.records[j].coef_b, nullptr) << "record " << j;  // the model stays
    }
}

// When the origin moves back, every held edge of every record in use grows by
// the move (also after the ring has wrapped), and nothing else changes.
TEST(TachBank, OriginMoveShiftsEveryHeldEdge) {
    naro::tach_bank bank;
    narotest::make_bank(bank, 2, 1, 1);
    std::vector<double> wrapped;
    for (int k = 0; k < 32768 + 5; ++k) wrapped.push_back(0.5 * k);
    narotest::add_edges(bank.records[0], wrapped);
    narotest::add_edges(bank.records[1], {1.0, 2.0, 3.0});
    const std::vector<double> before0 = held_edges(bank.records[0]);
    naro::shift_tach_times(bank, 0.25);
    const std::vector<double> after0 = held_edges(bank.records[0]);
    ASSERT_EQ(after0.size(), before0.size());
    for (std::size_t k = 0; k < after0.size(); ++k) ASSERT_EQ(after0[k], before0[k] + 0.25) << k;
    EXPECT_EQ(held_edges(bank.records[1]), std::vector<double>({1.25, 2.25, 3.25}));
    EXPECT_EQ(bank.records[0].edge_count, 32773u);
}

// Odd places are handed over once, summed over the records: a second look
// finds none until a new one is judged, and a reset starts the count afresh.
TEST(TachBank, OddPlacesAreHandedOverOnce) {
    naro::tach_bank bank;
    narotest::make_bank(bank, 2, 1, 1);
    // Even edges with one pulse missing (edge 6 left out), on both records.
    std::vector<double> missing;
    for (int k = 0; k < 12; ++k)
        if (k != 6) missing.push_back(0.1 * k);
    narotest::add_edges(bank.records[0], missing);
    narotest::add_edges(bank.records[1], missing);
    ASSERT_EQ(bank.records[0].odd_places, 1u);
    ASSERT_EQ(bank.records[1].odd_places, 1u);
    EXPECT_EQ(naro::take_new_odd_places(bank), 2u);
    EXPECT_EQ(naro::take_new_odd_places(bank), 0u);
    std::vector<double> later;
    for (int k = 0; k < 12; ++k)
        if (k != 6) later.push_back(2.0 + 0.1 * k);
    narotest::add_edges(bank.records[1], later);
    EXPECT_EQ(naro::take_new_odd_places(bank), bank.records[1].odd_places - 1);
    naro::reset_tach_fifo(bank);
    EXPECT_EQ(naro::take_new_odd_places(bank), 0u);
}

TEST(TachFifo, RingWrapsAfterCapacityEdges) {
    tach_fifo_channel r = narotest::tach_record(naro::kTwoPi, false);
    std::vector<double> seconds(32769), fractions(32769);
    for (int k = 0; k < 32769; ++k) {
        seconds[k] = k;
        fractions[k] = 0.5;
    }
    EXPECT_EQ(naro::store_edges(r, 32769, seconds.data(), fractions.data(), 0.0, 0.0), 32769);
    EXPECT_EQ(r.capacity, 32768u);
    EXPECT_EQ(r.edge_count, 32769u);
    EXPECT_EQ(r.edges[0], 32768.5);  // edge 32768 overwrote edge 0
    EXPECT_EQ(r.edges[1], 1.5);
    EXPECT_EQ(r.edges[32767], 32767.5);
    EXPECT_EQ(naro::oldest_edge(&r), 1u);
    // A reset empties the ring: the next edge is edge 0 again.
    naro::reset_tach_record(r);
    narotest::add_edges(r, {7.0});
    EXPECT_EQ(r.edge_count, 1u);
    EXPECT_EQ(r.edges[0], 7.0);
}

// A reset forgets the odd places found so far along with the edges; its
// storage, radians per pulse and model stay.
TEST(TachFifo, ResetForgetsEdgesAndOddPlaces) {
    tach_fifo_channel r = narotest::tach_record(naro::kTwoPi / 4, true, 16);
    // A missing pulse, later a step back (each judged two edges on).
    narotest::add_edges(r, {1.0, 2.0, 3.0, 5.0, 6.0, 7.0, 8.0, 9.0, 8.5, 10.0, 11.0});
    EXPECT_EQ(r.odd_places, 2u);
    EXPECT_EQ(r.last_descent, 8u);
    r.odd_places_posted = 1;
    double *edges = r.edges.get();
    double *coef_a = r.coef_a.get();
    naro::reset_tach_record(r);
    EXPECT_EQ(r.edge_count, 0u);
    EXPECT_EQ(r.last_descent, 0u);
    EXPECT_EQ(r.odd_places, 0u);
    EXPECT_EQ(r.odd_places_posted, 0u);
    EXPECT_EQ(r.last_odd_edge, 0u);
    for (std::uint32_t k = 0; k < 16; ++k) EXPECT_EQ(naro::span_state(&r, 0, 0), -1) << k;
    EXPECT_EQ(r.edges.get(), edges);
    EXPECT_EQ(r.coef_a.get(), coef_a);
    EXPECT_EQ(r.capacity, 16u);
    EXPECT_EQ(r.angle_per_pulse, naro::kTwoPi / 4);
}

// Edge times of a shaft: ppr pulses per revolution of an angle curve.
std::vector<double> pulses(int count, double (*time_of_pulse)(double)) {
    std::vector<double> t;
    for (int k = 0; k < count; ++k) t.push_back(time_of_pulse(k));
    return t;
}

// The judge of odd places: a missing or an extra pulse is one place whose odd
// edges are exactly the glitch or the two edges around the gap, whatever the
// shaft does around it; real run-ups, jitter, tooth patterns, a start from
// standstill and a stop and restart are no place at all.
TEST(TachFifo, OddPlacesAreTheFaultsAndNothingElse) {
    struct Case {
        const char *name;
        std::vector<double> edges;
        std::vector<std::uint64_t> odd;  // the odd edges; none: no place
    };
    std::vector<Case> cases;
    auto steady = [](int n, double period) {
        std::vector<double> t;
        for (int k = 0; k < n; ++k) t.push_back(1.0 + k * period);
        return t;
    };
    // No place.
    {
        std::vector<double> t{0.0};  // 1 ppr, the interval shrinking x1.45 per revolution
        double interval = 1.0;
        for (int k = 0; k < 14; ++k) t.push_back(t.back() + (interval /= 1.45));
        cases.push_back({"1 ppr, speed x1.45 per revolution", t, {}});
        std::vector<double> d{0.0};  // and growing (a coast-down)
        interval = 0.01;
        for (int k = 0; k < 14; ++k) d.push_back(d.back() + (interval *= 1.45));
        cases.push_back({"1 ppr, speed / 1.45 per revolution", d, {}});
    }
    // 60 ppr at 45,600 RPM/s (760 rev/s^2) from standstill: angle 380 t^2.
    cases.push_back({"60 ppr, 45600 RPM/s from standstill",
                     pulses(3000, [](double k) { return std::sqrt(k / 60.0 / 380.0); }), {}});
    cases.push_back({"1 ppr, start from standstill", pulses(40, [](double k) { return std::sqrt(k / 5.0); }), {}});
    {
        std::vector<double> t = steady(400, 1.0 / 1200.0);  // 60 ppr at 20 rev/s, sigma 2 % per edge
        std::uint64_t seed = 12345;
        for (size_t k = 1; k < t.size(); ++k) {
            double g = 0.0;  // sum of 12 uniforms: roughly normal, unit variance
            for (int i = 0; i < 12; ++i) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                g += static_cast<double>(seed >> 11) / 9007199254740992.0;
            }
            t[k] += (g - 6.0) * 0.02 / 1200.0;
        }
        cases.push_back({"60 ppr, jitter 2 %", t, {}});
        std::vector<double> tooth{1.0};  // a +-10 % tooth pattern at 60 ppr
        const double pattern[] = {1.1, 0.9, 1.05, 0.95, 1.0, 0.92, 1.08};
        for (int k = 0; k < 300; ++k) tooth.push_back(tooth.back() + pattern[k % 7] / 1200.0);
        cases.push_back({"60 ppr, +-10 % tooth pattern", tooth, {}});
    }
    for (double stop_at : {0.5, 0.1, 0.9}) {
        for (double pause : {0.0, 0.3, 2.0}) {
            // 1 ppr, down to standstill at a stop_at-revolution offset from a
            // pulse, resting for pause seconds, then up again at the same rate.
            std::vector<double> t;
            for (int k = 12; k >= 0; --k) t.push_back(10.0 - std::sqrt((k + stop_at) / 5.0));
            for (int k = 0; k < 12; ++k) t.push_back(10.0 + pause + std::sqrt((k + 1.0 - stop_at) / 5.0));
            cases.push_back({"1 ppr, stop and restart", t, {}});
        }
    }
    // One place.
    {
        std::vector<double> t = steady(40, 0.125);
        t.erase(t.begin() + 20);
        cases.push_back({"8 ppr, one missing pulse", t, {19, 20}});
        std::vector<double> two = steady(200, 1.0 / 600.0);
        two.erase(two.begin() + 100, two.begin() + 102);
        cases.push_back({"60 ppr, two adjacent missing pulses", two, {99, 100}});
        std::vector<double> r{0.0};  // a missing pulse in the x1.45 run-up
        double interval = 1.0;
        for (int k = 0; k < 16; ++k) r.push_back(r.back() + (interval /= 1.45));
        r.erase(r.begin() + 8);
        cases.push_back({"1 ppr, missing pulse, speed x1.45 per revolution", r, {7, 8}});
        for (double f : {0.05, 0.3, 0.5, 0.95}) {
            std::vector<double> x = steady(40, 0.125);
            x.insert(x.begin() + 21, x[20] + f * 0.125);
            cases.push_back({"8 ppr, one extra pulse", x, {21}});
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tach_fifo_channel r = narotest::tach_record(naro::kTwoPi, false);
        narotest::add_edges(r, c.edges);
        EXPECT_EQ(r.odd_places, c.odd.empty() ? 0u : 1u);
        std::vector<std::uint64_t> odd;
        for (std::uint64_t k = 0; k < r.edge_count; ++k)
            if (r.marks[naro::edge_slot(&r, k)] & naro::kOddEdge) odd.push_back(k);
        EXPECT_EQ(odd, c.odd);
    }
}

// A record's span is told only once its newest edge is final; an odd edge
// anywhere in it refuses it at once; in order mode the newest edge counts only
// as the pair of intervals ending at it judged it; a data gap between two
// edges breaks every span across it.
TEST(TachFifo, SpanStates) {
    tach_fifo_channel r = narotest::tach_record(naro::kTwoPi, false);
    narotest::add_edges(r, {1.0, 2.0, 3.0, 4.0, 5.0});
    EXPECT_EQ(naro::span_state(&r, 0, 3), 1);   // edge 4 has come after edge 3
    EXPECT_EQ(naro::span_state(&r, 0, 4), -1);  // the newest edge is not final
    EXPECT_EQ(naro::span_state(&r, 2, 9), -1);
    narotest::add_edges(r, {7.0});               // a pulse missing between 5 and 7: judged two edges on
    EXPECT_EQ(naro::span_state(&r, 0, 3), 1);
    EXPECT_EQ(naro::span_state(&r, 0, 4), -1);
    narotest::add_edges(r, {8.0, 9.0, 10.0});
    EXPECT_EQ(r.odd_places, 1u);
    EXPECT_EQ(naro::span_state(&r, 0, 3), 1);
    EXPECT_EQ(naro::span_state(&r, 0, 4), 0);
    EXPECT_EQ(naro::span_state(&r, 5, 6), 0);
    EXPECT_EQ(naro::span_state(&r, 6, 7), 1);
    // The edge before the gap was judged by the pair ending after it: order
    // mode's newest edge is then the true edge it is.
    EXPECT_EQ(naro::span_state_newest_open(&r, 1, 4), 1);
    EXPECT_EQ(naro::span_state_newest_open(&r, 1, 5), 0);
    // A data gap: no interval, no place, and no span across it.
    r.break_next = true;
    narotest::add_edges(r, {50.0, 51.0, 52.0, 53.0, 54.0});
    EXPECT_EQ(r.odd_places, 1u);
    EXPECT_EQ(naro::span_state(&r, 8, 10), 0);
    EXPECT_EQ(naro::span_state(&r, 9, 11), 1);
}

// Making a record gives it an empty ring and no model; when memory runs out
// the record is left exactly as it was.
TEST(TachFifo, MakeRecordAllOrNothing) {
    tach_fifo_channel r = narotest::tach_record(naro::kTwoPi, true, 16);
    narotest::add_edges(r, {1.0, 2.0, 1.5});
    double *edges = r.edges.get();
    naro::alloc_hook() = {0, 1, false};
    EXPECT_EQ(naro::make_tach_record(r, 64, 0.5), NARO_E_NO_MEMORY);
    naro::alloc_hook() = {0, 0, false};
    EXPECT_EQ(r.edges.get(), edges);
    EXPECT_EQ(r.capacity, 16u);
    EXPECT_EQ(r.edge_count, 3u);
    EXPECT_EQ(r.angle_per_pulse, naro::kTwoPi);
    EXPECT_NE(r.coef_a, nullptr);

    ASSERT_EQ(naro::make_tach_record(r, 64, 0.5), 0);
    EXPECT_EQ(r.capacity, 64u);
    EXPECT_EQ(r.angle_per_pulse, 0.5);
    EXPECT_EQ(r.edge_count, 0u);
    EXPECT_EQ(r.last_descent, 0u);
    EXPECT_EQ(r.odd_places, 0u);
    EXPECT_EQ(r.coef_a, nullptr);
    EXPECT_EQ(r.coef_b, nullptr);
    for (std::uint32_t k = 0; k < 64; ++k) ASSERT_EQ(r.edges[k], 0.0) << k;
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
        SCOPED_TRACE(testing::Message() << c.tach_channels << " channels, phase ref " << c.phase_ref);
        naro::tach_bank bank;
        narotest::make_bank(bank, c.tach_channels, c.phase_ref, c.ppr);
        const int records = c.tach_channels > 0 ? c.tach_channels : 1;
        EXPECT_EQ(bank.count, records);
        for (int j = 0; j < records; ++j) {
            EXPECT_EQ(bank.records[j].angle_per_pulse, c.angle[j]) << "record " << j;
            EXPECT_EQ(bank.records[j].capacity, 32768u);
            EXPECT_EQ(bank.records[j].coef_a, nullptr);
        }
        EXPECT_EQ(bank.speed_index, c.freq_index);
        EXPECT_EQ(bank.phase_index, c.phase_index);
        EXPECT_EQ(&bank.speed(), &bank.records[c.freq_index]);
        EXPECT_EQ(&bank.phase(), &bank.records[c.phase_index]);
    }
    narotest::Session refused(tach_args(2, -1, 60));
    EXPECT_EQ(refused.init_result(), NARO_E_PHASE_REF_CHANNEL);
}

}  // namespace
