// Tachometer FIFO: a ring of edge times per tach record, the record of odd
// places among them, and the per-edge speed model arrays that order mode
// needs.
#include <cmath>
#include <utility>

#include "session/memory.h"
#include "session/session.h"
#include "tach/tach.h"

namespace naro {

std::int32_t tach_record_count(const session_info *s) noexcept {
    return s->cfg.num_tach_channels > 0 ? s->cfg.num_tach_channels : 1;
}

std::int32_t make_tach_record(tach_fifo_channel &r, std::uint32_t capacity, double angle_per_pulse) noexcept {
    owned_array<double> edges = make_owned_array<double>(capacity);
    if (!edges) return NARO_E_NO_MEMORY;
    r.edges = std::move(edges);
    r.capacity = capacity;
    r.angle_per_pulse = angle_per_pulse;
    r.coef_a.reset();
    r.coef_b.reset();
    reset_tach_record(r);
    return 0;
}

std::int32_t allocate_tach_fifo(session_info *s) noexcept {
    trace_internal(s, "allocate_tach_fifo");
    const std::int32_t n = tach_record_count(s);
    for (std::int32_t i = 0; i < n; ++i) {
        // With two records the phase reference gives one pulse per revolution.
        const double angle =
            (i == s->cfg.phase_ref_channel && n > 1) ? kTwoPi : kTwoPi / static_cast<double>(s->cfg.pulses_per_rev);
        const std::int32_t rc = make_tach_record(s->tach_fifo[i], kTachCapacity, angle);
        if (rc != 0) return rc;  // the session's owner releases the rest
    }
    return 0;
}

void deallocate_tach_fifo(session_info *s) noexcept {
    trace_internal(s, "deallocate_tach_fifo");
    for (tach_fifo_channel &r : s->tach_fifo) {
        r.edges.reset();
        r.coef_a.reset();
        r.coef_b.reset();
    }
}

void reset_tach_record(tach_fifo_channel &r) noexcept {
    r.edge_count = 0;
    r.last_descent = 0;
    r.odd_places = r.odd_places_posted = r.last_odd_edge = 0;
}

void reset_tach_fifo(session_info *s) noexcept {
    trace_internal(s, "reset_tach_fifo");
    const std::int32_t n = tach_record_count(s);
    for (std::int32_t i = 0; i < n; ++i) reset_tach_record(s->tach_fifo[i]);
}

bool store_edge(tach_fifo_channel *r, double t) noexcept {
    // Only finite times at or after the origin are edges.
    if (!(t >= 0.0) || !std::isfinite(t)) return false;
    const std::uint64_t k = r->edge_count;
    // An edge earlier than the one before it ends the time order of the held
    // edges until it has left the ring.
    if (k >= 1 && t < edge_time(r, k - 1)) r->last_descent = k;
    r->edges[edge_slot(r, k)] = t;
    r->edge_count += 1;
    // A pair of intervals that disagree marks an odd place; disagreements
    // within two edges of the last one belong to the same place.
    if (k >= 2 && !intervals_agree(edge_time(r, k - 1) - edge_time(r, k - 2), t - edge_time(r, k - 1))) {
        if (r->odd_places == 0 || k > r->last_odd_edge + 2) r->odd_places += 1;
        r->last_odd_edge = k;
    }
    return true;
}

bool intervals_agree(double earlier, double later) noexcept {
    return earlier > 0.0 && later > 0.0 && later <= earlier * kIntervalRatio && earlier <= later * kIntervalRatio;
}

bool edges_agree(const tach_fifo_channel *r, std::uint64_t first, std::uint64_t last) noexcept {
    if (r->edge_count == 0) return true;
    if (first < oldest_edge(r)) first = oldest_edge(r);
    if (last >= r->edge_count) last = r->edge_count - 1;
    for (std::uint64_t k = first + 2; k <= last; ++k)
        if (!intervals_agree(edge_time(r, k - 1) - edge_time(r, k - 2), edge_time(r, k) - edge_time(r, k - 1)))
            return false;
    return true;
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
    if (k + 2 >= r->edge_count) return 0;
    return rpm_at_time(r, k + 2, t, rpm) == 0 ? 1 : -1;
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

void send_tach_to_fifo(session_info *s, const std::int32_t *edge_counts, const double *const *edge_seconds,
                       const double *const *edge_fractions) noexcept {
    trace_internal(s, "send_tach_to_fifo");
    const std::int32_t n = tach_record_count(s);
    for (std::int32_t j = 0; j < n; ++j) {
        if (edge_counts[j] <= 0) continue;  // a channel without edges may pass null times
        store_edges(s->tach_fifo[j], edge_counts[j], edge_seconds[j], edge_fractions[j], s->timebase.origin_seconds,
                    s->timebase.origin_fraction);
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
