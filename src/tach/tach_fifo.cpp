// Tachometer FIFO: a ring of edge times per tach record, the record of odd
// places among them, and the per-edge speed model arrays that order mode
// needs.
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/memory.h"
#include "common/trace.h"
#include "tach/tach.h"

namespace naro {

void configure_tach_bank(tach_bank &b, std::int32_t num_tach_channels, std::int32_t phase_ref_channel,
                         std::uint32_t debug_flags) noexcept {
    const std::int32_t n = num_tach_channels > 0 ? num_tach_channels : 1;
    const std::int32_t p = phase_ref_channel;
    const bool one = p < 0 || p >= n || n <= 1;
    b.count = n;
    b.speed_index = one ? 0 : (p == 0 ? 1 : 0);
    b.phase_index = one ? 0 : (p != 0 ? 1 : 0);
    b.debug_flags = debug_flags;
}

std::int32_t make_tach_record(tach_fifo_channel &r, std::uint32_t capacity, double angle_per_pulse) noexcept {
    owned_array<double> edges = make_owned_array<double>(capacity);
    owned_array<std::uint8_t> marks = make_owned_array<std::uint8_t>(capacity);
    if (!edges || !marks) return NARO_E_NO_MEMORY;
    r.edges = std::move(edges);
    r.marks = std::move(marks);
    r.capacity = capacity;
    r.angle_per_pulse = angle_per_pulse;
    r.coef_a.reset();
    r.coef_b.reset();
    reset_tach_record(r);
    return 0;
}

std::int32_t allocate_tach_fifo(tach_bank &b, std::int32_t pulses_per_rev) noexcept {
    trace_internal(b.debug_flags, trace_event::allocate_tach_fifo);
    const std::int32_t n = b.count;
    for (std::int32_t i = 0; i < n; ++i) {
        // With two records the phase reference gives one pulse per revolution.
        const double radians_per_pulse =
            (i == b.phase_index && n > 1) ? kTwoPi : kTwoPi / static_cast<double>(pulses_per_rev);
        const std::int32_t rc = make_tach_record(b.records[i], kTachCapacity, radians_per_pulse);
        if (rc != 0) return rc;  // the bank's owner releases the rest
    }
    return 0;
}

void deallocate_tach_fifo(tach_bank &b) noexcept {
    trace_internal(b.debug_flags, trace_event::deallocate_tach_fifo);
    for (tach_fifo_channel &r : b.records) {
        r.edges.reset();
        r.marks.reset();
        r.coef_a.reset();
        r.coef_b.reset();
    }
}

void reset_tach_record(tach_fifo_channel &r) noexcept {
    r.edge_count = 0;
    r.last_descent = 0;
    r.odd_places = r.odd_places_posted = r.last_odd_edge = 0;
    r.break_next = false;
}

void reset_tach_fifo(tach_bank &b) noexcept {
    trace_internal(b.debug_flags, trace_event::reset_tach_fifo);
    for (std::int32_t i = 0; i < b.count; ++i) reset_tach_record(b.records[i]);
}

void shift_tach_times(tach_bank &b, double move) noexcept {
    for (std::int32_t j = 0; j < b.count; ++j) {
        tach_fifo_channel &r = b.records[j];
        for (std::uint64_t k = oldest_edge(&r); k < r.edge_count; ++k) r.edges[edge_slot(&r, k)] += move;
    }
}

std::uint64_t take_new_odd_places(tach_bank &b) noexcept {
    std::uint64_t found = 0;
    for (std::int32_t j = 0; j < b.count; ++j) {
        tach_fifo_channel &r = b.records[j];
        found += r.odd_places - r.odd_places_posted;
        r.odd_places_posted = r.odd_places;
    }
    return found;
}

bool store_edge(tach_fifo_channel *r, double t) noexcept {
    // Only finite times at or after the origin are edges.
    if (!(t >= 0.0) || !std::isfinite(t)) return false;
    const std::uint64_t k = r->edge_count;
    // An edge earlier than the one before it ends the time order of the held
    // edges until it has left the ring.
    if (k >= 1 && t < edge_time(r, k - 1)) r->last_descent = k;
    r->edges[edge_slot(r, k)] = t;
    if (r->marks) r->marks[edge_slot(r, k)] = r->break_next && k > 0 ? kBreakBefore : 0;
    r->break_next = false;
    r->edge_count += 1;
    // The pair of intervals ending two edges back can be judged now.
    if (r->marks && k >= 4) judge_pair(r, k - 2);
    return true;
}

bool intervals_agree(double earlier, double later) noexcept {
    return earlier > 0.0 && later > 0.0 && later <= earlier * kIntervalRatio && earlier <= later * kIntervalRatio;
}

namespace {

// The interval that ends at edge j, when edges j - 1 and j are held and no
// data gap lies between them.
bool interval(const tach_fifo_channel *r, std::uint64_t j, double *v) noexcept {
    if (j < 1 || j - 1 < oldest_edge(r) || j >= r->edge_count) return false;
    if (r->marks && (r->marks[edge_slot(r, j)] & kBreakBefore)) return false;
    *v = edge_time(r, j) - edge_time(r, j - 1);
    return true;
}

// Positive intervals ending at edges j - 1 ... j + count - 2 (count of them).
bool positive_intervals(const tach_fifo_channel *r, std::uint64_t j, int count, double *v) noexcept {
    if (j < 1) return false;
    for (int i = 0; i < count; ++i)
        if (!interval(r, j - 1 + static_cast<std::uint64_t>(i), &v[i]) || !(v[i] > 0.0)) return false;
    return true;
}

// The pair of intervals ending at edges j - 1 and j disagrees.
bool pair_disagrees(const tach_fifo_channel *r, std::uint64_t j) noexcept {
    double a = 0.0, b = 0.0;
    if (j < 2 || !interval(r, j - 1, &a) || !interval(r, j, &b)) return false;
    return !intervals_agree(a, b);
}

// The interval ending at edge m holds n >= 2 pulse intervals (pulses missing).
bool missing_at(const tach_fifo_channel *r, std::uint64_t m) noexcept {
    if (m < 3) return false;
    double v[5];  // intervals ending at m - 2 ... m + 2
    if (!positive_intervals(r, m - 1, 5, v)) return false;
    const double before = v[0], a = v[1], gap = v[2], c = v[3], after = v[4];
    if (!(gap > a && gap > c && (gap > kIntervalRatio * a || gap > kIntervalRatio * c))) return false;
    const double trend_before = a / before, trend_after = after / c;
    if (!(trend_before <= trend_after * kTrendRatio && trend_after <= trend_before * kTrendRatio)) return false;
    const double n = std::round(gap / std::sqrt(a * c));
    if (!(n >= 2.0 && n <= 1.0e6)) return false;
    // The n intervals the trend from a to c predicts, a rho + a rho^2 + ...
    // + a rho^n, summed in closed form (n may be large).
    const double log_rho = std::log(c / a) / (n + 1.0);
    const double sum = log_rho == 0.0 ? a * n : a * std::exp(log_rho) * std::expm1(n * log_rho) / std::expm1(log_rho);
    return std::fabs(gap - sum) <= 0.25 * sum / n;
}

// How far the intervals on either side of edge g are from adding up to one
// pulse interval, relative to it (a glitch at g when within kSumTolerance);
// infinite when they are not a pair that disagrees with its neighbours.
double extra_misfit(const tach_fifo_channel *r, std::uint64_t g) noexcept {
    constexpr double kNever = 1.0e300;
    if (g < 2) return kNever;
    double v[4];  // intervals ending at g - 1 ... g + 2
    if (!positive_intervals(r, g, 4, v)) return kNever;
    const double a = v[0], x = v[1], y = v[2], c = v[3];
    if (intervals_agree(a, x) && intervals_agree(x, y) && intervals_agree(y, c)) return kNever;
    // The intervals around the split one are two pulses apart: they agree
    // within two steps of the ratio (a shaft coming out of a stop does not).
    if (!(a <= c * kIntervalRatio * kIntervalRatio && c <= a * kIntervalRatio * kIntervalRatio)) return kNever;
    const double one = std::sqrt(a * c);
    return std::fabs((x + y) - one) / one;
}

bool is_odd(const tach_fifo_channel *r, std::uint64_t k) noexcept {
    return (r->marks[edge_slot(r, k)] & kOddEdge) != 0;
}

// Marks edges first ... last odd, as judged from the pair ending at edge j.
void mark_odd(tach_fifo_channel *r, std::uint64_t j, std::uint64_t first, std::uint64_t last) noexcept {
    if (r->odd_places == 0 || first > r->last_odd_edge + 2) r->odd_places += 1;
    for (std::uint64_t k = first; k <= last; ++k)
        r->marks[edge_slot(r, k)] |= k == j ? (kOddEdge | kOddFromOwnPair) : kOddEdge;
    if (last > r->last_odd_edge) r->last_odd_edge = last;
}

}  // namespace

void judge_pair(tach_fifo_channel *r, std::uint64_t j) noexcept {
    if (!pair_disagrees(r, j)) return;
    double a = 0.0, b = 0.0, before = 0.0, after = 0.0;
    interval(r, j - 1, &a);
    interval(r, j, &b);
    // A pair next to an odd edge already found belongs to that place.
    if (is_odd(r, j - 2) || is_odd(r, j - 1) || is_odd(r, j)) return;
    if (a > 0.0 && b > 0.0) {
        // A missing pulse or an extra one explains the pair; of two glitches
        // that could, the one whose intervals add up better.
        if (missing_at(r, j)) return mark_odd(r, j, j - 1, j);
        if (missing_at(r, j - 1)) return mark_odd(r, j, j - 2, j - 1);
        const double before_j = extra_misfit(r, j - 1), at_j = extra_misfit(r, j);
        if (before_j <= kSumTolerance && before_j <= at_j) return mark_odd(r, j, j - 1, j - 1);
        if (at_j <= kSumTolerance) return mark_odd(r, j, j, j);
        if (b > a) {
            // The intervals grew into the long one, or it follows the first
            // of a run: the shaft slowed down towards a stop.
            if (!interval(r, j - 2, &before) || !(before > 0.0) || a >= before) return;
        } else {
            // The intervals go on shrinking after the short one: the shaft
            // starts from standstill (or again after a stop).
            if (interval(r, j + 1, &after) && after > 0.0 && after < b) return;
        }
    }
    mark_odd(r, j, j - 1, j);
}

namespace {

// The edges that were final once the first n edges had arrived (n <= stored).
std::uint64_t settled_among(const tach_fifo_channel *r, std::uint64_t n) noexcept {
    if (n < 2) return 0;
    // Pairs ending at the two newest edges are judged when two more arrive.
    if (pair_disagrees(r, n - 2)) return n - 3;
    if (pair_disagrees(r, n - 1)) return n - 2;
    return n - 1;
}

}  // namespace

std::uint64_t settled_edges(const tach_fifo_channel *r) noexcept { return settled_among(r, r->edge_count); }

std::uint64_t settling_edge(const tach_fifo_channel *r, std::uint64_t k) noexcept {
    // Edge k is final once the edge after it has arrived and no pair that
    // disagrees is still unjudged; the count of final edges never falls as
    // edges arrive, so the first count that passes k names the edge.
    for (std::uint64_t n = k + 2; n <= r->edge_count; ++n)
        if (settled_among(r, n) > k) return n - 1;
    return r->edge_count;
}

namespace {

std::int32_t span_state_of(const tach_fifo_channel *r, std::uint64_t first, std::uint64_t last,
                           std::uint8_t newest_mask, std::uint64_t settle_last) noexcept {
    if (first < oldest_edge(r)) first = oldest_edge(r);
    if (!r->marks) return 1;
    const std::uint64_t stored = r->edge_count;
    for (std::uint64_t k = first; k <= last && k < stored; ++k) {
        const std::uint8_t m = r->marks[edge_slot(r, k)];
        if ((m & (k == last ? newest_mask : kOddEdge)) || (k > first && (m & kBreakBefore))) return 0;
    }
    if (last >= stored) return -1;
    return settle_last < settled_edges(r) ? 1 : -1;
}

}  // namespace

std::int32_t span_state(const tach_fifo_channel *r, std::uint64_t first, std::uint64_t last) noexcept {
    return span_state_of(r, first, last, kOddEdge, last);
}

std::int32_t span_state_newest_open(const tach_fifo_channel *r, std::uint64_t first, std::uint64_t last) noexcept {
    if (last <= first) return span_state(r, first, last);
    return span_state_of(r, first, last, kOddFromOwnPair, last - 1);
}

bool newest_interval_short(const tach_fifo_channel *r, std::uint64_t last) noexcept {
    if (last < 3) return false;
    double v[3];  // intervals ending at last - 2 ... last
    if (!positive_intervals(r, last - 1, 3, v)) return false;
    const double predicted = v[1] * v[1] / v[0];
    return v[2] < predicted * (1.0 - kHoldTolerance);
}

std::int32_t rpm_around_time(const tach_fifo_channel *r, double t, double *rpm) noexcept {
    const std::uint64_t first = oldest_edge(r);
    if (r->edge_count < first + 3) return 0;
    // The first held edge later than t, by bisection over the held edges.
    std::uint64_t lo = first, hi = r->edge_count;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (edge_time(r, mid) > t) hi = mid;
        else lo = mid + 1;
    }
    const std::uint64_t k = lo > first ? lo - 1 : first;
    // The triple that starts at edge k, then its neighbours, skipping any
    // that holds an odd edge.
    const std::int64_t shifts[] = {0, 1, 2, -1, -2};
    for (std::int64_t d : shifts) {
        if (d < 0 && k < first + static_cast<std::uint64_t>(-d)) continue;
        const std::uint64_t s = static_cast<std::uint64_t>(static_cast<std::int64_t>(k) + d);
        if (s + 2 >= r->edge_count) return 0;
        const std::int32_t state = span_state(r, s, s + 2);
        if (state < 0) return 0;
        if (state == 0) continue;
        return rpm_at_time(r, s + 2, t, rpm) == 0 ? 1 : -1;
    }
    return -2;
}

