// naro-track --waveform: order waveforms and envelopes by libnaroorder's
// order filter, written beside the records: BASE-waveforms.npy (time x
// channel x order, float64), BASE-envelopes.csv (time, RPM, amplitude and
// phase per order and channel) and the picture BASE-envelopes.png.
#ifndef NARO_TRACK_WAVEFORM_H
#define NARO_TRACK_WAVEFORM_H

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io.h"
#include "options.h"
#include "plan.h"
#include "pulses.h"

namespace track {

// Checks the --waveform settings against the recording and the pulses
// before anything is written; throws ToolError (exit 1) on a refusal.
void check_waveform(const Options &o, const Plan &plan, const Pulses &pulses);

struct WaveformRun {
  std::vector<std::string> files;   // the files written (final names)
  std::vector<std::string> warnings;
  std::string summary;              // one line for the summary
  nlohmann::ordered_json json;      // the .json's "waveform" entry
  std::unique_ptr<NpyWriter> npy;     // renamed into place by commit()
  std::unique_ptr<OutputFile> csv;
  std::string png;
  // The .npy and .csv under their final names, then the picture drawn from
  // the .csv (a warning, not a refusal, when it cannot be drawn).
  void commit();
};

// Reads the tracked channels again, extracts the orders and writes the
// files under temporary names (commit() renames them); throws ToolError.
std::unique_ptr<WaveformRun> run_waveform(const Options &o, const Plan &plan, const Pulses &pulses,
                                          const std::string &base);

// The envelopes picture, drawn by the Python package (naroresample
// plot-envelopes); returns false with the reason when it cannot be drawn.
bool draw_envelopes(const std::string &csv, const std::string &png, std::string &why);

} // namespace track

#endif
