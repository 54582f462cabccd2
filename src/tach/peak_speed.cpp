// Peak shaft speed over a record's edge window, from the shortest interval
// between consecutive edges; also the check that the window's edges have all
// arrived and are still held.
#include "naro_resample.h"
#include "tach/tach.h"

namespace naro {

std::int32_t speed_window_stats(const tach_fifo_channel *r, std::int32_t pulses_per_rev, std::uint64_t window_edges,
                                std::uint64_t window_end, double *max_rev_per_s) noexcept {
    if (window_end > r->edge_count) return NARO_E_NO_TACH_DATA;
    const std::uint64_t start = window_end - window_edges;
    if (r->edge_count > r->capacity && start < r->edge_count - r->capacity) return NARO_E_TACH_FIFO_OVERFLOW;
    double min_interval = edge_time(r, start + 1) - edge_time(r, start);
    for (std::uint64_t k = start + 2; k < window_end; ++k) {
        const double interval = edge_time(r, k) - edge_time(r, k - 1);
        if (interval < min_interval) min_interval = interval;
    }
    *max_rev_per_s = (1.0 / min_interval) / static_cast<double>(pulses_per_rev);
    return 0;
}

}  // namespace naro
