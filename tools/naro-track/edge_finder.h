// The pulse channel's edges found sample by sample, as the library finds
// them: the same edges whether the channel comes whole or block by block.
#ifndef NARO_TRACK_EDGE_FINDER_H
#define NARO_TRACK_EDGE_FINDER_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace track {

// A rising (falling) edge where the signal crosses the level after it was
// below level - hysteresis (above level + hysteresis), the time interpolated
// between the two samples.
class EdgeFinder {
public:
  EdgeFinder(double rate, double level, double hyst, bool falling)
      : rate_(rate), level_(falling ? -level : level), hyst_(hyst), falling_(falling) {}
  // The next n samples, every `stride`-th from v, each divided by `factor`
  // unless it is 1; the edges found are appended to `edges`.
  void take(const double *v, int64_t n, int64_t stride, double factor, std::vector<double> &edges) {
    for (int64_t i = 0; i < n; ++i, ++k_) {
      double x = v[i * stride];
      if (factor != 1.0) x /= factor;
      if (!std::isfinite(x)) {
        prev_ = NAN;
        armed_ = false;
        continue;
      }
      if (falling_) x = -x;
      if (x < level_ - hyst_) armed_ = true;
      if (armed_ && x >= level_ && std::isfinite(prev_) && prev_ < level_) {
        edges.push_back((static_cast<double>(k_ - 1) + (level_ - prev_) / (x - prev_)) / rate_);
        armed_ = false;
      }
      prev_ = x;
    }
  }

private:
  double rate_, level_, hyst_;
  bool falling_;
  bool armed_ = false;
  double prev_ = NAN;
  int64_t k_ = 0;
};

} // namespace track

#endif
