// Command-line options of naro-track.
#ifndef NARO_TRACK_OPTIONS_H
#define NARO_TRACK_OPTIONS_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <naro_resample.h>

namespace track {

// Exit statuses, listed in --help and the README.
enum ExitStatus {
  kExitOk = 0,          // every expected record is there and finite
  kExitRefused = 1,     // the input or the settings were refused; nothing written
  kExitUsage = 2,       // bad command line; nothing written
  kExitDataFaults = 3,  // the run completed and wrote its outputs, but records
                        // were lost or spoiled (named in the summary)
  kExitInterrupted = 130
};

// A refusal: the message is printed after "naro-track: " and the tool exits
// with status 1 (2 for a usage error), leaving no output behind.
struct ToolError : std::runtime_error {
  explicit ToolError(const std::string &m, int status = 1)
      : std::runtime_error(m), exit_status(status) {}
  int exit_status;
};

// The library's own values, so that a source converts to its argument as is.
enum class ArmSource : int32_t {
  immediate = NARO_ARM_IMMEDIATE,
  rpm = NARO_ARM_RPM_STEPS,
  time = NARO_ARM_TIME_STEPS
};
enum class TriggerSource : int32_t { arm_point = NARO_TRIGGER_AT_ARM, phase = NARO_TRIGGER_PHASE_EDGE };
enum class Format { npy, csv };
enum class Amplitude { peak, rms };

// Calibration of one channel: samples are divided by `factor` (the
// sensitivity in the recording's units per physical unit) and read in `unit`.
struct Sensitivity {
  double factor = 1.0;
  std::string unit;  // physical unit, e.g. "g"; empty: none given
  std::string text;  // as given, e.g. "100mV/g"
};

// --limit [CH:]ORDER:VALUE[UNIT]: an alarm when the amplitude of ORDER goes
// over VALUE (in the run's amplitude convention) on channel CH, or on every
// written channel read in UNIT (any written channel when neither is given).
struct Limit {
  double order = 0.0, value = 0.0;
  int channel = -1; // the recording's channel; -1: none named
  std::string unit, text;
};

struct Options {
  bool demo = false;
  bool help = false;
  bool version = false;

  std::string input;

  // Live inputs (live.cpp): raw samples from a pipe ("-" is stdin), a
  // recording still being written, or the demo run-up played in real time.
  std::string live;
  std::string follow;
  bool live_demo = false;
  double speed = 1.0;         // --live-demo: times real time
  double duration = 0.0;      // --live-demo: seconds played; 0: one run-up
  double idle_timeout = -1.0; // seconds without new samples that end a live run; < 0: the default
  bool live_given() const { return !live.empty() || !follow.empty() || live_demo; }

  // Raw little-endian input, frames of `channels` samples, each encoded as
  // `raw_encoding` (f64le for a file unless --raw names another).
  bool raw = false;
  std::string raw_encoding = "f64le";
  // Text input: a column per channel, optionally a header line and a time
  // column (its steps give the rate unless --rate is given).
  bool csv = false;
  bool decimal_comma = false; // text input: commas are decimal points, not separators
  int time_column = -1;
  double rate = 0.0;
  int channels = 0;

  // Tachometer: a pulse channel of the input (analog tachometer), or a text
  // file of pulse times in seconds from the first sample.
  int tach_channel = -1;
  std::string pulse_file;
  int ppr = 1;
  bool level_given = false, hysteresis_given = false;
  double level = 0.0, hysteresis = 0.0;
  int32_t slope = NARO_SLOPE_RISING; // or NARO_SLOPE_FALLING
  // Or no tachometer: the pulses come from the speed estimated from the
  // vibration of an order the machine shows, in a rough RPM range.
  bool speed_given = false;
  double speed_order = 0.0;
  double rpm_low = 0.0, rpm_high = 0.0;
  std::vector<int> speed_channels;   // empty: the tracked channels
  std::vector<double> speed_orders;  // more orders fused with speed_order
  double speed_confidence = 0.5;     // frames below it have no speed
  double speed_anchor_seconds = 0.0, speed_anchor_hz = 0.0;  // --speed-anchor TIME:HZ; hz 0: none

  // Data channels to write; empty: every channel but the pulse channel.
  std::vector<int> track;

  // Order mode (max_order > 0) or edge mode.
  bool edge = false;
  double order_resolution = 1.0;
  double max_order = 10.0;

  ArmSource arm = ArmSource::immediate;
  bool rpm_start_given = false, rpm_step_given = false, rpm_stop_given = false;
  double rpm_start = 0.0, rpm_step = 0.0, rpm_stop = 0.0;
  int32_t direction = NARO_ARM_RISING; // or NARO_ARM_FALLING, NARO_ARM_BOTH
  bool time_step_given = false;
  double time_step = 0.0;
  int arm_count = 0;

  TriggerSource trigger = TriggerSource::phase;
  bool trigger_count_given = false;
  int trigger_count = 0;

  int block_size = 1024;
  int32_t oversample = NARO_OVERSAMPLE_1; // the number given to --oversample

  // Calibration per channel of the recording, and the amplitude convention
  // the outputs are labelled with.
  std::map<int, Sensitivity> sensitivity;
  Amplitude amplitude = Amplitude::peak;

  // --waveform: order waveforms and envelopes by the order filter
  // (waveform.cpp); no orders: none.
  std::vector<double> waveform_orders;
  double waveform_bandwidth = 2.0; // Hz, or percent with waveform_fraction
  bool waveform_fraction = false;
  int waveform_filter_order = 2;
  bool waveform_joint = true;
  bool waveform_joint_given = false, waveform_decoupled_given = false; // the two flags as given

  // Alarms on order amplitudes; --stop-on-limit ends the run at the first.
  std::vector<Limit> limits;
  bool stop_on_limit = false;
  // --serve [HOST:]PORT: the live page (port 0: a free one); no host: loopback.
  bool serve = false;
  std::string serve_host = "127.0.0.1";
  int serve_port = 0;
  std::vector<double> track_orders; // the page's order tracks; empty: 1, 2 and the limits' orders

  // Refusal limit on the estimated output plus working memory, in bytes.
  int64_t max_bytes = 2000000000;

  std::string output; // base name; empty: derived from the input
  Format format = Format::npy;
  bool quiet = false;
  bool no_progress = false; // --no-progress
  bool progress = true;     // not no_progress
  bool options_json = false; // print the option table

  // Names of the tracking options given, for the --demo check.
  std::vector<std::string> tracking_options_seen;
};

// Parses argv; throws ToolError (status 2) on a usage error.
Options parse_options(int argc, char **argv);

// The usage text; every option in it is a row of option_table().
const char *usage_text();

// Renders the options that select the tracking as a command line (the demo
// prints it so that the same run can be repeated on the recording).
std::string tracking_command_line(const Options &o);

} // namespace track

#endif
