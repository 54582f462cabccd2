/*
 * Turns argv into an Options value and refuses any command line whose options do not fit together.
 * parse_command_line registers every row of option_table() with CLI11, takes the --raw encoding
 * off the arguments beforehand, and records which tracking options were given. parse_options then
 * runs the checks in a fixed order: the watching options, the demo decision, live input, then the
 * recording, tachometer, arming and waveform checks. Some checks also fill in derived fields, such
 * as the default trigger count, waveform_joint and o.input for a live run. tracking_command_line
 * goes the other way, rendering the settings that choose the tracking back into a command line.
 */
#include "options.h"

#include "io.h"
#include "option_table.h"
#include "option_values.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <functional>

namespace track {

namespace {

// The usage text in four parts; every option in it is a row of option_table().
// The command forms and the input.
const char *const kUsageInput = R"(Usage: naro-track [options] RECORDING
       naro-track [options] --live - --raw ENC --rate HZ --channels N
       naro-track [options] --follow RECORDING
       naro-track --demo [--output DIR]
       naro-track --live-demo [--speed X] [--duration S] [--output DIR]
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

Live input: records on disk as they come
  --live -               raw samples from standard input, tracked as they
                         come: --raw ENC (f32le, s16le, s24le, s32le or
                         f64le; integers scaled to -1..1 full scale) --rate HZ
                         --channels N, for example
                         arecord -t raw -f FLOAT_LE -c 2 -r 51200 |
                           naro-track --live - --raw f32le --rate 51200
                           --channels 2 --tach-channel 1 ...
  --follow RECORDING     a recording another program is still writing (WAV,
                         FLAC ...), tracked until it stops growing
  --idle-timeout S       a live run ends after S seconds without new samples
                         [--follow: 5; --live: none, the end of the stream]
  --live-demo            plays the synthesised run-up in real time and tracks
                         it live (--output DIR [naro-demo-output])
    --speed X            X times real time [1]
    --duration S         seconds to play, run-ups and coast-downs in turn
                         [12: one run-up]
  A live run finds the pulses of --tach-channel block by block, at --level and
  --hysteresis as given or learned from the first second of the stream; it
  cannot estimate the speed from the vibration (--speed-from) nor filter
  order waveforms (--waveform). The .csv rows and the .npy records are
  written under their final names and flushed at least once a second; the
  .npy header counts the records flushed, so the files can be read at any
  moment and after any stop. SIGINT or SIGTERM ends a live run like the end
  of its stream: the summary and the usual exit status.

)";
// The tachometer and the channels.
const char *const kUsageTachometer = R"(Tachometer (one of the three)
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
    --speed-anchor TIME:HZ a point on ORDER's ridge (at TIME s, ORDER lies at
                         HZ): fixes which line is ORDER where its harmonics
                         are as clear ("order ambiguous", exit status 3)
  --ppr N                tachometer pulses per revolution [1]

Channels
  --track LIST           channels to write, e.g. 0,2-3 [all but the pulse
                         channel]

)";
// Resampling, arming and triggering.
const char *const kUsageResampling = R"(Resampling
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

Order waveforms (the order filter of libnaroorder)
  --waveform ORDERS      the waveform and envelope of each order of the list
                         (e.g. 1,2,2.5), sample by sample: writes
                         BASE-waveforms.npy (time x channel x order, float64),
                         BASE-envelopes.csv (time_s, rpm, then per order and
                         channel the amplitude in the --amplitude convention
                         and the phase in degrees; ten rows per 1/bandwidth)
                         and the picture BASE-envelopes.png
    --waveform-bandwidth HZ|PCT%  full -3 dB bandwidth, in Hz or as a
                         percentage of each order's frequency [2]
    --waveform-filter-order 1|2|3  order of the envelope's difference:
                         higher is flatter in the band, steeper outside [2]
    --waveform-joint     the orders solved together: crossing orders are
                         told apart [default]
    --waveform-decoupled each order alone (where orders cross, each shows
                         the other as a beat)

)";
// The outputs and the exit statuses.
const char *const kUsageOutput = R"(Output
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
  --options-json         the options as JSON (name, kind, value, summary), for
                         programs that drive naro-track

