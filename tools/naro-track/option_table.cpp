/*
 * Builds naro-track's option table from seven groups of rows, each row either a flag bound to a
 * bool member of Options or a value with a reader that parses its text into Options. Every reader
 * reports bad text through usage_error, which throws, so a reader that returns has stored valid
 * values. make_table joins the groups in a fixed sequence, and option_table builds that vector
 * once and hands out the same one afterwards. options_json serialises each row, turning the
 * '|'-separated choices into a JSON array and the names into the long name.
 */
#include "option_table.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <sstream>

#include "option_values.h"

namespace track {

namespace {

using V = const std::string &;

// The field is set before the check, but a refused order throws and ends the parsing. The negated
// test also refuses NaN.
void take_speed_from(Options &o, V v) {
  o.speed_order = parse_double("--speed-from", v);
  o.speed_given = true;
  if (!(o.speed_order > 0.0)) usage_error("--speed-from needs an order above 0");
}

// Split at the first colon: "300:6000" gives low 300 and high 6000. "300" has no colon; "6000:300"
// fails LO < HI; "1:2:3" leaves "2:3" as HI, which parse_double refuses.
void take_rpm_range(Options &o, V v) {
  const size_t colon = v.find(':');
  if (colon == std::string::npos) usage_error("--rpm-range is LO:HI in RPM, for example 300:6000, not '" + v + "'");
  o.rpm_low = parse_double("--rpm-range", v.substr(0, colon));
  o.rpm_high = parse_double("--rpm-range", v.substr(colon + 1));
  if (!(o.rpm_low > 0.0 && o.rpm_high > o.rpm_low)) usage_error("--rpm-range needs 0 < LO < HI, not '" + v + "'");
}

// The list is cleared so that it holds only this value's orders. getline gives "2,,3" an empty
// item, which parse_double refuses, and gives "2," only "2". An empty value runs no loop and is
// refused below.
void take_speed_orders(Options &o, V v) {
  std::stringstream ss(v);
  std::string item;
  o.speed_orders.clear();
  while (std::getline(ss, item, ',')) {
    const double d = parse_double("--speed-orders", item);
    if (!(d > 0.0)) usage_error("--speed-orders needs orders above 0, not '" + item + "'");
    o.speed_orders.push_back(d);
  }
  if (o.speed_orders.empty()) usage_error("--speed-orders needs a list of orders such as 2,3.5");
}

// "12.5:40" anchors 12.5 s at 40 Hz. A time of 0 is allowed; the frequency must be above 0.
void take_speed_anchor(Options &o, V v) {
  const size_t colon = v.find(':');
  if (colon == std::string::npos)
    usage_error("--speed-anchor is TIME:HZ, a time in s and the frequency of the --speed-from order then, not '" + v + "'");
  o.speed_anchor_seconds = parse_double("--speed-anchor", v.substr(0, colon));
  o.speed_anchor_hz = parse_double("--speed-anchor", v.substr(colon + 1));
  if (!(o.speed_anchor_seconds >= 0.0 && o.speed_anchor_hz > 0.0))
    usage_error("--speed-anchor needs TIME >= 0 and HZ > 0, not '" + v + "'");
}

// The table's rows: flags name their field, values their reader.
OptionSpec flag(const char *names, bool Options::*field, bool tracking, bool batch, const char *summary) {
  // Fields in OptionSpec order: a flag has an empty metavar and choices, its field set, no reader
  // and is not repeatable.
  return {names, "flag", "", "", summary, tracking, batch, field, nullptr, false};
}

// A value row defaults to tracking and batch and has no choices. Its flag pointer is null, and
// repeatable is false until a caller sets it.
OptionSpec value(const char *names, const char *kind, const char *metavar, const char *summary,
                 void (*take)(Options &, V), bool tracking = true, bool batch = true, const char *choices = "") {
  return {names, kind, metavar, choices, summary, tracking, batch, nullptr, take, false};
}

std::vector<OptionSpec> input_options() {
  return {
      flag("-h,--help", &Options::help, false, false, "the usage text"),
      flag("--version", &Options::version, false, false, "library and tool version"),
      flag("--demo", &Options::demo, false, false, "tracks a synthesised run-up"),
      flag("--raw", &Options::raw, true, true, "the recording is raw little-endian float64"),
      value("--live", "choice", "-", "raw samples from standard input, tracked as they come",
            [](Options &o, V v) {
              // Only "-" is accepted, so live always names standard input.
              if (v != "-") usage_error("--live reads standard input: give it as '--live -', not '" + v + "'");
              o.live = v;
            }, false, false, "-"),
      value("--follow", "file", "FILE", "a recording still being written, tracked as it grows",
            [](Options &o, V v) {
              if (v.empty()) usage_error("--follow needs a file name");
              o.follow = v;
            }, false, false),
      flag("--live-demo", &Options::live_demo, false, false, "plays the synthesised run-up in real time"),
      value("--speed", "float", "X", "--live-demo: X times real time",
            [](Options &o, V v) { o.speed = positive("--speed", v); }, false, false),
      value("--duration", "float", "S", "--live-demo: seconds of run-ups and coast-downs",
            [](Options &o, V v) { o.duration = positive("--duration", v); }, false, false),
      value("--idle-timeout", "float", "S", "a live run ends after S seconds without new samples",
            [](Options &o, V v) { o.idle_timeout = positive("--idle-timeout", v); }, false, false),
      flag("--csv", &Options::csv, true, false, "the recording is text, a column per channel"),
      flag("--decimal-comma", &Options::decimal_comma, true, false, "text recording: numbers with decimal commas"),
      value("--rate", "float", "HZ", "sample rate of a raw or text recording",
            [](Options &o, V v) { o.rate = parse_double("--rate", v); }),
      value("--channels", "int", "N", "channels of a raw recording",
            [](Options &o, V v) { o.channels = parse_int("--channels", v); }),
      value("--time-column", "int", "C", "text recording: the column of times in seconds",
            [](Options &o, V v) {
              // 0 is allowed; only negative columns are refused.
              o.time_column = parse_int("--time-column", v);
              if (o.time_column < 0) usage_error("--time-column needs a column number of 0 or more");
            }, true, false),
  };
}

std::vector<OptionSpec> tachometer_options() {
  return {
      value("--tach-channel", "int", "C", "the recording's pulse channel",
            [](Options &o, V v) {
              // 0 is allowed; only negative channels are refused.
              o.tach_channel = parse_int("--tach-channel", v);
              if (o.tach_channel < 0) usage_error("--tach-channel needs a channel number of 0 or more");
            }),
      value("--pulses", "file", "FILE", "text file of pulse times in seconds",
            [](Options &o, V v) {
              // An empty name is refused here; whether the file exists is not checked here.
              if (v.empty()) usage_error("--pulses needs a file name");
              o.pulse_file = v;
            }),
      value("--speed-from", "float", "ORDER", "no pulse channel: the speed estimated from this order",
            take_speed_from),
      value("--rpm-range", "range", "LO:HI", "rough RPM range of --speed-from", take_rpm_range),
      value("--speed-channels", "list", "LIST", "channels whose spectra --speed-from adds",
            [](Options &o, V v) { o.speed_channels = parse_list("--speed-channels", v); }),
      value("--speed-orders", "list", "LIST", "more orders fused with --speed-from", take_speed_orders),
      value("--speed-anchor", "range", "TIME:HZ", "a point on the --speed-from order's ridge", take_speed_anchor),
      value("--speed-confidence", "float", "C", "frames less confident than C (0 to 1) have no speed",
            [](Options &o, V v) {
              // Both ends are inclusive: 0 and 1 are accepted, and NaN fails both comparisons.
              o.speed_confidence = parse_double("--speed-confidence", v);
              if (!(o.speed_confidence >= 0.0 && o.speed_confidence <= 1.0))
                usage_error("--speed-confidence needs a value from 0 to 1");
            }),
      value("--ppr", "int", "N", "tachometer pulses per revolution",
            [](Options &o, V v) { o.ppr = parse_int("--ppr", v); }),
      value("--level", "auto", "V|auto", "the pulse channel's crossing level",
            [](Options &o, V v) {
              // "auto" leaves level_given false and level as it was; any other text must parse as
              // a number.
              o.level_given = v != "auto";
              if (o.level_given) o.level = parse_double("--level", v);
            }),
      value("--hysteresis", "auto", "H|auto", "the pulse channel's hysteresis",
            [](Options &o, V v) {
              o.hysteresis_given = v != "auto";
              if (o.hysteresis_given) o.hysteresis = parse_double("--hysteresis", v);
            }),
      value("--slope", "choice", "rising|falling", "the pulse channel's edge direction",
            [](Options &o, V v) {
              // choice returns the index of the matched name, and the array lists the constants in
              // the same order: "falling" gives 1 and so NARO_SLOPE_FALLING.
              static constexpr int32_t slopes[] = {NARO_SLOPE_RISING, NARO_SLOPE_FALLING};
              o.slope = slopes[choice("--slope", v, {"rising", "falling"})];
            }, true, true, "rising|falling"),
  };
}

std::vector<OptionSpec> resampling_options() {
  // Built before the list so that repeatable can be set, since value() always leaves it false.
  OptionSpec sensitivity = value("--sensitivity", "sensitivity", "CH:VALUE[UNIT]", "calibration of channel CH",
                                 [](Options &o, V v) { add_sensitivity(o, v); }, true, false);
  sensitivity.repeatable = true;
  return {
      value("--track", "list", "LIST", "channels to write",
            [](Options &o, V v) { o.track = parse_list("--track", v); }),
      sensitivity,
      value("--amplitude", "choice", "peak|rms", "amplitude convention the outputs are labelled with",
            [](Options &o, V v) {
              // The matched index, 0 for peak and 1 for rms, is cast straight to Amplitude.
              o.amplitude = static_cast<Amplitude>(choice("--amplitude", v, {"peak", "rms"}));
            }, true, false, "peak|rms"),
      value("--max-order", "float", "M", "highest order to resolve (order mode)",
            [](Options &o, V v) { o.max_order = parse_double("--max-order", v); }),
      value("--order-resolution", "float", "R", "a record spans 1/R revolutions",
            [](Options &o, V v) { o.order_resolution = positive("--order-resolution", v); }),
      flag("--edge", &Options::edge, true, true, "edge mode: one point per tachometer edge"),
      value("--block-size", "int", "N", "samples per channel and block",
            [](Options &o, V v) { o.block_size = parse_int("--block-size", v); }),
      value("--oversample", "int", "1|2", "1: the input low-pass filtered first; 2: taken as it comes",
            [](Options &o, V v) { o.oversample = parse_int("--oversample", v); }),
  };
}

std::vector<OptionSpec> arming_options() {
  return {
      value("--arm", "choice", "immediate|rpm|time", "what arms the triggers: at once, RPM steps or time steps",
            [](Options &o, V v) {
              // The array follows the names' order: "rpm" gives index 1 and so ArmSource::rpm.
              static constexpr ArmSource arms[] = {ArmSource::immediate, ArmSource::rpm, ArmSource::time};
              o.arm = arms[choice("--arm", v, {"immediate", "rpm", "time"})];
            }, true, true, "immediate|rpm|time"),
      value("--rpm-start", "float", "R", "first RPM step of --arm rpm",
            [](Options &o, V v) { o.rpm_start = parse_double("--rpm-start", v); o.rpm_start_given = true; }),
      value("--rpm-step", "float", "D", "RPM between the steps of --arm rpm",
            [](Options &o, V v) { o.rpm_step = positive("--rpm-step", v); o.rpm_step_given = true; }),
      value("--rpm-stop", "float", "S", "last RPM step of --arm rpm",
            [](Options &o, V v) { o.rpm_stop = parse_double("--rpm-stop", v); o.rpm_stop_given = true; }),
      value("--direction", "choice", "rising|falling|both", "direction of the RPM steps",
            [](Options &o, V v) {
              // The array follows the names' order: "both" gives index 2 and so NARO_ARM_BOTH.
              static constexpr int32_t directions[] = {NARO_ARM_RISING, NARO_ARM_FALLING, NARO_ARM_BOTH};
              o.direction = directions[choice("--direction", v, {"rising", "falling", "both"})];
            }, true, true, "rising|falling|both"),
      value("--time-step", "float", "S", "seconds between the arm points of --arm time",
            [](Options &o, V v) { o.time_step = positive("--time-step", v); o.time_step_given = true; }),
      value("--arm-count", "int", "N", "arm points per run, 0 for no limit",
            [](Options &o, V v) { o.arm_count = parse_int("--arm-count", v); }),
  };
}

std::vector<OptionSpec> output_options() {
  return {
      value("--trigger", "choice", "phase|arm", "trigger on tachometer edges or at the arm point",
            [](Options &o, V v) {
              // Index 0 ("phase") picks phase; the only other index, 1 ("arm"), picks arm_point.
              o.trigger = choice("--trigger", v, {"phase", "arm"}) == 0 ? TriggerSource::phase
                                                                        : TriggerSource::arm_point;
            }, true, true, "phase|arm"),
      value("--trigger-count", "int", "N", "triggers per arm point, 0 for no limit",
            [](Options &o, V v) {
              // trigger_count_given records that the count was set on the command line, even to 0.
              o.trigger_count = parse_int("--trigger-count", v);
              o.trigger_count_given = true;
            }),
      value("--max-bytes", "bytes", "N", "refuse settings that need more than N bytes",
            [](Options &o, V v) { o.max_bytes = parse_bytes("--max-bytes", v); }, true, false),
      value("-o,--output", "text", "BASE", "output base name or folder",
            [](Options &o, V v) {
              // Only an empty name is refused; the base name or folder is not checked here.
              if (v.empty()) usage_error("--output needs a name");
              o.output = v;
            }, false, false),
      value("--format", "choice", "npy|csv", "npy: .npy + .csv; csv: one .csv",
            [](Options &o, V v) {
              // Index 0 ("npy") picks npy; index 1 ("csv") picks csv.
              o.format = choice("--format", v, {"npy", "csv"}) == 0 ? Format::npy : Format::csv;
            }, false, true, "npy|csv"),
      flag("-q,--quiet", &Options::quiet, false, false, "no summary"),
      flag("--no-progress", &Options::no_progress, false, false, "no progress bar"),
      flag("--options-json", &Options::options_json, false, false, "this table as JSON"),
  };
}

// The same rules as the speed orders: the list is cleared, each item must be above 0, and an empty
// list is refused.
void take_waveform(Options &o, V v) {
  std::stringstream ss(v);
  std::string item;
  o.waveform_orders.clear();
  while (std::getline(ss, item, ',')) {
    const double d = parse_double("--waveform", item);
    if (!(d > 0.0)) usage_error("--waveform needs orders above 0, not '" + item + "'");
    o.waveform_orders.push_back(d);
  }
  if (o.waveform_orders.empty()) usage_error("--waveform needs a list of orders such as 1,2,2.5");
}

std::vector<OptionSpec> waveform_options() {
  return {
      value("--waveform", "list", "ORDERS", "waveform and envelope of each order (the order filter)",
            take_waveform, true, false),
      value("--waveform-bandwidth", "bandwidth", "HZ|PCT%", "the order filter's -3 dB bandwidth",
            [](Options &o, V v) {
              // A trailing '%' marks a fraction of the order's frequency: "5%" gives 5 with
              // waveform_fraction true, and "20" gives 20 Hz. An empty value skips the '%' test
              // and is refused by parse_double.
              o.waveform_fraction = !v.empty() && v.back() == '%';
              o.waveform_bandwidth =
                  parse_double("--waveform-bandwidth", o.waveform_fraction ? v.substr(0, v.size() - 1) : v);
              if (!(o.waveform_bandwidth > 0.0))
                usage_error("--waveform-bandwidth needs a bandwidth above 0, not '" + v + "'");
            }, true, false),
      value("--waveform-filter-order", "int", "P", "the order filter's difference order, 1 to 3",
            [](Options &o, V v) { o.waveform_filter_order = parse_int("--waveform-filter-order", v); }, true,
            false),
      flag("--waveform-joint", &Options::waveform_joint_given, true, false, "the orders solved together"),
      flag("--waveform-decoupled", &Options::waveform_decoupled_given, true, false, "each order solved alone"),
  };
}

// "2:0.5", "2:0.5g", "3.5:10mm/s": the order, the value and its unit;
// "1:2:0.5g": on channel 1.
void take_limit(Options &o, V v) {
  // "1:2:0.5g": a second colon makes "1" the channel, text becomes "2:0.5g", order 2, value 0.5,
  // unit "g". "3.5:10mm/s" has one colon: order 3.5, value 10, unit "mm/s", and no channel is set.
  size_t colon = v.find(':');
  if (colon == std::string::npos)
    usage_error("--limit is [CH:]ORDER:VALUE[UNIT], for example 2:0.5, 2:0.5g or 1:2:0.5g, not '" + v + "'");
  Limit l;
  l.text = v;
  std::string text = v;
  if (v.find(':', colon + 1) != std::string::npos) {
    const std::string ch = v.substr(0, colon);
    // Digits only and at most nine of them, so std::stoi cannot overflow; a sign or an empty
    // channel is refused.
    if (ch.empty() || ch.size() > 9 || ch.find_first_not_of("0123456789") != std::string::npos)
      usage_error("--limit CH:ORDER:VALUE names a channel by its number, not '" + v + "'");
    l.channel = std::stoi(ch);
    text = v.substr(colon + 1);
    colon = text.find(':');
  }
  l.order = parse_double("--limit", text.substr(0, colon));
  const std::string rest = text.substr(colon + 1);
  size_t end = 0;
  try {
    // stod, unlike parse_double, lets the unit follow the number; end marks where the unit starts.
    // Its invalid_argument and out_of_range both land in the catch.
    l.value = std::stod(rest, &end);
  } catch (const std::exception &) {
    usage_error("--limit needs a value after the order, as in 2:0.5g, not '" + v + "'");
  }
  l.unit = rest.substr(end);
  // stod accepts "inf" and "nan", so the value needs the finiteness test as well as the sign test.
  if (!(l.order > 0.0 && std::isfinite(l.order)) || !(l.value > 0.0 && std::isfinite(l.value)))
    usage_error("--limit needs an order and a value above 0, not '" + v + "'");
  // Only spaces and tabs inside the unit are refused; an empty unit is allowed.
  if (l.unit.find_first_of(" \t") != std::string::npos) usage_error("--limit: no spaces in the unit, not '" + v + "'");
  // Each --limit adds one entry, since the row is repeatable.
  o.limits.push_back(l);
}

// "8080", "127.0.0.1:8080", "[::1]:0", "0.0.0.0:8080".
void take_serve(Options &o, V v) {
  // The last colon splits, so "[::1]:0" gives host "[::1]", stripped below to "::1", and port "0".
  // "8080" has no colon: host empty, port "8080".
  const size_t colon = v.rfind(':');
  std::string host = colon == std::string::npos ? "" : v.substr(0, colon);
  const std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":8080" has a colon but no host and is refused; "[]:8080" strips to an empty host and is
  // refused too.
  if (colon != std::string::npos && host.empty()) usage_error("--serve is [HOST:]PORT, a host before ':', not '" + v + "'");
  // Digits only and at most five of them, so std::stoi cannot overflow before the 65535 test;
  // "99999" is refused.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535)
    usage_error("--serve is [HOST:]PORT with a port from 0 to 65535 (0: a free one), not '" + v + "'");
  o.serve = true;
  // Without a host, serve_host keeps whatever value it already had.
  if (!host.empty()) o.serve_host = host;
  o.serve_port = std::stoi(port);
}

std::vector<OptionSpec> live_options() {
  OptionSpec limit = value("--limit", "limit", "[CH:]ORDER:VALUE[UNIT]", "an alarm when ORDER's amplitude goes over VALUE",
                           take_limit, false, false);
  // Repeatable so that each --limit given adds one limit.
  limit.repeatable = true;
  return {
      limit,
      flag("--stop-on-limit", &Options::stop_on_limit, false, false, "the run ends at the first --limit crossed"),
      value("--serve", "address", "[HOST:]PORT", "the live page at http://HOST:PORT/", take_serve, false, false),
      value("--track-orders", "list", "ORDERS", "orders the live page tracks against RPM",
            [](Options &o, V v) {
              // The same list rules as the speed and waveform orders, applied to the live page's
              // track orders.
              std::stringstream ss(v);
              std::string item;
              o.track_orders.clear();
              while (std::getline(ss, item, ',')) {
                const double d = parse_double("--track-orders", item);
                if (!(d > 0.0)) usage_error("--track-orders needs orders above 0, not '" + item + "'");
                o.track_orders.push_back(d);
              }
              if (o.track_orders.empty()) usage_error("--track-orders needs a list of orders such as 1,2");
            }, false, false),
  };
}

std::vector<OptionSpec> make_table() {
  std::vector<OptionSpec> t;
  // The sequence of groups here fixes the order of the table's rows.
  for (auto part : {input_options, tachometer_options, resampling_options, arming_options, output_options,
                    waveform_options, live_options}) {
    const std::vector<OptionSpec> rows = part();
    t.insert(t.end(), rows.begin(), rows.end());
  }
  return t;
}

// "--max-bytes" of "-o,--output" without its dashes: "output".
std::string long_name(const char *names) {
  // The last "--" in names starts the long name: "-h,--help" gives "help". Every row in this table
  // has one.
  const std::string n = names;
  const size_t at = n.rfind("--");
  return n.substr(at + 2);
}

} // namespace

const std::vector<OptionSpec> &option_table() {
  // A function-local static is built on the first call, and C++11 makes that initialisation
  // thread-safe; every caller then gets the same vector.
  static const std::vector<OptionSpec> table = make_table();
  return table;
}

std::string options_json() {
  // ordered_json keeps each object's keys in insertion order, so every option lists its fields in
  // the order written below.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const OptionSpec &s : option_table()) {
    nlohmann::ordered_json choices = nlohmann::ordered_json::array();
    std::stringstream ss(s.choices);
    std::string c;
    // Empty pieces are skipped, so a row with "" choices gets [] and "rising|falling" gets
    // ["rising","falling"].
    while (std::getline(ss, c, '|'))
      if (!c.empty()) choices.push_back(c);
    list.push_back({{"name", long_name(s.names)},
                    {"option", s.names},
                    {"kind", s.kind},
                    {"metavar", s.metavar},
                    {"choices", choices},
                    {"summary", s.summary},
                    {"tracking", s.tracking},
                    {"batch", s.batch}});
  }
  // dump(1) indents nested levels by one space; a newline ends the output.
  return list.dump(1) + "\n";
}

} // namespace track
