#include "options.h"

#include "io.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <sstream>

namespace track {

const char *usage_text() {
  return R"(Usage: naro-track [options] RECORDING
       naro-track --demo [--output DIR]
       naro-track                       (no recording: runs the demo)

Order-tracks a recording: resamples its channels at constant steps of shaft
angle (order mode) or at the tachometer edges (edge mode) and writes the
records as a NumPy .npy array (records x channels x points, float64) with a
CSV of record number, trigger time, RPM and the highest valid order, or as
one CSV, and the settings and any faults found as .json.

Input
  RECORDING              WAV, FLAC, AIFF or any other format libsndfile reads
  --raw                  RECORDING is raw little-endian float64, frame after
                         frame (sample 0 of every channel, then sample 1 ...)
  --rate HZ              sample rate of a raw recording, or of a --csv one
                         without --time-column
  --channels N           channels of a raw recording
  --csv                  RECORDING is text: a column per channel separated by
                         commas, semicolons, tabs or spaces, one line per
                         sample; a header line of names is allowed
  --decimal-comma        --csv: numbers are written with decimal commas
                         (-0,0296;0,0245); the columns are separated by
                         semicolons, tabs or spaces
  --time-column C        --csv: column C holds the time in seconds (the rate is read
                         from its steps; the other columns are the channels,
                         numbered from 0 without it)
  --sensitivity CH:VALUE[UNIT]  calibration of channel CH, repeatable: the
                         samples are divided by VALUE; UNIT such as mV/g or
                         V/(m/s^2) reads the recording as volts and names the
                         physical unit in the .json [none: the recording's own
                         units; integer files are scaled to -1..1 full scale]

Tachometer (one of the three)
  --tach-channel C       pulse channel C of the recording (first is 0)
    --level V|auto       crossing level [auto: halfway between the channel's
                         lowest and highest value, found in a first pass]
    --hysteresis H|auto  hysteresis [auto: a tenth of the channel's range]
    --slope rising|falling  edge direction [rising]
  --pulses FILE          text file of pulse times, seconds from the first
                         sample, one per line, increasing ('#' starts a comment)
  --speed-from ORDER     no tachometer: the speed is estimated from the
                         vibration of ORDER (1 for an unbalance, a gear-mesh
                         order ...), followed inside --rpm-range, and --ppr
                         pulses per revolution are generated from it; the
                         curve is written as BASE-speed.csv (time_s, rpm,
                         confidence) and the summary says how confident it is.
                         Records touching a stretch where the order is lost
                         are left out (exit status 3); an order lost
                         everywhere is refused (exit status 1)
    --rpm-range LO:HI    the rough speed range, RPM (needed)
    --speed-channels LIST  channels whose spectra are added [the tracked ones]
    --speed-orders LIST  more orders fused with ORDER, e.g. 2,3.5
    --speed-confidence C frames whose confidence (0 to 1) is below C have no
                         speed [0.5]
  --ppr N                tachometer pulses per revolution [1]

Channels
  --track LIST           channels to write, e.g. 0,2-3 [all but the pulse
                         channel]

Resampling
  --max-order M          highest order to resolve: order mode [10]; at least
                         the order resolution. Orders above the input filter's
                         flat band at a record's speed are named per record
                         (max_valid_order in the .csv and .json)
  --order-resolution R   a record spans 1/R revolutions [1]
  --amplitude peak|rms   amplitude convention the outputs are labelled with
                         [peak]
  --edge                 edge mode: one point per tachometer edge
  --block-size N         samples per channel and block [1024]; order mode
                         needs a multiple of 64 up to 32768
  --oversample 1|2       1: the input is low-pass filtered to a quarter of the
                         rate first; 2: taken as it comes [1]

Arming
  --arm immediate|rpm|time  [immediate]
  --rpm-start R --rpm-step D --rpm-stop S  RPM ladder of --arm rpm
  --direction rising|falling|both          direction of the ladder [rising;
                                           falling for a coast-down]
  --time-step S          seconds between arm points of --arm time
  --arm-count N          arm points per run, 0 for no limit [0]

Triggering
  --trigger phase|arm    on tachometer (phase reference) edges, or at the arm
                         point [phase]
  --trigger-count N      triggers per arm point, 0 for no limit [phase: 0,
                         arm: 1]

Output
  -o, --output BASE      writes BASE.npy, BASE.csv and BASE.json (with --demo:
                         the folder to write into); an existing folder or a
                         name ending in / writes into that folder under the
                         recording's name [RECORDING's name + -orders or
                         -edges, in the current folder; demo: naro-demo-output]
  --format npy|csv       npy: BASE.npy + BASE.csv (record,trigger_time,rpm);
                         csv: one BASE.csv with a row per record [npy]
  --max-bytes N          refuse settings whose estimated output plus working
                         memory exceeds N bytes (suffixes k, M, G, T) [2G];
                         the estimate is printed before the run
  -q, --quiet            no summary
  --no-progress          no progress bar (it is shown only on a terminal)
  -h, --help             this text
  --version              library and tool version

Exit status
  0    every expected record was written and holds finite values
  1    the recording or the settings were refused; nothing was written
  2    bad command line; nothing was written
  3    the run completed and wrote its outputs, but records were lost or
       spoiled: non-finite samples, records the library refused, a pulse
       channel that does not look like a tachometer (intervals changing by
       more than a factor 3 from one pulse to the next, pulses faster than a
       quarter of the sample rate, or negative speeds), a recording shorter
       than its header promises, RPM steps passed without a record because
       the speed ran against --direction, or records that repeat without end
       (the summary and the .json name each)
  130  interrupted (SIGINT or SIGTERM); nothing was written
)";
}

