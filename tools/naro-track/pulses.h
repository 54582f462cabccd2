// The pulse times of a tracking run: the pulse channel's edges, a pulse
// file's times or pulses generated from the speed estimated from the
// vibration; what they say about the shaft, and where an estimate has none.
#ifndef NARO_TRACK_PULSES_H
#define NARO_TRACK_PULSES_H

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "plan.h"
#ifdef NARO_TRACK_SPEED
#include "speed_source.h"
#endif

namespace track {

// Where the pulse times the tool passes to the library come from. A pulse
// file is one; another source (for example pulse times computed from a
// vibration channel) implements the same two calls.
class PulseSource {
public:
  virtual ~PulseSource() = default;
  // Every pulse time before `t_end`, in order, split into seconds and fraction.
  virtual void take_until(double t_end, std::vector<double> &sec, std::vector<double> &frac) = 0;
  // All of the source's times, for the checks before the run.
  virtual const std::vector<double> &times() const = 0;
  virtual std::string describe() const = 0;
  virtual int64_t used() const = 0;
};

// What the pulse times say about the shaft, and whether they look like a
// tachometer at all.
struct PulseCheck {
  int64_t pulses = 0;
  double rpm_first = 0.0, rpm_last = 0.0, rpm_lo = INFINITY, rpm_hi = -INFINITY;
  int64_t jumps = 0;
  std::string first_jump;
  bool implausible = false;
  std::string evidence;
};

PulseCheck check_pulses(const std::vector<double> &t, int ppr, double rate);

// The pulse check taken pulse by pulse: the same figures as check_pulses
// over the same times, from the last few times and a few speeds at either
// end, so that a live run keeps no list of its pulses for it.
class PulseChecker {
public:
  explicit PulseChecker(int ppr) : ppr_(ppr) {}
  void add(double t);
  PulseCheck result(double rate) const;

private:
  static constexpr size_t kEnd = 5; // intervals whose median is the speed at either end
  int ppr_;
  int64_t pulses_ = 0;
  double before_ = 0.0, last_ = 0.0; // the two latest times
  double rpm_last_ = 0.0;            // the speed of the latest interval
  double rpm_lo_ = INFINITY, rpm_hi_ = -INFINITY;
  int64_t jumps_ = 0;
  std::string first_jump_;
  std::vector<double> first_;   // the speeds of the first kEnd intervals
  double latest_[kEnd] = {};    // those of the last kEnd, a ring
};

// Stretches where the speed estimate lost the order: from the last frame
// with a speed before each lost run to the first one after it, where the
// generated pulses stop and start again. A record reaching into one is left
// out: its shaft angle there would be invented.
// The estimate also starts half an analysis frame into the recording and
// ends half a frame before its end: records reaching beyond the first or
// the last generated pulse are left out too (a warning, not a fault).
struct SpeedCover {
  std::vector<std::pair<double, double>> gaps;
  double from = -INFINITY, to = INFINITY;
  // A block from t0 to t1 at a place where the pulses stop for a gap.
  bool at_gap(double t0, double t1) const;
  // 0: covered; 1: a record from t reaching into a lost stretch; 2: beyond the estimate.
  int touches(double t, double rpm, double order_resolution) const;
};

// The pulses of a run.
struct Pulses {
  std::unique_ptr<PulseSource> source; // null for a pulse channel
  // The pulse channel's edges: all of them in a batch run; in a live run,
  // those found so far from the window of the latest record on (see
  // FastestSpeed::trail).
  std::vector<double> analog_edges;
  bool trailing = false; // analog_edges keeps only the edges the records still need
  std::vector<int> speed_channels;     // the channels a speed estimate reads
#ifdef NARO_TRACK_SPEED
  SpeedSourceSettings speed_settings;
  SpeedSource speed;
#endif
  PulseCheck check;
  SpeedCover cover;
  const std::vector<double> &edge_times() const { return source ? source->times() : analog_edges; }
};

// Finds, reads or estimates the pulses, and checks them; throws ToolError on
// a refusal. The pulse channel read before (for a pulse channel); the
// recording's frames (for the memory an estimate takes).
Pulses gather_pulses(const Options &o, const Plan &plan, PulseChannel &pulse_channel, int64_t frames,
                     const Crossing &crossing);

} // namespace track

#endif