Limits and the live page
  --limit [CH:]ORDER:VALUE[UNIT]  an alarm when the amplitude of ORDER (as
                         --amplitude labels it, Hann window) goes over VALUE
                         on a written channel (channel CH, those read in
                         UNIT, when given): a line on stderr each time it
                         goes over (again once it has been under 90 % of
                         VALUE), exit status 3 at the end; repeatable
  --stop-on-limit        the run ends after the block where a --limit was
                         first crossed; the files hold every record so far
  --serve [HOST:]PORT    serves the live page at http://HOST:PORT/ while the
                         run goes: the order map filling in, order tracks,
                         RPM, faults and alarms (port 0: a free one; the URL
                         is printed on stderr) [HOST: 127.0.0.1, this machine
                         only; any other host is warned of]. Read-only
  --track-orders ORDERS  --serve: orders whose amplitude and phase the page
                         draws against RPM [1, 2 and the --limit orders]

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
       (the summary and the .json name each), or a --limit was crossed
  130  interrupted (SIGINT or SIGTERM); nothing was written (a live run ends
       cleanly instead)
)";

} // namespace

// The text is built once, on the first call, into a function-local static, so the returned pointer
// stays valid for the rest of the program; the order of concatenation is the order of the sections
// in --help.
const char *usage_text() {
  static const std::string text = std::string(kUsageInput) + kUsageTachometer + kUsageResampling + kUsageOutput;
  return text.c_str();
}