namespace {

[[noreturn]] void usage_error(const std::string &m) {
  throw ToolError(m + " (naro-track --help lists the options)", kExitUsage);
}

double parse_double(const std::string &name, const std::string &v) {
  errno = 0;
  char *end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(d))
    usage_error(name + " needs a number, not '" + v + "'");
  return d;
}

int parse_int(const std::string &name, const std::string &v) {
  errno = 0;
  char *end = nullptr;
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
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (out[i] == out[j]) usage_error(name + " names channel " + std::to_string(out[i]) + " twice");
  return out;
}

// A size of the run: refused before anything is estimated from it.
double positive(const std::string &name, const std::string &v) {
  const double d = parse_double(name, v);
  if (!(d > 0.0)) usage_error(name + " must be > 0, not " + v);
  return d;
}

int choice(const std::string &name, const std::string &v, std::initializer_list<const char *> names) {
  int i = 0;
  std::string list;
  for (const char *n : names) {
    if (v == n) return i;
    list += (i ? (i + 1 == static_cast<int>(names.size()) ? " or " : ", ") : "") + std::string(n);
    ++i;
  }
  usage_error(name + " is " + list + ", not '" + v + "'");
}

// "1000000", "500M", "2G": a size in bytes (decimal multiples).
int64_t parse_bytes(const std::string &name, const std::string &v) {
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
  const double value = std::strtod(text, &end);
  if (end == text || errno == ERANGE || !std::isfinite(value) || !(value > 0.0))
    usage_error("--sensitivity needs a finite value above 0: '" + v + "'");
  std::string unit = end;
  Sensitivity s;
  s.factor = value;
  s.text = rest;
  if (!unit.empty()) {
    const size_t slash = unit.find('/');
    if (slash == std::string::npos || slash + 1 == unit.size()) usage_error(usage);
    const std::string top = unit.substr(0, slash);
    if (top == "mV") s.factor *= 1e-3;
    else if (top == "uV" || top == "\xc2\xb5V") s.factor *= 1e-6;
    else if (top != "V" && !top.empty()) usage_error("--sensitivity: the unit '" + unit + "' is not V, mV or uV per unit");
    s.unit = unit.substr(slash + 1);
  }
  if (o.sensitivity.count(ch)) usage_error("--sensitivity names channel " + std::to_string(ch) + " twice");
  o.sensitivity[ch] = s;
}

} // namespace

