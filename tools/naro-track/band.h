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

// How long before the end of the samples the library has been given the
// first point of a record it makes from then on can lie, at the most: every
// level of its FIFO holds 32768 samples' time in order mode and 65536 in edge
// mode (include/naro_resample.h), and a record is made only while its
// samples are held. Twice that here, for the filters' delays.
double record_reach_seconds(const Options &o, double rate);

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
  // of pulses behind the latest; one further back throws ToolError. Two
  // revolutions of pulses more are kept before each record's window, for
  // its phase reference (revolutions_since_pulse).
  void trail(std::vector<double> &trail);
  // Lets go of the pulses before t but for a window and two revolutions of
  // them: a run without records keeps only those a record starting after t
  // can read (see record_reach_seconds).
  void let_go_before(double t);
  // Pulses let go so far: times()[i] is the run's pulse dropped() + i.
  int64_t dropped() const { return dropped_; }
  const std::vector<double> &times() const { return edges_; }

private:
  const std::vector<double> &edges_;
  std::vector<double> *trail_ = nullptr;
  void let_go(size_t unneeded);
  int ppr_;
  size_t window_pulses_, keep_;
  int64_t dropped_ = 0;
};

} // namespace track

#endif
