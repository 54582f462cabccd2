// Searches over a channel's held edges. Edges are held as they were given, so
// their times may go back; while no held edge is earlier than the one before
// it, the first edge that passes a threshold test is found by bisection, and
// otherwise by the walk from the oldest held edge. Both give the same edge.
#include "tach/tach.h"

namespace naro {

namespace {

// The first held edge for which later(t) holds, when later never goes from
// true back to false along the held edges.
template <typename Later>
std::uint64_t bisect(const tach_fifo_channel *r, Later later) noexcept {
    std::uint64_t lo = oldest_edge(r), hi = r->edge_count;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (later(edge_time(r, mid))) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

template <typename Later>
std::uint64_t walk(const tach_fifo_channel *r, Later later) noexcept {
    for (std::uint64_t i = oldest_edge(r); i < r->edge_count; ++i)
        if (later(edge_time(r, i))) return i;
    return r->edge_count;
}

}  // namespace

// Both tests are false for every time or true for every time when bound is
// not a number, so the bisection still finds what the walk finds.
std::uint64_t first_edge_not_before_scan(const tach_fifo_channel *r, double bound) noexcept {
    return walk(r, [bound](double t) { return !(t < bound); });
}

std::uint64_t first_edge_not_before(const tach_fifo_channel *r, double bound) noexcept {
    if (!held_edges_in_order(r)) return first_edge_not_before_scan(r, bound);
    return bisect(r, [bound](double t) { return !(t < bound); });
}

std::uint64_t first_edge_after_scan(const tach_fifo_channel *r, double bound) noexcept {
    return walk(r, [bound](double t) { return t > bound; });
}

std::uint64_t first_edge_after(const tach_fifo_channel *r, double bound) noexcept {
    if (!held_edges_in_order(r)) return first_edge_after_scan(r, bound);
    return bisect(r, [bound](double t) { return t > bound; });
}

}  // namespace naro
