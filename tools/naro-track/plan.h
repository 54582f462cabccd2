// The plan of a tracking run, made before the library sees a sample: which
// channels the session takes, the calibration, the pulse channel read in a
// first pass (its range and edges), the pulse-channel crossing, and the size
// of the run.
#ifndef NARO_TRACK_PLAN_H
#define NARO_TRACK_PLAN_H

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "io.h"
#include "options.h"

namespace track {

// Output buffer of one process call.
constexpr int64_t kCallBufferBytes = int64_t{64} << 20;

// Divides each channel by its sensitivity.
struct Calibration {
  std::vector<double> factor; // per channel of the recording, 1 where none given
  void apply(double *frames, int64_t n, int fc) const;
};

// The recording and the channels a run takes from it.
struct Plan {
  std::unique_ptr<Source> src;
  int fc = 0;        // channels of the recording
  double rate = 0.0; // its sample rate
  bool analog = false, estimated = false;
  // The channels written, and those the session takes: the written channels
  // first, then the pulse channel if it is not among them, so that each
  // record starts with the written channels.
  std::vector<int> out_channels, session_channels;
  int freq_ref = 0; // the pulse channel's place among the session channels
  int nsess = 0, nout = 0;
  Calibration cal;
};

// Opens the recording and lays out its channels; throws ToolError on a
// recording or a channel the run cannot take.
Plan make_plan(const Options &o);
// The same for a source opened by the caller (a live stream: its length is
// not known).
Plan make_plan(const Options &o, std::unique_ptr<Source> src);

struct ChannelScan {
  int64_t nonfinite = 0;
  int64_t first_bad = -1, last_bad = -1; // sample numbers
  double lo = INFINITY, hi = -INFINITY;  // finite values only
  // Counts the non-finite samples of n more samples, every `stride`-th from
  // `v`, the first being sample `first`; leaves the range alone.
  void take_faults(const double *v, int64_t n, int64_t stride, int64_t first);
};

// Per channel the finite range and the non-finite samples, and the frames
// the file really holds. (The tracking pass counts only the non-finite
// samples of the channels the session takes: the range serves the pulse
// channel's crossing, found in the pass before.)
struct Scan {
  std::vector<ChannelScan> channels;
  int64_t frames = 0;
  // Takes n more frames of fc channels (calibrated).
  void take(const double *frames, int64_t n, int fc);
};

// The pulse channel as one pass over the recording gives it: its scan, the
// frames read, and its calibrated samples, kept in a temporary file for the
// search for edges once the crossing is known.
struct PulseChannel {
  ChannelScan scan;
  int64_t frames = 0;
  std::unique_ptr<Spill> samples;
};

PulseChannel read_pulse_channel(const Options &o, const Plan &plan);

// The pulse-channel crossing: as given, or found from the channel's range.
struct Crossing {
  double level = 0.0, hysteresis = 0.0;
};

Crossing find_crossing(const Options &o, const Plan &plan, const PulseChannel &pulse_channel);

// Edge times of the pulse channel, found as the library finds them.
std::vector<double> find_edges(PulseChannel &pulse_channel, double rate, double level, double hyst, bool falling);

// What the settings cost: the record length they give, the records they can
// produce and the memory both take.
struct SizeEstimate {
  double length = 0.0, records = 0.0;
  double out_bytes = 0.0, work_bytes = 0.0;
};

SizeEstimate estimate_size(const Options &o, const Plan &plan, int64_t frames, size_t edges,
                           size_t speed_channels);

// Prints the estimate (unless quiet) and refuses one above --max-bytes.
void check_size(const Options &o, const SizeEstimate &size);

void check_interrupt();

} // namespace track

#endif
