#include "band.h"

#include <naro_resample.h>

#include <algorithm>
#include <cmath>

#include "resample/record_rule.h"

namespace track {

// The level and the flat band are the library's own rules (record_rule.h).
double max_valid_order(const Options &o, double rate, double rpm_max) {
  const double f = std::fabs(rpm_max) / 60.0;
  if (!(f > 0.0)) return o.edge ? o.ppr / 2.0 : o.max_order;
  const bool filtered = o.oversample == NARO_OVERSAMPLE_1;
  if (o.edge) return std::min(o.ppr / 2.0, naro::level_flat_band_hz(rate, 0, filtered) / f);
  const int level = naro::record_level(rate, f, o.max_order);
  return std::min(o.max_order, naro::level_flat_band_hz(rate, level, filtered) / f);
}

FastestSpeed::FastestSpeed(const Options &o, const std::vector<double> &edge_times)
    : edges_(edge_times), ppr_(o.ppr),
      window_pulses_(static_cast<size_t>(naro::record_window_pulses(o.ppr, o.order_resolution))) {}

double FastestSpeed::rpm(double t, double trigger_rpm) const {
  double top = std::fabs(trigger_rpm);
  size_t i = static_cast<size_t>(std::lower_bound(edges_.begin(), edges_.end(), t) - edges_.begin());
  i = i > 0 ? i - 1 : 0;
  for (size_t k = i + 1; k < edges_.size() && k <= i + window_pulses_; ++k)
    top = std::max(top, 60.0 / ((edges_[k] - edges_[k - 1]) * ppr_));
  return top;
}

} // namespace track