Options parse_options(int argc, char **argv) {
  Options o;
  CLI::App app{"naro-track"};
  app.set_help_flag();  // --help prints usage_text(), grouped as above
  app.allow_extras();   // unknown options and a second recording: named below
  std::vector<CLI::Option *> tracking;
  // Options whose values this file checks itself, with the messages above.
  auto value = [&](const char *names, std::function<void(const std::string &)> take, bool is_tracking = true) {
    CLI::Option *opt = app.add_option_function<std::string>(
        names, [take](const std::string &v) { take(v); });
    if (is_tracking) tracking.push_back(opt);
    return opt;
  };
  auto flag = [&](const char *names, bool &target, bool is_tracking) {
    CLI::Option *opt = app.add_flag(names, target);
    if (is_tracking) tracking.push_back(opt);
    return opt;
  };

  flag("-h,--help", o.help, false);
  flag("--version", o.version, false);
  flag("--demo", o.demo, false);
  app.add_option("recording", o.input);

  flag("--raw", o.raw, true);
  flag("--csv", o.csv, true);
  flag("--decimal-comma", o.decimal_comma, true);
  value("--rate", [&](const std::string &v) { o.rate = parse_double("--rate", v); });
  value("--channels", [&](const std::string &v) { o.channels = parse_int("--channels", v); });
  value("--time-column", [&](const std::string &v) {
    o.time_column = parse_int("--time-column", v);
    if (o.time_column < 0) usage_error("--time-column needs a column number of 0 or more");
  });
  value("--tach-channel", [&](const std::string &v) {
    o.tach_channel = parse_int("--tach-channel", v);
    if (o.tach_channel < 0) usage_error("--tach-channel needs a channel number of 0 or more");
  });
  value("--pulses", [&](const std::string &v) {
    if (v.empty()) usage_error("--pulses needs a file name");
    o.pulse_file = v;
  });
  value("--speed-from", [&](const std::string &v) {
    o.speed_order = parse_double("--speed-from", v);
    o.speed_given = true;
    if (!(o.speed_order > 0.0)) usage_error("--speed-from needs an order above 0");
  });
  value("--rpm-range", [&](const std::string &v) {
    const size_t colon = v.find(':');
    if (colon == std::string::npos) usage_error("--rpm-range is LO:HI in RPM, for example 300:6000, not '" + v + "'");
    o.rpm_low = parse_double("--rpm-range", v.substr(0, colon));
    o.rpm_high = parse_double("--rpm-range", v.substr(colon + 1));
    if (!(o.rpm_low > 0.0 && o.rpm_high > o.rpm_low))
      usage_error("--rpm-range needs 0 < LO < HI, not '" + v + "'");
  });
  value("--speed-channels", [&](const std::string &v) { o.speed_channels = parse_list("--speed-channels", v); });
  value("--speed-orders", [&](const std::string &v) {
    std::stringstream ss(v);
    std::string item;
    o.speed_orders.clear();
    while (std::getline(ss, item, ',')) {
      const double d = parse_double("--speed-orders", item);
      if (!(d > 0.0)) usage_error("--speed-orders needs orders above 0, not '" + item + "'");
      o.speed_orders.push_back(d);
    }
    if (o.speed_orders.empty()) usage_error("--speed-orders needs a list of orders such as 2,3.5");
  });
  value("--speed-confidence", [&](const std::string &v) {
    o.speed_confidence = parse_double("--speed-confidence", v);
    if (!(o.speed_confidence >= 0.0 && o.speed_confidence <= 1.0))
      usage_error("--speed-confidence needs a value from 0 to 1");
  });
  value("--ppr", [&](const std::string &v) { o.ppr = parse_int("--ppr", v); });
  value("--level", [&](const std::string &v) {
    o.level_given = v != "auto";
    if (o.level_given) o.level = parse_double("--level", v);
  });
  value("--hysteresis", [&](const std::string &v) {
    o.hysteresis_given = v != "auto";
    if (o.hysteresis_given) o.hysteresis = parse_double("--hysteresis", v);
  });
  value("--slope", [&](const std::string &v) {
    static constexpr int32_t slopes[] = {NARO_SLOPE_RISING, NARO_SLOPE_FALLING};
    o.slope = slopes[choice("--slope", v, {"rising", "falling"})];
  });
  value("--track", [&](const std::string &v) { o.track = parse_list("--track", v); });
  value("--sensitivity", [&](const std::string &v) { add_sensitivity(o, v); })
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  value("--amplitude", [&](const std::string &v) {
    o.amplitude = static_cast<Amplitude>(choice("--amplitude", v, {"peak", "rms"}));
  });
  value("--max-order", [&](const std::string &v) { o.max_order = parse_double("--max-order", v); });
  value("--order-resolution", [&](const std::string &v) {
    o.order_resolution = positive("--order-resolution", v);
  });
  flag("--edge", o.edge, true);
  value("--block-size", [&](const std::string &v) { o.block_size = parse_int("--block-size", v); });
  value("--oversample", [&](const std::string &v) { o.oversample = parse_int("--oversample", v); });
  value("--arm", [&](const std::string &v) {
    static constexpr ArmSource arms[] = {ArmSource::immediate, ArmSource::rpm, ArmSource::time};
    o.arm = arms[choice("--arm", v, {"immediate", "rpm", "time"})];
  });
  value("--rpm-start", [&](const std::string &v) { o.rpm_start = parse_double("--rpm-start", v); o.rpm_start_given = true; });
  value("--rpm-step", [&](const std::string &v) { o.rpm_step = positive("--rpm-step", v); o.rpm_step_given = true; });
  value("--rpm-stop", [&](const std::string &v) { o.rpm_stop = parse_double("--rpm-stop", v); o.rpm_stop_given = true; });
  value("--direction", [&](const std::string &v) {
    static constexpr int32_t directions[] = {NARO_ARM_RISING, NARO_ARM_FALLING, NARO_ARM_BOTH};
    o.direction = directions[choice("--direction", v, {"rising", "falling", "both"})];
  });
  value("--time-step", [&](const std::string &v) { o.time_step = positive("--time-step", v); o.time_step_given = true; });
  value("--arm-count", [&](const std::string &v) { o.arm_count = parse_int("--arm-count", v); });
  value("--trigger", [&](const std::string &v) {
    o.trigger = choice("--trigger", v, {"phase", "arm"}) == 0 ? TriggerSource::phase : TriggerSource::arm_point;
  });
  value("--trigger-count", [&](const std::string &v) {
    o.trigger_count = parse_int("--trigger-count", v);
    o.trigger_count_given = true;
  });
  value("--max-bytes", [&](const std::string &v) { o.max_bytes = parse_bytes("--max-bytes", v); });
  value("-o,--output", [&](const std::string &v) {
    if (v.empty()) usage_error("--output needs a name");
    o.output = v;
  }, false);
  value("--format", [&](const std::string &v) {
    o.format = choice("--format", v, {"npy", "csv"}) == 0 ? Format::npy : Format::csv;
  }, false);
  flag("-q,--quiet", o.quiet, false);
  bool no_progress = false;
  flag("--no-progress", no_progress, false);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    usage_error(e.what());
  }
  o.progress = !no_progress;
  for (const std::string &extra : app.remaining()) {
    if (extra.size() > 1 && extra[0] == '-') usage_error("unknown option " + extra.substr(0, extra.find('=')));
    usage_error("more than one recording given ('" + o.input + "' and '" + extra + "')");
  }
  for (CLI::Option *opt : tracking)
    if (opt->count() > 0) o.tracking_options_seen.push_back(opt->get_name());
  const bool seen_input = !o.input.empty();

  if (o.help || o.version) return o;
  if (!seen_input) o.demo = true;
  if (o.demo) {
    if (seen_input) usage_error("--demo synthesises its own recording and takes none");
    if (!o.tracking_options_seen.empty())
      usage_error("--demo uses its own settings and takes only --output, --format, --quiet and --no-progress, not " +
                  o.tracking_options_seen.front());
    return o;
  }

  if (o.raw && o.csv) usage_error("--raw and --csv name two different file kinds");
  if (o.raw) {
    if (o.rate == 0.0 || o.channels == 0) usage_error("--raw needs --rate and --channels");
    if (o.channels < 1) usage_error("--channels needs 1 or more");
  } else if (o.csv) {
    if (o.channels != 0) usage_error("--channels describes a --raw recording; a --csv recording has a column per channel");
    if (o.rate == 0.0 && o.time_column < 0)
      usage_error("--csv needs the sample rate: --rate HZ, or --time-column C (a column of times in seconds)");
    if (o.rate != 0.0 && !(o.rate > 0.0)) usage_error("--rate needs a rate above 0 Hz");
  } else if (o.rate != 0.0 || o.channels != 0) {
    usage_error("--rate and --channels describe a --raw or --csv recording; other files carry their own");
  }
  if (o.time_column >= 0 && !o.csv) usage_error("--time-column belongs to --csv");
  if (o.decimal_comma && !o.csv) usage_error("--decimal-comma belongs to --csv");
  if (!o.edge && !(o.max_order >= o.order_resolution))
    usage_error("--max-order " + exact_number(o.max_order) + " is below the order resolution " +
                exact_number(o.order_resolution) + ": a record of 1/R revolutions resolves orders in steps of R, "
                "so the highest order must be R or more (--edge takes one point per tachometer edge instead)");
  const int tach_sources = (o.tach_channel >= 0) + !o.pulse_file.empty() + o.speed_given;
  if (tach_sources > 1 && o.speed_given)
    usage_error("--speed-from estimates the pulses from the vibration; it excludes --tach-channel and --pulses");
  if (tach_sources != 1)
    usage_error("give the tachometer either as --tach-channel C (a pulse channel of the recording) or as --pulses "
                "FILE, or estimate it with --speed-from ORDER --rpm-range LO:HI");
  {
    bool speed_only = false, crossing = false;
    for (const std::string &t : o.tracking_options_seen) {
      if (t == "--rpm-range" || t == "--speed-channels" || t == "--speed-orders" || t == "--speed-confidence")
        speed_only = true;
      if (t == "--level" || t == "--hysteresis" || t == "--slope") crossing = true;
    }
    if (speed_only && !o.speed_given)
      usage_error("--rpm-range, --speed-channels, --speed-orders and --speed-confidence belong to --speed-from");
    if (crossing && o.speed_given)
      usage_error("--level, --hysteresis and --slope set the pulse-channel crossing, they do not apply to --speed-from");
  }
  if (o.speed_given && o.rpm_high == 0.0)
    usage_error("--speed-from needs the rough speed range: --rpm-range LO:HI");
  if (!o.pulse_file.empty() && (o.level_given || o.hysteresis_given))
    usage_error("--level and --hysteresis set the pulse-channel crossing, they do not apply to --pulses");
  for (const std::string &t : o.tracking_options_seen)
    if (o.edge && t == "--max-order") usage_error("--edge and --max-order exclude each other: edge mode has no highest order");
  if (o.arm == ArmSource::rpm && !(o.rpm_start_given && o.rpm_step_given && o.rpm_stop_given))
    usage_error("--arm rpm needs --rpm-start, --rpm-step and --rpm-stop");
  if (o.arm != ArmSource::rpm && (o.rpm_start_given || o.rpm_step_given || o.rpm_stop_given))
    usage_error("--rpm-start, --rpm-step and --rpm-stop belong to --arm rpm");
  if (o.arm == ArmSource::time && !o.time_step_given) usage_error("--arm time needs --time-step");
  if (o.arm != ArmSource::time && o.time_step_given) usage_error("--time-step belongs to --arm time");
  if (o.edge && o.amplitude == Amplitude::rms)
    usage_error("--amplitude labels order amplitudes; edge mode has no orders");
  if (!o.trigger_count_given) o.trigger_count = o.trigger == TriggerSource::arm_point ? 1 : 0;
  if (o.trigger == TriggerSource::arm_point && o.trigger_count == 0)
    usage_error("--trigger arm needs a --trigger-count of 1 or more: every trigger of an arm point falls on the "
                "arm point itself, so without a limit the same record would repeat without end");
  return o;
}

