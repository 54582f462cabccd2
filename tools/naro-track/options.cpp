#include "options.h"

#include "io.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace track {

const char *usage_text() {
  return R"(Usage: naro-track [options] RECORDING
       naro-track --demo [--output DIR]
       naro-track                       (no recording: runs the demo)

Order-tracks a recording: resamples its channels at constant steps of shaft
angle (order mode) or at the tachometer edges (edge mode) and writes the
records as a NumPy .npy array (records x channels x points, float64) with a
CSV of record number, trigger time and RPM, or as one CSV.

Input
  RECORDING              WAV, FLAC, AIFF or any other format libsndfile reads
  --raw                  RECORDING is raw little-endian float64, frame after
                         frame (sample 0 of every channel, then sample 1 ...)
  --rate HZ              sample rate of a raw recording
  --channels N           channels of a raw recording

Tachometer (one of the two)
  --tach-channel C       pulse channel C of the recording (first is 0)
    --level V|auto       crossing level [auto: halfway between the channel's
                         lowest and highest value, found in a first pass]
    --hysteresis H|auto  hysteresis [auto: a tenth of the channel's range]
    --slope rising|falling  edge direction [rising]
  --pulses FILE          text file of pulse times, seconds from the first
                         sample, one per line, increasing ('#' starts a comment)
  --ppr N                tachometer pulses per revolution [1]

Channels
  --track LIST           channels to write, e.g. 0,2-3 [all but the pulse
                         channel]

Resampling
  --max-order M          highest order to resolve: order mode [10]
  --order-resolution R   a record spans 1/R revolutions [1]
  --edge                 edge mode: one point per tachometer edge
  --block-size N         samples per channel and block [1024]; order mode
                         needs a multiple of 64 up to 32768
  --oversample 1|2       1: the input is low-pass filtered to a quarter of the
                         rate first; 2: taken as it comes [1]

Arming
  --arm immediate|rpm|time  [immediate]
  --rpm-start R --rpm-step D --rpm-stop S  RPM ladder of --arm rpm
  --direction rising|falling|both          direction of the ladder [rising]
  --time-step S          seconds between arm points of --arm time
  --arm-count N          arm points per run, 0 for no limit [0]

Triggering
  --trigger phase|arm    on tachometer (phase reference) edges, or at the arm
                         point [phase]
  --trigger-count N      triggers per arm point, 0 for no limit [phase: 0,
                         arm: 1]

Output
  -o, --output BASE      writes BASE.npy, BASE.csv and BASE.json (with --demo:
                         the folder to write into) [RECORDING's name + -orders
                         or -edges, in the current folder; demo:
                         naro-demo-output]
  --format npy|csv       npy: BASE.npy + BASE.csv (record,trigger_time,rpm);
                         csv: one BASE.csv with a row per record [npy]
  -q, --quiet            no summary
  --no-progress          no progress bar (it is shown only on a terminal)
  -h, --help             this text
  --version              library and tool version
)";
}

