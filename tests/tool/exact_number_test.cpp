// naro-track's exact_number, which every number of its .csv and .json goes
// through, against the plain search it shortens: the fewest significant
// digits of %g, counted up from the whole part's, that read back to the
// same double. Doubles of every kind: edge cases, random bit patterns,
// short decimals, sample values of integer recordings, times and speeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "io.h"

namespace {

std::string plain_exact_number(double v) {
  char buf[48];
  if (!std::isfinite(v)) {
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  int p = 1;
  const double a = std::fabs(v);
  if (a >= 1.0 && a < 1e17) p = std::min(17, static_cast<int>(std::floor(std::log10(a))) + 1);
  for (; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

TEST(ExactNumber, EdgeCasesAsThePlainSearch) {
  const double cases[] = {0.0, -0.0, 1.0, -1.0, 10.0, 0.1, 0.3, 2.5, 1e-5, 123.456, 99999999999999999.0,
                          1e16, 1e17, 9.999999999999999e16, 123456789012345678.0, 1e22, 1e23, 5e-324,
                          2.2250738585072014e-308, 1.7976931348623157e308, 1.0 / 3.0, 2.0 / 3.0 * 1e-9,
                          6000.000000000001, 51200.0, std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (double v : cases) EXPECT_EQ(track::exact_number(v), plain_exact_number(v)) << "bits of " << plain_exact_number(v);
}

TEST(ExactNumber, ManyDoublesAsThePlainSearch) {
  std::mt19937_64 g(2027);
  long differ = 0;
  for (int i = 0; i < 50000; ++i) {
    const uint64_t bits = g();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    const double values[] = {any,
                             std::ldexp(static_cast<double>(static_cast<int64_t>(g() >> 40)), -static_cast<int>(g() % 60)),
                             static_cast<double>(g() % 1000000) / 1000.0,
                             static_cast<double>(static_cast<int16_t>(g())) / 32768.0,
                             static_cast<double>(g() % 3000000) / 51200.0,
                             600.0 + static_cast<double>(g() % 100000) / 7.0};
    for (double v : values) {
      if (std::isnan(v)) continue;
      const std::string got = track::exact_number(v), want = plain_exact_number(v);
      if (got != want && ++differ <= 5) ADD_FAILURE() << got << " where the plain search writes " << want;
    }
  }
  EXPECT_EQ(differ, 0);
}

} // namespace
