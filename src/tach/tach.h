// Tachometer path: edge rings per tach channel, the resampling buffer, the
// per-edge quadratic speed model with its look-ups, and the peak speed over a
// record's edge window.
#pragma once
#include <cstdint>

#include "common/memory.h"

namespace naro {

constexpr std::uint32_t kTachCapacity = 32768;
// Ring positions are taken by mask, so the capacity must be a power of two.
static_assert(kTachCapacity >= 2 && (kTachCapacity & (kTachCapacity - 1)) == 0,
              "the tach ring capacity must be a power of two");
// Edge records a session holds: one per tach channel, or one for the analog
// tachometer when the session has none.
constexpr std::int32_t kMaxTachRecords = 2;
constexpr double kTwoPi = 6.283185307179586;

struct tach_fifo_channel {
    double angle_per_pulse = 0.0;  // radians per pulse
    owned_array<double> edges;   // capacity edge times, seconds from the time origin
    std::uint32_t capacity = 0;
    std::uint64_t edge_count = 0;  // edges stored since the last reset
    // Newest edge stored earlier than the one before it (0: none since the
    // last reset). While it is no longer held, or is the oldest edge held,
    // the held edges are in time order and the look-ups may bisect.
    std::uint64_t last_descent = 0;
    owned_array<double> coef_a;  // per-edge speed model (order mode only), or null
    owned_array<double> coef_b;
    // Per slot: kOddEdge when the edge is excluded from every record and
    // every speed triple (a glitch, or an edge next to a missing pulse), and
    // kBreakBefore when the time before the edge is no pulse interval (the
    // first edge the analog tachometer found after a data gap).
    owned_array<std::uint8_t> marks;
    // The next edge stored follows a data gap.
    bool break_next = false;
    // Places where pulses are missing or extra, counted as they are judged;
    // the process call posts -1007 once for each.
    std::uint64_t odd_places = 0;
    std::uint64_t odd_places_posted = 0;
    std::uint64_t last_odd_edge = 0;  // newest edge marked odd
};
constexpr std::uint8_t kOddEdge = 1;
constexpr std::uint8_t kBreakBefore = 2;
// Marked odd by the judgement of the pair of intervals that ends at the edge
// itself (known once the edge after next has arrived).
constexpr std::uint8_t kOddFromOwnPair = 4;

// The level-crossing detector of an analog tachometer: the last sample seen
// and whether the hysteresis has re-armed it. Carried across process calls,
// so that a crossing between two calls is found too.
struct analog_detector {
    double prev_value = 0.0;
    std::int16_t armed = 0;
};
// A new run of samples: no sample seen, and the detector armed.
inline void restart_analog_detector(analog_detector &d) noexcept {
    d.prev_value = 0.0;
    d.armed = 1;
}

// The samples of one process call as the analog tachometer reads them: its
// channel of each block, the number of the first sample (the samples stored
// before), the time base, and the trigger settings.
struct analog_input {
    const double *data;
    std::int32_t num_blocks;
    std::int32_t block_size;
    std::int32_t num_channels;
    std::int32_t channel;
    std::uint64_t first_index;
    double sample_period;
    double data_start_time;
    double level;
    double hysteresis;
    bool rising;
};
// Stores an edge in rec for every crossing of the level (with the slope the
// settings name) once the signal has moved beyond the hysteresis band.
void detect_analog_tach_edges(analog_detector &d, const analog_input &in, tach_fifo_channel &rec) noexcept;

// Two consecutive pulse intervals agree when neither is more than
// kIntervalRatio times the other (and both are positive). A missing pulse
// doubles an interval and an extra pulse splits one, so either makes a pair
// disagree, while a shaft that changes its speed by 10 % from one pulse to
// the next changes the interval by a factor of 1.1 only.
constexpr double kIntervalRatio = 1.5;
bool intervals_agree(double earlier, double later) noexcept;
// The judgement of a pair of intervals that disagree (kept loose, so that no
// real run-up is taken for a fault):
//  - a missing pulse: one interval holds n >= 2 pulse intervals: it is longer
//    than both neighbours and than 1.5 times one of them, the trend of the intervals before it
//    matches the trend after it within kTrendRatio, and it lies within a
//    quarter of a pulse interval of the n intervals that trend predicts.
//    Both edges around it are odd.
//  - an extra pulse: two consecutive intervals add up to the geometric mean
//    of their neighbours within kSumTolerance, and those neighbours agree
//    within 1.5 x 1.5. The edge between them is odd; of two edges that could
//    be the glitch, the one whose intervals add up better.
//  - a stop (the intervals grew into the long one, or it is the first of a
//    run) or a start (the intervals shrink after the short one): no fault.
//  - anything else: both edges of the later interval are odd.
// A pair is judged once the second edge after it has arrived. What such a
// rule cannot see: a fault that repeats on every other pulse for a long
// stretch (every other pulse missing looks like a shaft at half the speed),
// and a fault within the first three intervals of a run (no trend to compare).
constexpr double kTrendRatio = 1.2;
constexpr double kSumTolerance = 0.25;
// Judges the pair of intervals that ends at edge j (j >= 2, edges up to
// j + 2 stored): marks its odd edges and counts the place.
void judge_pair(tach_fifo_channel *r, std::uint64_t j) noexcept;
// Edges whose marks are final: every edge before the returned number (edge k
// is final once edge k + 1 has arrived and every disagreeing pair that ends
// at or before k + 1 has been judged).
std::uint64_t settled_edges(const tach_fifo_channel *r) noexcept;
// The edge whose arrival made edge k final (k + 1 when no pair that
// disagrees was waiting to be judged, up to k + 3 otherwise), whatever calls
// the edges came in; edge_count while edge k is not final yet. Never earlier
// for a later k: no edge becomes final before an earlier one.
std::uint64_t settling_edge(const tach_fifo_channel *r, std::uint64_t k) noexcept;
// Edges first ... last (no longer held ones left out) as a span of a record or
// a speed triple: 1 when no edge is odd, no data gap lies inside and all are
// final; 0 when one is odd or a gap lies inside (at once, even before the
// rest are final); -1 when it cannot be told yet.
std::int32_t span_state(const tach_fifo_channel *r, std::uint64_t first, std::uint64_t last) noexcept;
// The same for a span whose newest edge counts as odd only when the pair of
// intervals ending at it marked it (order mode: the record is made as soon as
// that edge arrives; what later edges tell about it cannot change it).
std::int32_t span_state_newest_open(const tach_fifo_channel *r, std::uint64_t first, std::uint64_t last) noexcept;
// An order-mode record is made the moment its window's newest edge arrives,
// unless the interval ending at that edge is shorter than the two before it
// predict: an extra pulse late in an interval (in its last third the pair of
// intervals ending at it still agrees) shortens the interval it ends, and is
// found only once later edges have arrived. The prediction is the geometric
// trend I[n-1]^2 / I[n-2], which a shaft at constant acceleration (up or
// down) or changing its speed by a constant factor per pulse meets or
// exceeds, so a smooth run is never held; a record whose newest interval
// falls short of it by more than kHoldTolerance waits until that edge is
// final. A glitch within kHoldTolerance of a pulse interval before the true
// edge (and the amount by which the trend falls short at strong acceleration,
// most of all within a few pulses of a standstill) is not seen: it bends the
// record's last stretch by that much, as edge jitter of that size would.
constexpr double kHoldTolerance = 0.02;
// Whether the interval ending at edge last (last >= 3, stored) falls short of
// the trend of the two before it; false when any of them is not held, is not
// positive or spans a data gap.
bool newest_interval_short(const tach_fifo_channel *r, std::uint64_t last) noexcept;
// The speed (RPM) at time t from the triple that starts at the edge at or
// before t (the first held edge when t precedes it): 1 when found, 0 when its
// edges have not all arrived yet; -1 when its times make no speed. When that
// triple holds an odd edge, the triples ending one and two edges later, then
// the two before it, in that order; -2 when every one of them does.
std::int32_t rpm_around_time(const tach_fifo_channel *r, double t, double *rpm) noexcept;

// Oldest edge still held in the ring.
inline std::uint64_t oldest_edge(const tach_fifo_channel *r) noexcept {
    return r->edge_count > r->capacity ? r->edge_count - r->capacity : 0;
}
inline std::uint64_t edge_slot(const tach_fifo_channel *r, std::uint64_t k) noexcept {
    return k & (static_cast<std::uint64_t>(r->capacity) - 1);
}
inline double edge_time(const tach_fifo_channel *r, std::uint64_t k) noexcept {
    return r->edges[edge_slot(r, k)];
}
// No held edge is earlier than the one before it.
inline bool held_edges_in_order(const tach_fifo_channel *r) noexcept {
    return r->last_descent <= oldest_edge(r);
}

// Searches over the held edges, oldest first. Each returns the first held
// edge that passes, or edge_count when none does. While the held edges are in
// time order they bisect; otherwise they scan, and the *_scan versions always
// scan (the reference the bisection is tested against).
// The first held edge that is not earlier than bound (!(t < bound)).
std::uint64_t first_edge_not_before(const tach_fifo_channel *r, double bound) noexcept;
std::uint64_t first_edge_not_before_scan(const tach_fifo_channel *r, double bound) noexcept;
// The first held edge later than bound (t > bound).
std::uint64_t first_edge_after(const tach_fifo_channel *r, double bound) noexcept;
std::uint64_t first_edge_after_scan(const tach_fifo_channel *r, double bound) noexcept;
// The angle look-up on one channel: walking from the oldest held edge while x
// is not before the previous edge (0 s before the oldest), the first edge
// later than x gives the located edge (the one before it) and the pulses
// past it from that edge's model; without a model the nearest edge, a tie
// going to the later one, and 0 pulses. 1 when located, 0 when not.
std::int32_t locate_angle_on(const tach_fifo_channel *r, double x, std::uint64_t *located_edge,
                             double *pulses_past_edge) noexcept;
std::int32_t locate_angle_scan(const tach_fifo_channel *r, double x, std::uint64_t *located_edge,
                               double *pulses_past_edge) noexcept;

// One record on its own. make_tach_record gives it an empty ring of capacity
// slots (a power of two) and its radians per pulse, and no speed model (order
// setup installs one): 0, or -1010 with the record left as it was.
std::int32_t make_tach_record(tach_fifo_channel &r, std::uint32_t capacity, double angle_per_pulse) noexcept;
// Forgets every edge and every odd place found among them; the storage, the
// radians per pulse and the speed model arrays stay.
void reset_tach_record(tach_fifo_channel &r) noexcept;
// Stores the edges of one call, given as split times (seconds + fraction),
// relative to the origin origin_seconds + origin_fraction; only times that
// store_edge takes are kept. Brings the speed model (when the record has one)
// up to date over the stored edges. Returns how many were stored; null times
// are never read when count <= 0.
std::int32_t store_edges(tach_fifo_channel &r, std::int32_t count, const double *seconds, const double *fractions,
                         double origin_seconds, double origin_fraction) noexcept;

// The session's tach records: one per tach channel, or one for the analog
// tachometer when the session has none; which of them gives the speed and
// which the phase (the same record when there is one). The bank-level calls
// print their internal trace line and run the record-level call on each
// record.
struct tach_bank {
    tach_fifo_channel records[kMaxTachRecords];
    std::int32_t count = 1;        // records in use
    std::int32_t speed_index = 0;  // the frequency reference
    std::int32_t phase_index = 0;  // the phase reference
    std::uint32_t debug_flags = 0;

