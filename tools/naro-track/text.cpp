/*
 * Formats numbers, sizes, counts, channel lists, time spans and library codes as text for
 * naro-track's messages; split divides a time into whole seconds and a fraction.
 */
#include "text.h"

#include <naro_resample.h>

#include <cmath>
#include <cstdio>

namespace track {

namespace {

std::string library_message(int32_t code) {
  char msg[256];
  // A nonzero return from the library's lookup gives "unknown code" instead of the buffer.
  if (NAROResample_error_message(code, sizeof msg, msg) != 0) return "unknown code";
  return msg;
}

} // namespace

std::string library_says(int32_t code) { return library_message(code) + " (" + std::to_string(code) + ")"; }

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string count_text(double v) {
  char buf[64];
  // Below 1e12 the count is whole ("%.0f"); from there "%.3g" switches to an exponent, e.g. 2.5e12
  // gives "2.5e+12".
  std::snprintf(buf, sizeof buf, v < 1e12 ? "%.0f" : "%.3g", v);
  return buf;
}

std::string bytes_text(double b) {
  if (b >= 1e18) return count_text(b) + " bytes";
  const char *units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
  int u = 0;
  // Divides by 1000 until below 1000 or at PB: 2.5e9 steps through kB and MB to 2.5 GB.
  while (b >= 1000.0 && u < 5) {
    b /= 1000.0;
    ++u;
  }
  return (u == 0 ? fixed(b, 0) : fixed(b, 1)) + " " + units[u];
}

std::string count_of(long long n, const char *noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string channel_list(const std::vector<int> &c) {
  std::string s;
  for (size_t i = 0; i < c.size(); ++i) s += (i ? ", " : "") + std::to_string(c[i]);
  return s;
}

std::string span_text(double a, double b) { return fixed(a, 3) + " s to " + fixed(b, 3) + " s"; }

void split(double t, double &s, double &f) {
  s = std::floor(t);
  // floor keeps f in [0, 1) for negative times too: -0.25 gives s -1, f 0.75.
  f = t - s;
}

} // namespace track
