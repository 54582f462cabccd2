// naro-track's order spectra of records given on stdin, printed for the
// Python map to be compared with (test_live.py).
//   stdin: "POINTS ORDER_RESOLUTION MAX_ORDER RMS RECORDS ORDERS..." then, per
//   record, its highest valid order and its POINTS values (text, %.17g)
//   stdout: per record, the amplitudes of orders() ("nan" where masked), then
//   the amplitude and phase (degrees) of each ORDER
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "order_spectrum.h"

int main() {
  int points = 0, rms = 0;
  long long records = 0;
  double res = 0.0, max_order = 0.0;
  std::string line;
  std::getline(std::cin, line);
  std::istringstream head(line);
  if (!(head >> points >> res >> max_order >> rms >> records)) return 2;
  std::vector<double> exact;
  for (double k; head >> k;) exact.push_back(k);
  track::OrderSpectrum spectrum(points, res, max_order, rms != 0, exact);
  std::vector<double> rec(static_cast<size_t>(points)), amp(spectrum.orders().size());
  for (long long r = 0; r < records; ++r) {
    double max_valid = 0.0;
    if (!(std::cin >> max_valid)) return 2;
    for (double &v : rec)
      if (!(std::cin >> v)) return 2;
    spectrum.amplitudes(rec.data(), max_valid, amp.data());
    for (double a : amp) std::printf("%.17g ", a);
    for (size_t i = 0; i < exact.size(); ++i) {
      const std::complex<double> v = spectrum.at_order(rec.data(), i);
      std::printf("%.17g %.17g ", spectrum.amplitude_of(v), std::arg(v) * 180.0 / 3.14159265358979323846);
    }
    std::printf("\n");
  }
  return 0;
}