namespace {

// The kind of recording and what describes it.
void check_input(const Options &o) {
  // Settled first, so the branches below each see exactly one kind of file, or none.
  if (o.raw && o.csv) usage_error("--raw and --csv name two different file kinds");
  if (o.raw) {
    // A rate of 0 and 0 channels are the defaults meaning "not given", so a raw file needs both; a
    // negative count such as --channels -1 is nonzero and passes here, which is why the next line
    // checks it again.
    if (o.rate == 0.0 || o.channels == 0) usage_error("--raw needs --rate and --channels");
    if (o.channels < 1) usage_error("--channels needs 1 or more");
  } else if (o.csv) {
    // The channel count of a text recording comes from its columns, so any --channels given is
    // refused.
    if (o.channels != 0) usage_error("--channels describes a --raw recording; a --csv recording has a column per channel");
    // time_column -1 is its unset value; either an explicit rate or a time column lets the rate be
    // known.
    if (o.rate == 0.0 && o.time_column < 0)
      usage_error("--csv needs the sample rate: --rate HZ, or --time-column C (a column of times in seconds)");
    // Written as !(rate > 0) so that a negative rate and a NaN are refused alike, for example
    // --rate -5.
    if (o.rate != 0.0 && !(o.rate > 0.0)) usage_error("--rate needs a rate above 0 Hz");
  } else if (o.rate != 0.0 || o.channels != 0) {
    usage_error("--rate and --channels describe a --raw or --csv recording; other files carry their own");
  }
  if (o.time_column >= 0 && !o.csv) usage_error("--time-column belongs to --csv");
  if (o.decimal_comma && !o.csv) usage_error("--decimal-comma belongs to --csv");
  // Applies only to order mode; the negated comparison also refuses a NaN. For example,
  // --max-order 0.5 with the default resolution 1 is refused, while the default max order of 10
  // with resolution 1 passes.
  if (!o.edge && !(o.max_order >= o.order_resolution))
    usage_error("--max-order " + exact_number(o.max_order) + " is below the order resolution " +
                exact_number(o.order_resolution) + ": a record of 1/R revolutions resolves orders in steps of R, "
                "so the highest order must be R or more (--edge takes one point per tachometer edge instead)");
}

// One input, and what a live run can do.
void check_live(Options &o, bool seen_input) {
  // The booleans add as 0 or 1, so a RECORDING plus --follow counts 2. The demo is not counted
  // because parse_options has already handled it before this runs.
  const int inputs = seen_input + !o.live.empty() + !o.follow.empty() + o.live_demo;
  if (inputs > 1) usage_error("give one input: a RECORDING, --live -, --follow RECORDING or --live-demo");
  // The defaults 1.0 and 0.0 stand for "not given", so an explicit --speed 1 or --duration 0
  // cannot be told apart from silence and is let through.
  if ((o.speed != 1.0 || o.duration != 0.0) && !o.live_demo) usage_error("--speed and --duration belong to --live-demo");
  if (o.idle_timeout >= 0.0 && o.live.empty() && o.follow.empty())
    usage_error("--idle-timeout belongs to --live - and --follow");
  // raw_encoding only differs from f64le when parse_command_line took an encoding off the command
  // line, and that always also sets --raw.
  if (o.raw_encoding != "f64le" && o.live.empty())
    usage_error("--raw " + o.raw_encoding + " describes a --live - stream; a raw recording file is read as float64");
  // Everything below applies only to the three live inputs.
  if (!o.live_given()) return;
  if (o.live_demo) {
    // tracking_options_seen is filled in option-table order, so the option named is the first one
    // in the table, not the first one typed.
    if (!o.tracking_options_seen.empty())
      usage_error("--live-demo uses the demo's own settings and takes only --output, --format, --quiet, "
                  "--no-progress, --speed and --duration, not " + o.tracking_options_seen.front());
    return;
  }
  if (!o.live.empty()) {
    if (!o.raw)
      usage_error("--live - reads raw samples: give --raw ENC (f32le, s16le, s24le, s32le or f64le), --rate HZ and "
                  "--channels N");
    if (o.rate != 0.0 && !(o.rate > 0.0)) usage_error("--rate needs a rate above 0 Hz");
    // The live source ("-") becomes the input read by later code; seen_input was captured before
    // this point, so an explicit RECORDING given as well has already been refused.
    o.input = o.live;
  }
  if (!o.follow.empty()) {
    if (o.raw || o.csv)
      usage_error("--follow reads a recording that carries its own format (WAV, FLAC ...); raw samples are "
                  "tracked live from a pipe with --live -");
    o.input = o.follow;
  }
  // Reached by --live - only, since --follow with --csv was refused just above; it runs before
  // check_input would report the --raw/--csv clash.
  if (o.csv) usage_error("--csv reads a whole text recording; a live run takes raw samples (--live -)");
  if (o.speed_given)
    usage_error("a live run cannot estimate the speed from the vibration (--speed-from): the estimate needs the "
                "whole recording before the first record; give the pulse channel (--tach-channel C) or --pulses");
  if (!o.waveform_orders.empty())
    usage_error("--waveform filters the whole recording again after the run; a live run cannot (track the file "
                "the live run saved instead)");
}

// One tachometer, and only its own settings.
void check_tachometer(const Options &o) {
  // Each source adds 0 or 1; more than one source that includes --speed-from gets its own message
  // first, and the generic message below covers no source at all or both --tach-channel and
  // --pulses.
  const int tach_sources = (o.tach_channel >= 0) + !o.pulse_file.empty() + o.speed_given;
  if (tach_sources > 1 && o.speed_given)
    usage_error("--speed-from estimates the pulses from the vibration; it excludes --tach-channel and --pulses");
  if (tach_sources != 1)
    usage_error("give the tachometer either as --tach-channel C (a pulse channel of the recording) or as --pulses "
                "FILE, or estimate it with --speed-from ORDER --rpm-range LO:HI");
  bool speed_only = false, crossing = false;
  // Companion options are found by comparing the names that parse_command_line recorded from
  // CLI11, so these literals must match the names in option_table().
  for (const std::string &t : o.tracking_options_seen) {
    if (t == "--rpm-range" || t == "--speed-channels" || t == "--speed-orders" || t == "--speed-confidence" ||
        t == "--speed-anchor")
      speed_only = true;
    if (t == "--level" || t == "--hysteresis" || t == "--slope") crossing = true;
  }
  if (speed_only && !o.speed_given)
    usage_error("--rpm-range, --speed-channels, --speed-orders, --speed-anchor and --speed-confidence belong to --speed-from");
  if (crossing && o.speed_given)
    usage_error("--level, --hysteresis and --slope set the pulse-channel crossing, they do not apply to --speed-from");
  // An rpm_high of 0 is the unset value, meaning --rpm-range was not given.
  if (o.speed_given && o.rpm_high == 0.0)
    usage_error("--speed-from needs the rough speed range: --rpm-range LO:HI");
  // Relies on the *_given flags rather than the list of seen options, so it catches --level and
  // --hysteresis however they were set.
  if (!o.pulse_file.empty() && (o.level_given || o.hysteresis_given))
    usage_error("--level and --hysteresis set the pulse-channel crossing, they do not apply to --pulses");
}

// The mode, the arming and the triggering fit together; the trigger count
// takes its default.
void check_arming(Options &o) {
  // max_order has the default 10, so only the list of seen options tells an explicit --max-order
  // from the default.
  for (const std::string &t : o.tracking_options_seen)
    if (o.edge && t == "--max-order") usage_error("--edge and --max-order exclude each other: edge mode has no highest order");
  // Uses the given flags because 0 can be a meaningful value for the ladder values, so a value
  // alone cannot show whether it was given.
  if (o.arm == ArmSource::rpm && !(o.rpm_start_given && o.rpm_step_given && o.rpm_stop_given))
    usage_error("--arm rpm needs --rpm-start, --rpm-step and --rpm-stop");
  if (o.arm != ArmSource::rpm && (o.rpm_start_given || o.rpm_step_given || o.rpm_stop_given))
    usage_error("--rpm-start, --rpm-step and --rpm-stop belong to --arm rpm");
  if (o.arm == ArmSource::time && !o.time_step_given) usage_error("--arm time needs --time-step");
  if (o.arm != ArmSource::time && o.time_step_given) usage_error("--time-step belongs to --arm time");
  // Only rms can be detected, because peak is the default and cannot be told apart from an
  // explicit --amplitude peak.
  if (o.edge && o.amplitude == Amplitude::rms)
    usage_error("--amplitude labels order amplitudes; edge mode has no orders");
  // The default must be set before the check below. For example, --trigger arm alone gives a count
  // of 1 and passes, --trigger arm --trigger-count 0 is refused, and phase triggering defaults to
  // 0, meaning no limit.
  if (!o.trigger_count_given) o.trigger_count = o.trigger == TriggerSource::arm_point ? 1 : 0;
  if (o.trigger == TriggerSource::arm_point && o.trigger_count == 0)
    usage_error("--trigger arm needs a --trigger-count of 1 or more: every trigger of an arm point falls on the "
                "arm point itself, so without a limit the same record would repeat without end");
}

// --waveform's own settings only with --waveform, and one way of solving.
void check_waveform(Options &o) {
  if (o.waveform_joint_given && o.waveform_decoupled_given)
    usage_error("--waveform-joint and --waveform-decoupled exclude each other");
  // Joint solving is the default, and only an explicit --waveform-decoupled turns it off; this is
  // set after the exclusion check above.
  o.waveform_joint = !o.waveform_decoupled_given;
  for (const std::string &t : o.tracking_options_seen)
    if (o.waveform_orders.empty() && t.rfind("--waveform-", 0) == 0) usage_error(t + " belongs to --waveform ORDERS");
}

// --limit, --serve and their companions.
void check_watching(const Options &o) {
  if (o.stop_on_limit && o.limits.empty()) usage_error("--stop-on-limit needs a --limit");
  if (!o.track_orders.empty() && !o.serve) usage_error("--track-orders chooses the live page's tracks: it needs --serve");
  // Edge mode resamples per tachometer edge and has no orders, so neither order alarms nor the
  // order map can apply.
  if (o.edge && !o.limits.empty()) usage_error("--limit watches orders; edge mode has none");
  if (o.edge && o.serve) usage_error("--serve shows an order map; edge mode has no orders");
}

// Parses argv into o: every row of the option table, and the recording.
void parse_command_line(Options &o, int argc, char **argv) {
  CLI::App app{"naro-track"};
  // Calling set_help_flag() with no name removes CLI11's own help flag, so --help reaches o.help
  // through its table row instead.
  app.set_help_flag();  // --help prints usage_text(), grouped as above
  // Unknown options and extra positionals are collected in app.remaining() rather than rejected by
  // CLI11, so they can be reported with the tool's own messages below.
  app.allow_extras();   // unknown options and a second recording: named below
  std::vector<CLI::Option *> tracking;
  for (const OptionSpec &spec : option_table()) {
    CLI::Option *opt;
    if (spec.flag) {
      // spec.flag is a pointer to a bool member of Options, bound here to this o.
      opt = app.add_flag(spec.names, o.*spec.flag);
    } else {
      auto take = spec.take;
      // The parser function is copied into the lambda; o is captured by reference, which holds
      // because app.parse runs before this function returns.
      opt = app.add_option_function<std::string>(spec.names, [take, &o](const std::string &v) { take(o, v); });
      // A repeatable option such as --sensitivity or --limit takes one value per occurrence, with
      // the TakeAll policy applied across repeated occurrences.
      if (spec.repeatable) opt->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    if (spec.tracking) tracking.push_back(opt);
    // The positional recording is registered when the --demo row is reached, and is bound directly
    // to o.input.
    if (std::string(spec.names) == "--demo") app.add_option("recording", o.input);
  }
  // "--raw ENC" (or --raw=ENC): the encoding of raw samples, taken off
  // before the command line is parsed; --raw alone is float64. With --live
  // any value after --raw is an encoding, checked here; otherwise only a
  // known one is, so that "--raw RECORDING" reads as it always did.
  static const char *const encodings[] = {"f64le", "f32le", "s16le", "s24le", "s32le"};
  auto known = [&](const std::string &v) {
    for (const char *e : encodings)
      if (v == e) return true;
    return false;
  };
  // A first pass over all arguments, so that --live decides how --raw is read even when it comes
  // after --raw; --live-demo matches neither test.
  bool live = false;
  for (int i = 1; i < argc; ++i)
    live = live || std::string(argv[i]) == "--live" || std::string(argv[i]).rfind("--live=", 0) == 0;
  // args owns the rewritten strings, and argp points into them; args is not changed after that, so
  // the pointers stay valid through app.parse.
  std::vector<std::string> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string enc;
    bool has_enc = false;
    // The text after the six characters of "--raw=" is always taken as the encoding and checked.
    if (a.rfind("--raw=", 0) == 0) {
      enc = a.substr(6);
      has_enc = true;
    } else if (a == "--raw" && i + 1 < argc && (known(argv[i + 1]) || (live && argv[i + 1][0] != '-'))) {
      enc = argv[++i];
      has_enc = true;
    }
    if (has_enc) {
      if (!known(enc)) usage_error("--raw takes f32le, s16le, s24le, s32le or f64le, not '" + enc + "'");
      o.raw_encoding = enc;
      // Only the bare flag is passed on, so CLI11 sees --raw as a plain flag that sets o.raw.
      args.push_back("--raw");
    } else {
      args.push_back(a);
    }
  }
  std::vector<const char *> argp;
  for (const std::string &a : args) argp.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argp.size()), argp.data());
  } catch (const CLI::ParseError &e) {
    // Parse errors from CLI11, such as an option missing its value or a value its parser rejected,
    // become usage errors with exit status 2.
    usage_error(e.what());
  }
  o.progress = !o.no_progress;
  // usage_error does not return, so only the first extra argument is reported. A lone "-" has size
  // 1 and counts as a recording, and "--foo=3" is named as "--foo".
  for (const std::string &extra : app.remaining()) {
    if (extra.size() > 1 && extra[0] == '-') usage_error("unknown option " + extra.substr(0, extra.find('=')));
    usage_error("more than one recording given ('" + o.input + "' and '" + extra + "')");
  }
  // Names are collected in option-table order; the --demo, --live-demo and companion checks rely
  // on this list.
  for (CLI::Option *opt : tracking)
    if (opt->count() > 0) o.tracking_options_seen.push_back(opt->get_name());
}

} // namespace

