#include "band.h"

#include <naro_resample.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "resample/record_rule.h"

namespace track {

namespace {

// Pulses let go from a trail at a time, at the least.
constexpr size_t kTrailBatch = 1024;

} // namespace

// The level and the flat band are the library's own rules (record_rule.h).
double max_valid_order(const Options &o, double rate, double rpm_max) {
  const double f = std::fabs(rpm_max) / 60.0;
  if (!(f > 0.0)) return o.edge ? o.ppr / 2.0 : o.max_order;
  const bool filtered = o.oversample == NARO_OVERSAMPLE_1;
  if (o.edge) return std::min(o.ppr / 2.0, naro::level_flat_band_hz(rate, 0, filtered) / f);
  const int level = naro::record_level(rate, f, o.max_order);
  return std::min(o.max_order, naro::level_flat_band_hz(rate, level, filtered) / f);
}

double record_reach_seconds(const Options &o, double rate) { return 2.0 * (o.edge ? 65536.0 : 32768.0) / rate; }

FastestSpeed::FastestSpeed(const Options &o, const std::vector<double> &edge_times)
    : edges_(edge_times), ppr_(o.ppr),
      window_pulses_(static_cast<size_t>(naro::record_window_pulses(o.ppr, o.order_resolution))),
      keep_(window_pulses_ + 2 * static_cast<size_t>(std::max(o.ppr, 1))) {}

void FastestSpeed::trail(std::vector<double> &trail) {
  if (&trail != &edges_) throw ToolError("internal: the pulses let go are not the ones read");
  trail_ = &trail;
}

double FastestSpeed::rpm(double t, double trigger_rpm) {
  double top = std::fabs(trigger_rpm);
  size_t i = static_cast<size_t>(std::lower_bound(edges_.begin(), edges_.end(), t) - edges_.begin());
  // Below the first pulse kept, the pulse before t was let go.
  if (i == 0 && dropped_ > 0)
    throw ToolError("internal: a record at " + std::to_string(t) + " s comes after pulses before it were let go");
  i = i > 0 ? i - 1 : 0;
  for (size_t k = i + 1; k < edges_.size() && k <= i + window_pulses_; ++k)
    top = std::max(top, 60.0 / ((edges_[k] - edges_[k - 1]) * ppr_));
  // Pulses more than a window (and two revolutions) before this record's
  // are let go: a record up to a window further back still finds its pulses.
  let_go(i > keep_ ? i - keep_ : 0);
  return top;
}

void FastestSpeed::let_go_before(double t) {
  const auto before = static_cast<size_t>(std::lower_bound(edges_.begin(), edges_.end(), t) - edges_.begin());
  let_go(before > keep_ ? before - keep_ : 0);
}

// In batches, so that the vector moves rarely.
void FastestSpeed::let_go(size_t unneeded) {
  if (trail_ && unneeded >= kTrailBatch && unneeded * 2 >= trail_->size()) {
    trail_->erase(trail_->begin(), trail_->begin() + static_cast<std::ptrdiff_t>(unneeded));
    dropped_ += static_cast<int64_t>(unneeded);
  }
}

} // namespace track