std::int32_t store_edges(tach_fifo_channel &r, std::int32_t count, const double *seconds, const double *fractions,
                         double origin_seconds, double origin_fraction) noexcept {
    if (count <= 0) return 0;
    const std::uint64_t start = r.edge_count;
    std::int32_t stored = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        const double t = (seconds[k] - origin_seconds) + (fractions[k] - origin_fraction);
        if (store_edge(&r, t)) ++stored;
    }
    if (r.coef_a && r.coef_b && stored > 0) update_speed_coefs(&r, stored, start);
    return stored;
}

void send_tach_to_fifo(tach_bank &b, const std::int32_t *edge_counts, const double *const *edge_seconds,
                       const double *const *edge_fractions, double origin_seconds, double origin_fraction) noexcept {
    trace_internal(b.debug_flags, trace_event::send_tach_to_fifo);
    for (std::int32_t j = 0; j < b.count; ++j) {
        if (edge_counts[j] <= 0) continue;  // a channel without edges may pass null times
        store_edges(b.records[j], edge_counts[j], edge_seconds[j], edge_fractions[j], origin_seconds, origin_fraction);
    }
}

bool make_speed_model_arrays(std::int32_t records, speed_model_arrays *out) noexcept {
    *out = speed_model_arrays{};
    for (std::int32_t j = 0; j < records; ++j) {
        // Zeroed, so that no slot is ever read undefined.
        out->coef_a[j] = make_owned_array<double>(kTachCapacity);
        out->coef_b[j] = make_owned_array<double>(kTachCapacity);
        if (!out->coef_a[j] || !out->coef_b[j]) {
            *out = speed_model_arrays{};
            return false;
        }
    }
    return true;
}

void install_speed_model_arrays(tach_fifo_channel *records, std::int32_t count, speed_model_arrays *arrays) noexcept {
    for (std::int32_t j = 0; j < count; ++j) {
        records[j].coef_a = std::move(arrays->coef_a[j]);
        records[j].coef_b = std::move(arrays->coef_b[j]);
    }
}

}  // namespace naro
