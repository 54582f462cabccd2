/*
 * Builds the run's .json and its printed summary from a RunReport. metadata_json assembles an
 * ordered object, so keys come out in insertion order: settings, tachometer, units, faults,
 * warnings and limits, with max_valid_order left as an empty array. write_metadata serializes that
 * object and streams it through the caller's `put`, splicing the per-record values in where the
 * empty array stands so the list is never built as one string. metadata_text gathers the same
 * output into a string. print_summary sends warnings, faults and crossed limits to stderr first,
 * then, unless quiet, the settings and counts to stdout.
 */
#include "report.h"

#include <naro_resample.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "text.h"
#ifdef NARO_TRACK_WAVEFORM
#include "waveform.h"
#endif

namespace track {

namespace {

using json = nlohmann::ordered_json;

// Picks one of three shapes: a pulse channel gives its channel, level, hysteresis and slope; a
// pulse file gives its name; otherwise the estimated-speed block. Without NARO_TRACK_SPEED that
// last case returns the default-constructed, null json.
json tachometer_json(const RunReport &r) {
  const Options &o = r.run.o;
  if (r.run.plan.analog)
    return {{"channel", o.tach_channel}, {"level", r.crossing.level}, {"hysteresis", r.crossing.hysteresis},
            {"slope", o.slope == NARO_SLOPE_FALLING ? "falling" : "rising"}};
  if (!r.run.plan.estimated) return {{"pulse_file", o.pulse_file}};
  json j;
#ifdef NARO_TRACK_SPEED
  const SpeedSource &speed = r.run.pulses.speed;
  const StreamResult &s = r.run.stream;
  json orders = json::array(), lost = json::array();
  // The main order comes first, then every --speed-orders value as given; duplicates are not
  // removed here.
  orders.push_back(o.speed_order);
  for (double x : o.speed_orders) orders.push_back(x);
  // Each lost stretch becomes a two-element array of start and end seconds.
  for (const auto &span : speed.lost_spans) lost.push_back({span.first, span.second});
  j = {{"estimated_speed",
        {{"order", o.speed_order},
         {"orders", orders},
         {"rpm_range", {o.rpm_low, o.rpm_high}},
         {"channels", r.run.pulses.speed_channels},
         {"min_confidence", o.speed_confidence},
         // beside the .json: its name only, so that the outputs can be moved
         // together
         {"curve_file", r.speed_curve_file.substr(r.speed_curve_file.rfind('/') + 1)},
         {"frames", speed.time_seconds.size()},
         {"confident_share", speed.confident_share},
         {"median_confidence", speed.median_confidence},
         {"lost", lost},
         {"records_left_out", s.gap_records + s.uncovered_records},
         {"places_without_pulses", s.gap_places}}}};
  // The order check: stretches where another reading was as good, and which.
  json ambiguous = json::array();
  for (const auto &span : speed.ambiguous_spans) ambiguous.push_back({span.first, span.second});
  j["estimated_speed"]["ambiguous"] = ambiguous;
  j["estimated_speed"]["other_orders"] = speed.alternative_orders;
  // Written only when an anchor frequency was set, as [seconds, hz].
  if (o.speed_anchor_hz > 0.0) j["estimated_speed"]["anchor"] = {o.speed_anchor_seconds, o.speed_anchor_hz};
#endif
  return j;
}

} // namespace

int exit_status(const RunReport &r) {
  return r.findings.faults.empty() && r.limits_crossed.empty() ? kExitOk : kExitDataFaults;
}

namespace {

// The .json without its per-record list, which stands there empty.
json metadata_json(const RunReport &r) {
  const Options &o = r.run.o;
  const Findings &f = r.findings;
  const RecordTally &recs = r.run.stream.recs;
  json j;
  j["input"] = o.input;
  j["format"] = o.format == Format::npy ? "npy" : "csv";
  j["sample_rate"] = r.run.plan.rate;
  j["channels"] = r.run.plan.out_channels;
  j["mode"] = o.edge ? "edge" : "order";
  j["order_resolution"] = o.order_resolution;
  // Edge mode writes 0 here whatever the option says.
  j["max_order"] = o.edge ? 0.0 : o.max_order;
  // The reciprocal of the resolution: order_resolution 0.25 gives 4 revolutions per record.
  j["revolutions_per_record"] = 1.0 / o.order_resolution;
  j["record_length"] = r.record_length;
  j["pulses_per_rev"] = o.ppr;
  j["tachometer"] = tachometer_json(r);
  j["amplitude"] = o.amplitude == Amplitude::peak ? "peak" : "rms";
  json units = json::array(), sens = json::object();
  for (int c : r.run.plan.out_channels) {
    auto it = o.sensitivity.find(c);
    // One unit per output channel in plan order; a channel with no sensitivity entry, or an empty
    // unit, gets "unit".
    units.push_back(it != o.sensitivity.end() && !it->second.unit.empty() ? it->second.unit : "unit");
    // Keyed by channel number as text, and only for channels that have a sensitivity.
    if (it != o.sensitivity.end()) sens[std::to_string(c)] = it->second.text;
  }
  j["units"] = units;
  j["sensitivity"] = sens;
  j["records"] = recs.size();
  // Must stay an empty array under exactly this key: write_metadata finds its dumped text and
  // writes the records there.
  j["max_valid_order"] = json::array();
  j["records_band_limited"] = f.limited;
  json fault_list = json::array();
  for (const Fault &x : f.faults) fault_list.push_back({{"kind", x.kind}, {"message", x.message}});
  j["faults"] = fault_list;
  j["warnings"] = f.warnings;
#ifdef NARO_TRACK_WAVEFORM
  if (r.waveform) j["waveform"] = r.waveform->json;
#endif
  if (!o.limits.empty()) {
    json limits = json::array();
    for (const Limit &l : o.limits) limits.push_back({{"order", l.order}, {"value", l.value}, {"unit", l.unit}});
    j["limits"] = limits;
    j["limits_crossed"] = r.limits_crossed;
  }
  // A negative stopped_at means the run was not stopped, so the key is left out.
  if (r.run.stream.stopped_at >= 0.0) j["stopped_at"] = r.run.stream.stopped_at;
  j["exit_status"] = exit_status(r);
  return j;
}

} // namespace

void write_metadata(const RunReport &r, bool live, const std::function<void(const char *, size_t)> &put) {
  json j = metadata_json(r);
  if (live) {
    j["live"] = true;
    j["complete"] = true;
  }
  // With indent 2 the top-level key is dumped as a newline, two spaces and the key, which is
  // exactly the `empty` text searched for below; changing the indent or the key breaks the search.
  const std::string text = j.dump(2) + "\n";
  // The per-record list is the one part of the .json that grows with the
  // recording: written value by value where the empty one stands, each
  // value as the same serializer writes it within the whole.
  const std::string empty = "\n  \"max_valid_order\": []";
  const size_t at = text.find(empty);
  // With no records the empty array is already correct, so the text goes out unchanged.
  if (r.run.stream.recs.empty()) {
    put(text.data(), text.size());
    return;
  }
  if (at == std::string::npos) throw ToolError("internal: the .json has no place for max_valid_order");
  // put writes everything up to and including '[', and the tail later starts at ']', so the result
  // reads "[\n    v1,\n    v2\n  ]".
  const size_t open = at + empty.size() - 1; // the ']'
  put(text.data(), open);
  std::string chunk = "\n";
  // Counts down so that only the last value is written without a trailing comma.
  long long left = r.run.stream.recs.size();
  r.run.stream.recs.for_each([&](double, double, double max_valid) {
    chunk += "    ";
    // Dumping each value alone keeps the whole file's number format; nlohmann writes NaN and
    // infinities as null.
    chunk += json(max_valid).dump();
    chunk += --left > 0 ? ",\n" : "\n";
    // Chunks are flushed at 65536 bytes or more, so memory stays bounded whatever the record
    // count.
    if (chunk.size() >= 1 << 16) {
      put(chunk.data(), chunk.size());
      chunk.clear();
    }
  });
  chunk += "  ";
  put(chunk.data(), chunk.size());
  // The rest of the text, from ']' to the end.
  put(text.data() + open, text.size() - open);
}

std::string metadata_text(const RunReport &r) {
  std::string text;
  write_metadata(r, false, [&text](const char *p, size_t n) { text.append(p, n); });
  return text;
}

namespace {

// The recording, the tachometer and the settings.
void print_settings(const RunReport &r) {
  const Options &o = r.run.o;
  const Plan &plan = r.run.plan;
  // Duration is frames / rate: 307200 frames at 25600 Hz prints "12.000 s".
  std::printf("naro-track: %s: %s, %s at %s Hz, %s s\n", o.input.c_str(), plan.src->format_name().c_str(),
              count_of(plan.fc, "channel").c_str(), exact_number(plan.rate).c_str(),
              fixed(static_cast<double>(r.run.scan.frames) / plan.rate, 3).c_str());
  std::printf("  tracked channels %s; tachometer ", channel_list(plan.out_channels).c_str());
  if (plan.analog)
    std::printf("on channel %d (level %.4g, hysteresis %.4g, %s)", o.tach_channel, r.crossing.level,
                r.crossing.hysteresis, o.slope == NARO_SLOPE_FALLING ? "falling" : "rising");
  else
    std::printf("%s (%lld pulses used)", r.run.pulses.source->describe().c_str(),
                static_cast<long long>(r.run.pulses.source->used()));
  std::printf(", %d pulse%s per revolution\n", o.ppr, o.ppr == 1 ? "" : "s");
#ifdef NARO_TRACK_SPEED
  if (plan.estimated)
    std::printf("  %s; channels %s; curve in %s\n", r.run.pulses.speed.summary(r.run.pulses.speed_settings).c_str(),
                channel_list(r.run.pulses.speed_channels).c_str(), r.speed_curve_file.c_str());
#endif
  for (const auto &s : o.sensitivity)
    std::printf("  channel %d: sensitivity %s%s%s\n", s.first, s.second.text.c_str(),
                s.second.unit.empty() ? "" : ", values in ", s.second.unit.c_str());
  if (o.edge)
    std::printf("  edge mode: %d points per record (%s revolution%s)\n", r.record_length,
                exact_number(1.0 / o.order_resolution).c_str(), o.order_resolution == 1.0 ? "" : "s");
  else
    std::printf("  order mode: max order %s, %d points per record (%s revolution%s), amplitudes as %s\n",
                exact_number(o.max_order).c_str(), r.record_length, exact_number(1.0 / o.order_resolution).c_str(),
                o.order_resolution == 1.0 ? "" : "s", o.amplitude == Amplitude::peak ? "peak" : "RMS");
}

} // namespace

void print_summary(const RunReport &r, const std::vector<std::string> &written, bool npy) {
  const Findings &f = r.findings;
  const StreamResult &s = r.run.stream;
  // Flushes stdout first so that anything already printed comes before the stderr lines when both
  // go to one terminal.
  std::fflush(stdout);
  for (const std::string &w : f.warnings) std::fprintf(stderr, "naro-track: warning: %s\n", w.c_str());
  for (const Fault &x : f.faults) std::fprintf(stderr, "naro-track: %s\n", x.message.c_str());
  for (const std::string &l : r.limits_crossed) std::fprintf(stderr, "naro-track: limit: %s\n", l.c_str());
#ifdef NARO_TRACK_WAVEFORM
  if (r.waveform)
    for (const std::string &w : r.waveform->warnings) std::fprintf(stderr, "naro-track: warning: %s\n", w.c_str());
#endif
  // quiet suppresses only the stdout summary; the stderr lines above are always printed.
  if (r.run.o.quiet) return;
  print_settings(r);
#ifdef NARO_TRACK_WAVEFORM
  if (r.waveform) std::printf("  waveforms: %s\n", r.waveform->summary.c_str());
#endif
  // The unprocessed tail is reported only when drain_cut is empty.
  if (s.tail > 0 && s.drain_cut.empty())
    std::printf("  the last %lld samples, less than one block, were not processed\n", static_cast<long long>(s.tail));
  std::printf("records:    %lld\n", s.recs.size());
  if (!s.recs.empty()) {
    std::printf("RPM range:  %s to %s\n", fixed(f.rec_rpm_lo, 1).c_str(), fixed(f.rec_rpm_hi, 1).c_str());
    std::printf("time span:  %s s to %s s\n", fixed(s.recs.first_time(), 4).c_str(),
                fixed(s.recs.last_time(), 4).c_str());
    std::printf("band limit: %s\n", f.limited ? (count_of(f.limited, "record") + " band-limited (see max_valid_order)").c_str()
                                              : "every record holds all orders");
  }
  if (s.stopped_at >= 0.0)
    std::printf("stopped:    at %s s, a --limit was crossed (--stop-on-limit); the rest was not processed\n",
                fixed(s.stopped_at, 3).c_str());
  if (!r.run.o.limits.empty())
    std::printf("limits:     %s\n", r.limits_crossed.empty()
                                        ? "none crossed"
                                        : (std::to_string(r.limits_crossed.size()) + " crossed (above; exit status 3)").c_str());
  std::printf("data faults: %s\n", f.faults.empty() ? "none" : (std::to_string(f.faults.size()) + " (above; exit status 3)").c_str());
  std::printf("written:    ");
  for (size_t i = 0; i < written.size(); ++i) {
    std::printf("%s%s", i ? ", " : "", written[i].c_str());
    // The array's shape is appended after the first written name only.
    if (npy && i == 0)
      std::printf(" (%lld x %d x %d float64)", s.recs.size(), r.run.plan.nout, r.record_length);
  }
  std::printf("\n");
}

} // namespace track
