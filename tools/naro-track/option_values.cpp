/*
 * Reads option values from text for the option table: numbers, whole numbers, channel lists, named
 * choices, byte sizes and sensitivities. Each reader either returns a checked value or calls
 * usage_error, which throws a ToolError with kExitUsage and a pointer to --help.
 */
#include "option_values.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "io.h"

namespace track {

[[noreturn]] void usage_error(const std::string &m) {
  throw ToolError(m + " (naro-track --help lists the options)", kExitUsage);
}

double parse_double(const std::string &name, const std::string &v) {
  // errno is cleared so that an ERANGE left by an earlier call is not taken for this one. end must
  // reach the terminator, so "12abc" and "" are refused; "inf" parses but fails isfinite.
  errno = 0;
  char *end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(d))
    usage_error(name + " needs a number, not '" + v + "'");
  return d;
}

double positive(const std::string &name, const std::string &v) {
  const double d = parse_double(name, v);
  if (!(d > 0.0)) usage_error(name + " must be > 0, not " + v);
  return d;
}

int parse_int(const std::string &name, const std::string &v) {
  errno = 0;
  char *end = nullptr;
  // Read as long long and then range-checked, so "3000000000" is refused instead of wrapping.
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX)
    usage_error(name + " needs a whole number, not '" + v + "'");
  return static_cast<int>(n);
}

std::vector<int> parse_list(const std::string &name, const std::string &v) {
  std::vector<int> out;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ',')) {
    // The search starts at position 1 so that a leading minus is a sign: "-3" is one number, "2-5"
    // gives 2, 3, 4, 5, and "-3--1" splits into -3 and -1.
    size_t dash = item.find('-', 1);
    if (dash == std::string::npos) {
      out.push_back(parse_int(name, item));
    } else {
      int a = parse_int(name, item.substr(0, dash));
      int b = parse_int(name, item.substr(dash + 1));
      if (b < a) usage_error(name + ": range '" + item + "' runs backwards");
      if (b - a > 100000) usage_error(name + ": range '" + item + "' is too long");
      for (int c = a; c <= b; ++c) out.push_back(c);
    }
  }
  if (out.empty()) usage_error(name + " needs a list of channels such as 0,2-3");
  // Each entry is compared with all earlier ones, so a channel named twice is refused even when
  // one naming comes from a range, as in "1,0-2".
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (out[i] == out[j]) usage_error(name + " names channel " + std::to_string(out[i]) + " twice");
  return out;
}

int choice(const std::string &name, const std::string &v, std::initializer_list<const char *> names) {
  int i = 0;
  std::string list;
  for (const char *n : names) {
    if (v == n) return i;
    // Builds the error text "a, b or c"; it is only used when no name matched.
    list += (i ? (i + 1 == static_cast<int>(names.size()) ? " or " : ", ") : "") + std::string(n);
    ++i;
  }
  usage_error(name + " is " + list + ", not '" + v + "'");
}

// "1000000", "500M", "2G": a size in bytes (decimal multiples).
int64_t parse_bytes(const std::string &name, const std::string &v) {
  // "500M" gives 500 × 1e6 = 5e8 bytes and "1.5G" gives 1.5e9. Only kilo accepts a lower-case
  // letter, so "2g" leaves "2g" for parse_double, which refuses it. Values under 1 or over 9e18
  // are refused, so the cast fits int64_t and drops any fraction.
  std::string digits = v;
  double scale = 1.0;
  if (!v.empty()) {
    switch (v.back()) {
    case 'k': case 'K': scale = 1e3; break;
    case 'M': scale = 1e6; break;
    case 'G': scale = 1e9; break;
    case 'T': scale = 1e12; break;
    default: break;
    }
    if (scale != 1.0) digits.pop_back();
  }
  const double d = parse_double(name, digits) * scale;
  if (!(d >= 1.0) || d > 9e18) usage_error(name + " needs a size in bytes such as 500M or 8G, not '" + v + "'");
  return static_cast<int64_t>(d);
}

// CH:VALUE[UNIT], e.g. 0:100mV/g, 2:10.2mV/(m/s^2) or 1:0.5 (no unit). The
// value is the recording's units per physical unit; a numerator of mV or uV
// reads the recording as volts.
void add_sensitivity(Options &o, const std::string &v) {
  const std::string usage = "--sensitivity is CHANNEL:VALUE[UNIT], for example 0:100mV/g, not '" + v + "'";
  const size_t colon = v.find(':');
  if (colon == std::string::npos) usage_error(usage);
  const int ch = parse_int("--sensitivity", v.substr(0, colon));
  if (ch < 0) usage_error(usage);
  const std::string rest = v.substr(colon + 1);
  const char *text = rest.c_str();
  char *end = nullptr;
  errno = 0;
  // strtod here may stop before the end, leaving the unit in end. "100mV/g" gives 100 and "mV/g",
  // so the factor becomes 0.1 and the unit "g".
  const double value = std::strtod(text, &end);
  if (end == text || errno == ERANGE || !std::isfinite(value) || !(value > 0.0))
    usage_error("--sensitivity needs a finite value above 0: '" + v + "'");
  std::string unit = end;
  Sensitivity s;
  s.factor = value;
  s.text = rest;
  if (!unit.empty()) {
    // The split is at the first '/', so "10.2mV/(m/s^2)" keeps "(m/s^2)" as the unit. A unit such
    // as "/g" has an empty numerator, which leaves the factor unscaled.
    const size_t slash = unit.find('/');
    if (slash == std::string::npos || slash + 1 == unit.size()) usage_error(usage);
    const std::string top = unit.substr(0, slash);
    if (top == "mV") s.factor *= 1e-3;
    else if (top == "uV" || top == "\xc2\xb5V") s.factor *= 1e-6;
    else if (top != "V" && !top.empty()) usage_error("--sensitivity: the unit '" + unit + "' is not V, mV or uV per unit");
    s.unit = unit.substr(slash + 1);
  }
  // A channel may be calibrated once; a second --sensitivity for it is refused.
  if (o.sensitivity.count(ch)) usage_error("--sensitivity names channel " + std::to_string(ch) + " twice");
  o.sensitivity[ch] = s;
}

} // namespace track