    tach_fifo_channel &speed() noexcept { return records[speed_index]; }
    const tach_fifo_channel &speed() const noexcept { return records[speed_index]; }
    tach_fifo_channel &phase() noexcept { return records[phase_index]; }
    const tach_fifo_channel &phase() const noexcept { return records[phase_index]; }
};
// Lays the bank out for num_tach_channels (0: the analog tachometer's one
// record) with the phase reference on phase_ref_channel (-1: none); the
// speed is the other record when there are two. No storage is made.
void configure_tach_bank(tach_bank &b, std::int32_t num_tach_channels, std::int32_t phase_ref_channel,
                         std::uint32_t debug_flags) noexcept;
// Storage for every record in use: with two, the phase reference gives one
// pulse per revolution. 0, or -1010 (the bank's owner releases the rest).
std::int32_t allocate_tach_fifo(tach_bank &b, std::int32_t pulses_per_rev) noexcept;
void deallocate_tach_fifo(tach_bank &b) noexcept;
void reset_tach_fifo(tach_bank &b) noexcept;
// Stores the edges of one call, record j taking edge_counts[j] split times
// relative to the origin; a record without edges may pass null times.
void send_tach_to_fifo(tach_bank &b, const std::int32_t *edge_counts, const double *const *edge_seconds,
                       const double *const *edge_fractions, double origin_seconds, double origin_fraction) noexcept;
// The time origin moved back by `move` seconds: every held edge grows by it,
// so that it still names the same instant.
void shift_tach_times(tach_bank &b, double move) noexcept;
// Odd places (a missing or an extra pulse) found since the last call, over
// every record; each is reported once.
std::uint64_t take_new_odd_places(tach_bank &b) noexcept;
// Stores one edge time (relative to the origin) when it is finite and >= 0;
// returns whether it was stored.
bool store_edge(tach_fifo_channel *r, double t) noexcept;
// The per-edge speed model arrays that order mode needs: made in full
// (zeroed) for `records` edge records, or not at all (false) when memory runs
// out; then handed to the records, releasing their old arrays.
struct speed_model_arrays {
    owned_array<double> coef_a[kMaxTachRecords];
    owned_array<double> coef_b[kMaxTachRecords];
};
bool make_speed_model_arrays(std::int32_t records, speed_model_arrays *out) noexcept;
void install_speed_model_arrays(tach_fifo_channel *records, std::int32_t count, speed_model_arrays *arrays) noexcept;

// Speed model.
void update_speed_coefs(tach_fifo_channel *r, std::int32_t count, std::uint64_t start) noexcept;
std::int32_t rpm_at_time(const tach_fifo_channel *r, std::uint64_t n, double x, double *rpm) noexcept;
std::int32_t rpm_at_segment_edges(const tach_fifo_channel *r, std::uint64_t n, double *rpm_first,
                                  double *rpm_middle) noexcept;
std::int32_t time_at_rpm(const tach_fifo_channel *r, std::uint64_t n, double rpm, double *time) noexcept;

// Peak speed (revolutions per second) over edges window_end - window_edges ...
// window_end - 1 of a tach record: 0, -1000 (not all arrived) or -1006 (no
// longer held).
std::int32_t speed_window_stats(const tach_fifo_channel *r, std::int32_t pulses_per_rev, std::uint64_t window_edges,
                                std::uint64_t window_end, double *max_rev_per_s) noexcept;

}  // namespace naro
