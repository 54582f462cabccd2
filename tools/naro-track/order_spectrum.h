// The order spectrum of a record as `python3 -m naroresample plot` draws it:
// Hann window, amplitudes corrected for the window's coherent gain (a
// sinusoid of amplitude A at order k shows A), RMS when the run is labelled
// RMS, the orders cropped at the highest order resolved and the cells above
// the record's highest valid order left out (NaN). Also the complex value of
// chosen orders exactly where they are, for their tracks and limits.
#ifndef NARO_TRACK_ORDER_SPECTRUM_H
#define NARO_TRACK_ORDER_SPECTRUM_H

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace track {

class OrderSpectrum {
public:
  // Records of `points` points spanning 1/order_resolution revolutions;
  // orders above max_order (when > 0) are cropped; `rms`: amplitudes above
  // order 0 divided by sqrt 2. `exact` lists the orders of at_order().
  OrderSpectrum(int points, double order_resolution, double max_order, bool rms,
                const std::vector<double> &exact = {});
  ~OrderSpectrum();
  OrderSpectrum(const OrderSpectrum &) = delete;
  OrderSpectrum &operator=(const OrderSpectrum &) = delete;

  const std::vector<double> &orders() const { return orders_; }
  // The amplitudes of one channel's record (`points` values) into out
  // (orders().size() values), NaN above max_valid.
  void amplitudes(const double *rec, double max_valid, double *out);
  // The peak complex value (window-corrected, phase of the cosine) of
  // exact[i]; its amplitude in the run's convention is amplitude_of().
  std::complex<double> at_order(const double *rec, size_t i) const;
  double amplitude_of(std::complex<double> v) const { return rms_ ? std::abs(v) / std::sqrt(2.0) : std::abs(v); }

private:
  struct Fft;
  int n_;
  bool rms_;
  std::vector<double> window_, orders_;
  double gain_ = 0.0;
  std::vector<std::vector<std::complex<double>>> kernels_; // window x e^{-2 pi i k theta} / gain x 2
  std::unique_ptr<Fft> fft_;
  std::vector<std::complex<double>> in_, out_;
};

// The shaft angle in revolutions from the once-per-revolution pulse at or
// before t to t, from a quadratic angle through that pulse and those a
// revolution either side (exact for a constant acceleration), as the Python
// package's revolutions_since_pulse computes it. `pulses` are a run's pulse
// times in order, the first of them its pulse number `first`; with `ppr`
// pulses per revolution the run's pulses 0, ppr, 2 ppr ... are taken for the
// once-per-revolution ones. NaN when the pulses do not reach around t; then
// `later` tells whether a pulse still to come can give it.
struct PulseAngle {
  double revolutions = NAN;
  bool later = false;
};
PulseAngle revolutions_since_pulse(const std::vector<double> &pulses, int64_t first, int ppr, double t);

// The complex value of order k referred to the once-per-revolution pulse,
// `revolutions` after which the record starts: the value times
// e^{-2 pi i k revolutions}.
std::complex<double> refer_to_pulse(std::complex<double> v, double order, double revolutions);

} // namespace track

#endif
