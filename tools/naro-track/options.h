// Command-line options of naro-track.
#ifndef NARO_TRACK_OPTIONS_H
#define NARO_TRACK_OPTIONS_H

#include <stdexcept>
#include <string>
#include <vector>

namespace track {

// A refusal: the message is printed after "naro-track: " and the tool exits
// with status 1 (2 for a usage error), leaving no output behind.
struct ToolError : std::runtime_error {
  explicit ToolError(const std::string &m, int status = 1)
      : std::runtime_error(m), exit_status(status) {}
  int exit_status;
};

enum class ArmSource { immediate = 0, rpm = 1, time = 2 };
enum class TriggerSource { arm_point = 0, phase = 1 };
enum class Format { npy, csv };

struct Options {
  bool demo = false;
  bool help = false;
  bool version = false;

  std::string input;

  // Raw little-endian float64 input, frames of `channels` samples.
  bool raw = false;
  double rate = 0.0;
  int channels = 0;

  // Tachometer: a pulse channel of the input (analog tachometer), or a text
  // file of pulse times in seconds from the first sample.
  int tach_channel = -1;
  std::string pulse_file;
  int ppr = 1;
  bool level_given = false, hysteresis_given = false;
  double level = 0.0, hysteresis = 0.0;
  int slope = 0; // 0 rising, 1 falling

  // Data channels to write; empty: every channel but the pulse channel.
  std::vector<int> track;

  // Order mode (max_order > 0) or edge mode.
  bool edge = false;
  double order_resolution = 1.0;
  double max_order = 10.0;

  ArmSource arm = ArmSource::immediate;
  bool rpm_start_given = false, rpm_step_given = false, rpm_stop_given = false;
  double rpm_start = 0.0, rpm_step = 0.0, rpm_stop = 0.0;
  int direction = 0; // 0 rising, 1 falling, 2 both
  bool time_step_given = false;
  double time_step = 0.0;
  int arm_count = 0;

  TriggerSource trigger = TriggerSource::phase;
  bool trigger_count_given = false;
  int trigger_count = 0;

  int block_size = 1024;
  int oversample = 1;

  std::string output; // base name; empty: derived from the input
  Format format = Format::npy;
  bool quiet = false;
  bool progress = true;

  // Names of the tracking options given, for the --demo check.
  std::vector<std::string> tracking_options_seen;
};

// Parses argv; throws ToolError (status 2) on a usage error.
Options parse_options(int argc, char **argv);

// The usage text.
const char *usage_text();

// Renders the options that select the tracking as a command line (the demo
// prints it so that the same run can be repeated on the recording).
std::string tracking_command_line(const Options &o);

} // namespace track

#endif