namespace {
std::string num(double v) { return exact_number(v); }
} // namespace

std::string tracking_command_line(const Options &o) {
  std::string c = "naro-track " + o.input;
  if (o.raw) c += " --raw --rate " + num(o.rate) + " --channels " + std::to_string(o.channels);
  if (o.csv) {
    c += " --csv";
    if (o.decimal_comma) c += " --decimal-comma";
    if (o.rate != 0.0) c += " --rate " + num(o.rate);
    if (o.time_column >= 0) c += " --time-column " + std::to_string(o.time_column);
  }
  for (const auto &s : o.sensitivity) c += " --sensitivity " + std::to_string(s.first) + ":" + s.second.text;
  if (o.amplitude == Amplitude::rms) c += " --amplitude rms";
  if (o.tach_channel >= 0) {
    c += " --tach-channel " + std::to_string(o.tach_channel);
    if (o.level_given) c += " --level " + num(o.level);
    if (o.hysteresis_given) c += " --hysteresis " + num(o.hysteresis);
    if (o.slope == NARO_SLOPE_FALLING) c += " --slope falling";
  } else if (o.speed_given) {
    c += " --speed-from " + num(o.speed_order) + " --rpm-range " + num(o.rpm_low) + ":" + num(o.rpm_high);
    if (!o.speed_channels.empty()) {
      c += " --speed-channels ";
      for (size_t i = 0; i < o.speed_channels.size(); ++i) c += (i ? "," : "") + std::to_string(o.speed_channels[i]);
    }
    if (!o.speed_orders.empty()) {
      c += " --speed-orders ";
      for (size_t i = 0; i < o.speed_orders.size(); ++i) c += (i ? "," : "") + num(o.speed_orders[i]);
    }
    if (o.speed_confidence != 0.5) c += " --speed-confidence " + num(o.speed_confidence);
  } else {
    c += " --pulses " + o.pulse_file;
  }
  if (o.ppr != 1) c += " --ppr " + std::to_string(o.ppr);
  if (!o.track.empty()) {
    c += " --track ";
    for (size_t i = 0; i < o.track.size(); ++i) c += (i ? "," : "") + std::to_string(o.track[i]);
  }
  if (o.edge) c += " --edge";
  else c += " --max-order " + num(o.max_order);
  c += " --order-resolution " + num(o.order_resolution);
  if (o.block_size != 1024) c += " --block-size " + std::to_string(o.block_size);
  if (o.oversample != NARO_OVERSAMPLE_1) c += " --oversample " + std::to_string(o.oversample);
  if (o.arm == ArmSource::rpm) {
    c += " --arm rpm --rpm-start " + num(o.rpm_start) + " --rpm-step " + num(o.rpm_step) + " --rpm-stop " +
         num(o.rpm_stop);
    if (o.direction == NARO_ARM_FALLING) c += " --direction falling";
    if (o.direction == NARO_ARM_BOTH) c += " --direction both";
  } else if (o.arm == ArmSource::time) {
    c += " --arm time --time-step " + num(o.time_step);
  }
  if (o.arm_count) c += " --arm-count " + std::to_string(o.arm_count);
  if (o.trigger == TriggerSource::arm_point) {
    c += " --trigger arm";
    if (o.trigger_count != 1) c += " --trigger-count " + std::to_string(o.trigger_count);
  } else if (o.trigger_count) {
    c += " --trigger-count " + std::to_string(o.trigger_count);
  }
  if (!o.output.empty()) c += " -o " + o.output;
  if (o.format == Format::csv) c += " --format csv";
  return c;
}

} // namespace track