Options parse_options(int argc, char **argv) {
  Options o;
  parse_command_line(o, argc, argv);
  // Captured before check_live can copy --live or --follow into o.input, so that it means an
  // explicit RECORDING only.
  const bool seen_input = !o.input.empty();

  // Help, version and the option listing return before any check, so they work even alongside
  // options that do not fit together.
  if (o.help || o.version || o.options_json) return o;
  // Runs before the demo decision, so it applies to --demo runs too.
  check_watching(o);
  // With no recording and no live input, the demo runs, as the usage text promises.
  if (!seen_input && !o.live_given()) o.demo = true;
  if (o.demo) {
    // Only reachable with an explicit --demo, since an implied demo has neither a recording nor a
    // live input.
    if (seen_input || o.live_given()) usage_error("--demo synthesises its own recording and takes none");
    if (o.speed != 1.0 || o.duration != 0.0 || o.idle_timeout >= 0.0)
      usage_error("--speed, --duration and --idle-timeout belong to the live inputs, not --demo");
    if (!o.tracking_options_seen.empty())
      usage_error("--demo uses its own settings and takes only --output, --format, --quiet and --no-progress, not " +
                  o.tracking_options_seen.front());
    return o;
  }
  check_live(o, seen_input);
  // The live demo uses its own recording and settings, so the input, tachometer, arming and
  // waveform checks do not apply to it.
  if (o.live_demo) return o;
  check_input(o);
  check_tachometer(o);
  check_arming(o);
  check_waveform(o);
  return o;
}