namespace {

[[noreturn]] void usage_error(const std::string &m) {
  throw ToolError(m + " (naro-track --help lists the options)", 2);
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

} // namespace

Options parse_options(int argc, char **argv) {
  Options o;
  bool seen_input = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    bool has_inline = false;
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        has_inline = true;
      }
    }
    auto next = [&]() -> std::string {
      if (has_inline) return value;
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    auto tracking = [&]() { o.tracking_options_seen.push_back(a); };
    auto flag = [&]() {
      if (has_inline) usage_error(a + " takes no value");
    };

    if (a == "-h" || a == "--help") { flag(); o.help = true; }
    else if (a == "--version") { flag(); o.version = true; }
    else if (a == "--demo") { flag(); o.demo = true; }
    else if (a == "--raw") { flag(); tracking(); o.raw = true; }
    else if (a == "--rate") { tracking(); o.rate = parse_double(a, next()); }
    else if (a == "--channels") { tracking(); o.channels = parse_int(a, next()); }
    else if (a == "--tach-channel") { tracking(); o.tach_channel = parse_int(a, next()); if (o.tach_channel < 0) usage_error(a + " needs a channel number of 0 or more"); }
    else if (a == "--pulses") { tracking(); o.pulse_file = next(); if (o.pulse_file.empty()) usage_error(a + " needs a file name"); }
    else if (a == "--ppr") { tracking(); o.ppr = parse_int(a, next()); }
    else if (a == "--level") {
      tracking();
      std::string v = next();
      o.level_given = v != "auto";
      if (o.level_given) o.level = parse_double(a, v);
    } else if (a == "--hysteresis") {
      tracking();
      std::string v = next();
      o.hysteresis_given = v != "auto";
      if (o.hysteresis_given) o.hysteresis = parse_double(a, v);
    } else if (a == "--slope") {
      tracking();
      std::string v = next();
      if (v == "rising") o.slope = 0;
      else if (v == "falling") o.slope = 1;
      else usage_error(a + " is rising or falling, not '" + v + "'");
    } else if (a == "--track") { tracking(); o.track = parse_list(a, next()); }
    else if (a == "--max-order") { tracking(); o.max_order = parse_double(a, next()); }
    else if (a == "--order-resolution") { tracking(); o.order_resolution = parse_double(a, next()); }
    else if (a == "--edge") { flag(); tracking(); o.edge = true; }
    else if (a == "--block-size") { tracking(); o.block_size = parse_int(a, next()); }
    else if (a == "--oversample") { tracking(); o.oversample = parse_int(a, next()); }
    else if (a == "--arm") {
      tracking();
      std::string v = next();
      if (v == "immediate") o.arm = ArmSource::immediate;
      else if (v == "rpm") o.arm = ArmSource::rpm;
      else if (v == "time") o.arm = ArmSource::time;
      else usage_error(a + " is immediate, rpm or time, not '" + v + "'");
    } else if (a == "--rpm-start") { tracking(); o.rpm_start = parse_double(a, next()); o.rpm_start_given = true; }
    else if (a == "--rpm-step") { tracking(); o.rpm_step = parse_double(a, next()); o.rpm_step_given = true; }
    else if (a == "--rpm-stop") { tracking(); o.rpm_stop = parse_double(a, next()); o.rpm_stop_given = true; }
    else if (a == "--direction") {
      tracking();
      std::string v = next();
      if (v == "rising") o.direction = 0;
      else if (v == "falling") o.direction = 1;
      else if (v == "both") o.direction = 2;
      else usage_error(a + " is rising, falling or both, not '" + v + "'");
    } else if (a == "--time-step") { tracking(); o.time_step = parse_double(a, next()); o.time_step_given = true; }
    else if (a == "--arm-count") { tracking(); o.arm_count = parse_int(a, next()); }
    else if (a == "--trigger") {
      tracking();
      std::string v = next();
      if (v == "phase") o.trigger = TriggerSource::phase;
      else if (v == "arm") o.trigger = TriggerSource::arm_point;
      else usage_error(a + " is phase or arm, not '" + v + "'");
    } else if (a == "--trigger-count") { tracking(); o.trigger_count = parse_int(a, next()); o.trigger_count_given = true; }
    else if (a == "-o" || a == "--output") { o.output = next(); if (o.output.empty()) usage_error(a + " needs a name"); }
    else if (a == "--format") {
      std::string v = next();
      if (v == "npy") o.format = Format::npy;
      else if (v == "csv") o.format = Format::csv;
      else usage_error(a + " is npy or csv, not '" + v + "'");
    } else if (a == "-q" || a == "--quiet") { flag(); o.quiet = true; }
    else if (a == "--no-progress") { flag(); o.progress = false; }
    else if (a.size() > 1 && a[0] == '-') usage_error("unknown option " + a);
    else {
      if (seen_input) usage_error("more than one recording given ('" + o.input + "' and '" + a + "')");
      o.input = a;
      seen_input = true;
    }
  }

  if (o.help || o.version) return o;
  if (!seen_input) o.demo = true;
  if (o.demo) {
    if (seen_input) usage_error("--demo synthesises its own recording and takes none");
    if (!o.tracking_options_seen.empty())
      usage_error("--demo uses its own settings and takes only --output, --format, --quiet and --no-progress, not " +
                  o.tracking_options_seen.front());
    return o;
  }

  if (o.raw) {
    if (o.rate == 0.0 || o.channels == 0) usage_error("--raw needs --rate and --channels");
    if (o.channels < 1) usage_error("--channels needs 1 or more");
  } else if (o.rate != 0.0 || o.channels != 0) {
    usage_error("--rate and --channels describe a --raw recording; other files carry their own");
  }
  if ((o.tach_channel >= 0) == !o.pulse_file.empty())
    usage_error("give the tachometer either as --tach-channel C (a pulse channel of the recording) or as --pulses FILE");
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
  if (o.tach_channel >= 0) {
    c += " --tach-channel " + std::to_string(o.tach_channel);
    if (o.level_given) c += " --level " + num(o.level);
    if (o.hysteresis_given) c += " --hysteresis " + num(o.hysteresis);
    if (o.slope) c += " --slope falling";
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
  if (o.oversample != 1) c += " --oversample " + std::to_string(o.oversample);
  if (o.arm == ArmSource::rpm) {
    c += " --arm rpm --rpm-start " + num(o.rpm_start) + " --rpm-step " + num(o.rpm_step) + " --rpm-stop " +
         num(o.rpm_stop);
    if (o.direction == 1) c += " --direction falling";
    if (o.direction == 2) c += " --direction both";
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
