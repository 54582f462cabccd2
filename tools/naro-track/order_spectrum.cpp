/*
 * Turns fixed-length records into order amplitudes with a Hann window, one forward FFT per record,
 * and a division by the window's sum. Orders that fall between bins get their value from a direct
 * sum against windowed kernels built once in the constructor. amplitudes() reuses the in_ and out_
 * buffers, so calls on one object must not overlap. Two free functions give a time's angle in
 * revolutions after a pulse and rotate a value to that pulse.
 */
#include "order_spectrum.h"

#include <kissfft/kissfft.hh>

#include <algorithm>
#include <cmath>
#include <limits>

namespace track {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

struct OrderSpectrum::Fft {
  explicit Fft(int n) : plan(static_cast<size_t>(n), false) {}
  kissfft<double> plan;
};

OrderSpectrum::OrderSpectrum(int points, double order_resolution, double max_order, bool rms,
                             const std::vector<double> &exact)
    : n_(points), rms_(rms), fft_(std::make_unique<Fft>(points)) {
  window_.resize(static_cast<size_t>(n_));
  for (int k = 0; k < n_; ++k) {
    // The periodic Hann window divides by n, not n-1, so its sum is n/2. For n=4 the window is 0,
    // 0.5, 1, 0.5 and gain_ is 2.
    window_[k] = 0.5 - 0.5 * std::cos(2.0 * kPi * k / n_);
    gain_ += window_[k];
  }
  for (int i = 0; i <= n_ / 2; ++i) {
    const double order = i * order_resolution;
    // The 1e-9 relative slack keeps a bin that lands on max_order despite rounding.
    if (max_order > 0.0 && !(order <= max_order + 1e-9 * max_order)) break;
    orders_.push_back(order);
  }
  for (double k : exact) {
    std::vector<std::complex<double>> kernel(static_cast<size_t>(n_));
    for (int j = 0; j < n_; ++j) {
      // The record spans 1/order_resolution revolutions, so point j lies j/(n·resolution)
      // revolutions in.
      const double theta = j / (n_ * order_resolution); // revolutions of point j
      // A windowed cosine of amplitude A sums to about A·gain/2 at its positive frequency, so the
      // factor 2/gain makes the magnitude read A.
      kernel[j] = window_[j] * std::exp(std::complex<double>(0.0, -2.0 * kPi * k * theta)) / gain_ * 2.0;
    }
    kernels_.push_back(std::move(kernel));
  }
  in_.resize(static_cast<size_t>(n_));
  out_.resize(static_cast<size_t>(n_));
}

OrderSpectrum::~OrderSpectrum() = default;

void OrderSpectrum::amplitudes(const double *rec, double max_valid, double *out) {
  for (int j = 0; j < n_; ++j) in_[j] = rec[j] * window_[j];
  fft_->plan.transform(in_.data(), out_.data());
  const double limit = max_valid * (1.0 + 1e-12);
  for (size_t i = 0; i < orders_.size(); ++i) {
    double a = std::abs(out_[i]) / gain_;
    // Bins above 0 are doubled to add their mirror at negative frequency. For n=8, bin 4 is the
    // Nyquist bin and is halved back.
    if (i > 0) a *= 2.0;
    if (n_ % 2 == 0 && static_cast<int>(i) == n_ / 2) a /= 2.0; // the Nyquist bin has no mirror image
    if (rms_ && i > 0) a /= std::sqrt(2.0);
    // The 1e-12 relative slack keeps an order equal to max_valid.
    out[i] = orders_[i] <= limit ? a : std::numeric_limits<double>::quiet_NaN();
  }
}

// i indexes the `exact` list given to the constructor and must be below its size. This takes n
// multiplications per order and uses no FFT.
std::complex<double> OrderSpectrum::at_order(const double *rec, size_t i) const {
  const std::vector<std::complex<double>> &kernel = kernels_[i];
  std::complex<double> sum = 0.0;
  for (int j = 0; j < n_; ++j) sum += rec[j] * kernel[j];
  return sum;
}

PulseAngle revolutions_since_pulse(const std::vector<double> &pulses, int64_t first, int ppr, double t) {
  PulseAngle a;
  if (!std::isfinite(t) || ppr < 1) return a;
  const auto n = static_cast<int64_t>(pulses.size());
  // The latest pulse at or before t, then the latest once-per-revolution one.
  const int64_t at = static_cast<int64_t>(std::upper_bound(pulses.begin(), pulses.end(), t) - pulses.begin()) - 1;
  if (at < 0) return a;
  // This steps back to the latest pulse whose run number (first + index) is a multiple of ppr. For
  // first=5, ppr=4, at=6, the run number is 11, 11 % 4 = 3, so i=3 (run number 8).
  const int64_t i = at - (first + at) % ppr;
  if (i - ppr < 0) return a;
  if (i + ppr >= n) {
    // Only the pulse a revolution after i is missing, and a longer pulse list could supply it.
    a.later = true;
    return a;
  }
  const double t0 = pulses[static_cast<size_t>(i - ppr)], t1 = pulses[static_cast<size_t>(i)],
               t2 = pulses[static_cast<size_t>(i + ppr)];
  // Lagrange through (t0, -1), (t1, 0), (t2, 1), in the Python package's order.
  a.revolutions = -1.0 * (t - t1) * (t - t2) / ((t0 - t1) * (t0 - t2)) + 1.0 * (t - t0) * (t - t1) / ((t2 - t0) * (t2 - t1));
  return a;
}

std::complex<double> refer_to_pulse(std::complex<double> v, double order, double revolutions) {
  // For order 2 at 0.25 revolutions the angle is -π, so the value is negated.
  const double angle = -2.0 * kPi * order * revolutions;
  return v * std::complex<double>(std::cos(angle), std::sin(angle));
}

} // namespace track
