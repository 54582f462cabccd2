#include "band.h"

#include <naro_resample.h>

#include <algorithm>
#include <cmath>

namespace track {

namespace {

// The input filter is flat (within 0.01 dB) up to its input rate / 5.12, the
// same ratio the level choice uses; unfiltered samples are taken up to the
// rate / 2.56.
constexpr double kFilteredBand = 1.0 / 5.12;
constexpr double kUnfilteredBand = 1.0 / 2.56;

} // namespace

// The level choice halves the rate while the rate / 5.12 still exceeds twice
// the frequency of the highest order, and each level is flat up to its
// filter's input rate / 5.12.
double max_valid_order(const Options &o, double rate, double rpm_max) {
  const double f = std::fabs(rpm_max) / 60.0;
  if (!(f > 0.0)) return o.edge ? o.ppr / 2.0 : o.max_order;
  if (o.edge) {
    const double band = rate * (o.oversample == NARO_OVERSAMPLE_1 ? kFilteredBand : kUnfilteredBand);
    return std::min(o.ppr / 2.0, band / f);
  }
  double level_rate = rate / 5.12;
  const double limit = f * 2.0 * o.max_order;
  int level = 0;
  while (level_rate > limit && level < 6) {
    level_rate *= 0.5;
    ++level;
  }
  double band;
  if (level == 0) band = rate * (o.oversample == NARO_OVERSAMPLE_1 ? kFilteredBand : kUnfilteredBand);
  else band = rate / std::ldexp(1.0, level - 1) * kFilteredBand;
  return std::min(o.max_order, band / f);
}

// The window is the record's span of pulses and three more, as the library
// takes it.
FastestSpeed::FastestSpeed(const Options &o, const std::vector<double> &edge_times)
    : edges_(edge_times), ppr_(o.ppr),
      window_pulses_(static_cast<size_t>(std::min(1e9, std::floor(o.ppr / o.order_resolution + 0.5))) + 3) {}

double FastestSpeed::rpm(double t, double trigger_rpm) const {
  double top = std::fabs(trigger_rpm);
  size_t i = static_cast<size_t>(std::lower_bound(edges_.begin(), edges_.end(), t) - edges_.begin());
  i = i > 0 ? i - 1 : 0;
  for (size_t k = i + 1; k < edges_.size() && k <= i + window_pulses_; ++k)
    top = std::max(top, 60.0 / ((edges_[k] - edges_[k - 1]) * ppr_));
  return top;
}

} // namespace track