namespace {
std::string num(double v) { return exact_number(v); }
} // namespace

// Defaults are left out and given values are written back, so that re-running the string on the
// recording reproduces the same tracking; the exclusive branches mirror the sources that
// check_tachometer allows.
std::string tracking_command_line(const Options &o) {
  std::string c = "naro-track " + o.input;
  if (o.raw) c += " --raw --rate " + num(o.rate) + " --channels " + std::to_string(o.channels);
  if (o.csv) {
    c += " --csv";
    if (o.decimal_comma) c += " --decimal-comma";
    if (o.rate != 0.0) c += " --rate " + num(o.rate);
    if (o.time_column >= 0) c += " --time-column " + std::to_string(o.time_column);
  }
  // std::map iterates in channel order, and the text is the calibration exactly as it was given,
  // unit included.
  for (const auto &s : o.sensitivity) c += " --sensitivity " + std::to_string(s.first) + ":" + s.second.text;
  if (o.amplitude == Amplitude::rms) c += " --amplitude rms";
  if (o.tach_channel >= 0) {
    c += " --tach-channel " + std::to_string(o.tach_channel);
    // Only values that were given are written, so a level or hysteresis left on auto is learned
    // again on the re-run.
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
    // 0.5 is the default confidence and is left out; an anchor frequency of 0 means no anchor was
    // given.
    if (o.speed_confidence != 0.5) c += " --speed-confidence " + num(o.speed_confidence);
    if (o.speed_anchor_hz > 0.0) c += " --speed-anchor " + num(o.speed_anchor_seconds) + ":" + num(o.speed_anchor_hz);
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
  // The field holds the number given to --oversample, so it can be printed back as it is.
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
  // Leaves out the trigger-count defaults that check_arming fills in: 1 for --trigger arm and 0
  // for phase triggering.
  if (o.trigger == TriggerSource::arm_point) {
    c += " --trigger arm";
    if (o.trigger_count != 1) c += " --trigger-count " + std::to_string(o.trigger_count);
  } else if (o.trigger_count) {
    c += " --trigger-count " + std::to_string(o.trigger_count);
  }
  // An empty output means the name is derived from the input, and the re-run derives it again.
  if (!o.output.empty()) c += " -o " + o.output;
  if (o.format == Format::csv) c += " --format csv";
  return c;
}

} // namespace track
