/*
 * Checks each --limit against the written channels when the watch is built, then compares each
 * record's amplitude at every watched order with its limit. It prints an alarm line on each upward
 * crossing and keeps counts, the first crossing and the peak for the closing summary. The
 * constructor expands each limit into one Watch per matching written channel, holding that
 * channel's slot in the record, its number and its unit. on_record walks those watches, and
 * summary reports the ones that fired. An over flag on each watch keeps a level that stays above
 * its limit from being reported more than once.
 */
#include "limits.h"

#include <algorithm>
#include <cstdio>

#include "io.h"
#include "text.h"

namespace track {

namespace {

// The orders are kept in the order the limits were given, so the spectrum's order index i matches
// o.limits[i] and Watch::limit.
std::vector<double> limit_orders(const Options &o) {
  std::vector<double> orders;
  for (const Limit &l : o.limits) orders.push_back(l.order);
  return orders;
}

// Formats to four significant digits, e.g. 0.051234 with unit g gives "0.05123 g". An empty unit
// leaves the bare number.
std::string with_unit(double v, const std::string &unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return unit.empty() ? std::string(buf) : std::string(buf) + " " + unit;
}

} // namespace

std::string channel_unit(const Options &o, int channel) {
  const auto it = o.sensitivity.find(channel);
  return it != o.sensitivity.end() ? it->second.unit : "";
}

LimitWatch::LimitWatch(const Options &o, const std::vector<int> &out_channels, int32_t record_length)
    : o_(o), points_(record_length),
      spectrum_(o.edge ? 2 : record_length, o.order_resolution, o.max_order, o.amplitude == Amplitude::rms,
                o.edge ? std::vector<double>{} : limit_orders(o)),
      stop_(o.stop_on_limit) {
  // Edge records hold no orders, so a limit is a usage error there.
  if (o.edge) throw ToolError("--limit watches orders; edge mode has none", kExitUsage);
  // Orders above --max-order are not resolved (the map crops them).
  const double highest = std::min((record_length / 2) * o.order_resolution, o.max_order);
  for (size_t i = 0; i < o.limits.size(); ++i) {
    const Limit &l = o.limits[i];
    // The 1e-12 relative slack lets an order equal to the highest pass despite rounding.
    if (l.order > highest * (1 + 1e-12))
      throw ToolError("--limit " + l.text + ": the records hold orders up to " + exact_number(highest) +
                          " (--max-order)", kExitUsage);
    if (l.channel >= 0 && std::find(out_channels.begin(), out_channels.end(), l.channel) == out_channels.end())
      throw ToolError("--limit " + l.text + ": channel " + std::to_string(l.channel) +
                          " is not written (--track names the written channels)", kExitUsage);
    // A watch is made for each written channel that matches the limit's channel and unit, where
    // given. A limit with neither a channel nor a unit watches every written channel.
    size_t matched = 0;
    for (size_t s = 0; s < out_channels.size(); ++s) {
      const std::string unit = channel_unit(o, out_channels[s]);
      if (l.channel >= 0 && l.channel != out_channels[s]) continue;
      if (!l.unit.empty() && l.unit != unit) continue;
      // s is the channel's position in out_channels, and it serves as its slot in each record.
      watches_.push_back({i, static_cast<int>(s), out_channels[s], unit});
      ++matched;
    }
    if (matched == 0)
      throw ToolError("--limit " + l.text + ": no written channel is read in " + l.unit +
                          (l.channel >= 0 ? ", channel " + std::to_string(l.channel) + " is not" : "") +
                          " (--sensitivity CH:VALUE" + l.unit + " names a channel's unit)", kExitUsage);
  }
}

void LimitWatch::on_record(long long index, double t, double rpm, double max_valid, const double *rec, int64_t) {
  for (Watch &w : watches_) {
    const Limit &l = o_.limits[w.limit];
    // Above the record's highest valid order the amplitude is not the machine's.
    if (!(l.order <= max_valid * (1 + 1e-12))) continue;
    // Channels lie end to end in a record, points_ values each, so slot s starts at rec + s *
    // points_.
    const double a = spectrum_.amplitude_of(spectrum_.at_order(rec + static_cast<int64_t>(w.slot) * points_, w.limit));
    const bool over = a > l.value;
    // Only a move from under to over raises an alarm. crossings_, which wants_stop reads, grows
    // here.
    if (over && !w.over) {
      if (w.count++ == 0) {
        w.first_rpm = rpm;
        w.first_t = t;
      }
      ++crossings_;
      Alarm alarm{&l, w.channel, index, t, rpm, a, w.unit, ""};
      alarm.line = "limit crossed: order " + exact_number(l.order) + " on channel " + std::to_string(w.channel) +
                   " at " + fixed(rpm, 0) + " RPM (" + fixed(t, 3) + " s, record " + std::to_string(index) + "): " +
                   with_unit(a, w.unit) + (o_.amplitude == Amplitude::rms ? " RMS" : " peak") + ", limit " +
                   with_unit(l.value, w.unit);
      // Flushing stdout first keeps the alarm after any progress lines already printed there.
      std::fflush(stdout);
      std::fprintf(stderr, "naro-track: %s\n", alarm.line.c_str());
      // The callback runs on this thread, and Alarm::limit points into o_.limits.
      if (tell_) tell_(alarm);
    }
    // The peak grows only while over. For example, with a limit of 0.05, a reading of 0.06 alarms,
    // a later 0.047 stays marked over, and 0.044 (below 0.045) rearms the watch.
    if (over && a > w.peak) w.peak = a;
    // A new alarm once the order has come back under 90 % of its limit (a
    // dead band of about 1 dB): an order that hovers at its limit is told
    // once, not at every other record.
    if (over) w.over = true;
    else if (a < 0.9 * l.value) w.over = false;
  }
}

std::vector<std::string> LimitWatch::summary() const {
  std::vector<std::string> lines;
  for (const Watch &w : watches_) {
    // Watches that never crossed are left out, so an empty result means no limit was crossed.
    if (w.count == 0) continue;
    const Limit &l = o_.limits[w.limit];
    lines.push_back("order " + exact_number(l.order) + " went over " + with_unit(l.value, w.unit) + " on channel " +
                    std::to_string(w.channel) + " " + (w.count == 1 ? "once" : std::to_string(w.count) + " times") +
                    ", first at " + fixed(w.first_rpm, 0) + " RPM (" + fixed(w.first_t, 3) + " s), highest " +
                    with_unit(w.peak, w.unit));
  }
  return lines;
}

} // namespace track
