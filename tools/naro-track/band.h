// The flat band of a record: the highest order the samples it is built from
// hold, at the fastest speed within the record's window of pulses.
#ifndef NARO_TRACK_BAND_H
#define NARO_TRACK_BAND_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "options.h"

namespace track {

// The highest order in the flat band of the samples a record at `rpm_max`
// (its fastest speed) is built from: in order mode, the band of the FIFO
// level the library reads at that speed; in edge mode, the input's band, and
// at most half the pulses per revolution.
double max_valid_order(const Options &o, double rate, double rpm_max);

// A record's fastest speed in RPM, from the pulses over its window (the
// record's span of pulses and three more, as the library takes it), or the
// trigger speed where the pulses do not cover it.
class FastestSpeed {
public:
  FastestSpeed(const Options &o, const std::vector<double> &edge_times);
  double rpm(double t, double trigger_rpm);
  // From here on the pulses before the latest record's window are let go
  // from `trail`, the vector read (a live run's pulses, appended as they are
  // found): its memory stays flat in the run's length. The answers stay
  // those of the whole list while no record goes back more than a window
  // of pulses behind the latest; one further back throws ToolError.
  void trail(std::vector<double> &trail);
  // Pulses let go so far: times()[i] is the run's pulse dropped() + i.
  int64_t dropped() const { return dropped_; }
  const std::vector<double> &times() const { return edges_; }

private:
  const std::vector<double> &edges_;
  std::vector<double> *trail_ = nullptr;
  int ppr_;
  size_t window_pulses_;
  int64_t dropped_ = 0;
};

} // namespace track

#endif
