// The demo's machine: a run-up synthesised sample by sample, for the demo's
// recording and for the live demo, which plays the same samples in real time.
#ifndef NARO_TRACK_RUN_UP_H
#define NARO_TRACK_RUN_UP_H

#include <complex>
#include <cstdint>
#include <random>

namespace track {

// The run-up: 12 s at 25600 Hz, the shaft speeding up evenly from 600 to
// 6000 RPM. Two vibration sensors carry orders 1, 2 and 3.5 shaped by a
// structural resonance at 160 Hz (Q 8), the resonance ringing at its own
// frequency, and noise; channel 2 is a tachometer giving one pulse per
// revolution (0 V, 0.8 V high for a quarter of a turn). Played on past its
// end, the shaft coasts down to 600 RPM in as long and runs up again, in
// turn, the shaft angle continuous.
struct RunUp {
  double rate = 25600.0;
  double seconds = 12.0;
  double rpm0 = 600.0, rpm1 = 6000.0;
  double resonance = 160.0, q = 8.0;
  static constexpr int kChannels = 3;

  // Shaft angle in revolutions at time t.
  double revolutions(double t) const;
  double shaft_hz(double t) const;
  std::complex<double> response(double f) const {
    double x = f / resonance;
    return 1.0 / std::complex<double>(1.0 - x * x, x / q);
  }
};

// The run-up's frames one after another (kChannels samples each).
class RunUpSynth {
public:
  explicit RunUpSynth(const RunUp &run) : run_(run), rng_(20261213) {}
  // The next n frames into out (n x kChannels doubles).
  void next(double *out, int64_t n);
  int64_t frames_done() const { return done_; }

private:
  RunUp run_;
  std::mt19937_64 rng_;
  std::normal_distribution<double> noise_{0.0, 1.0};
  int64_t done_ = 0;
};

} // namespace track

#endif
