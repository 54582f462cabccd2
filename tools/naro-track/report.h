// What a tracking run tells: the settings and findings in the .json, and the
// summary on stdout.
#ifndef NARO_TRACK_REPORT_H
#define NARO_TRACK_REPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "faults.h"

namespace track {

// The run as the report needs it.
struct RunReport {
  const RunView &run;
  const Crossing &crossing;
  const Findings &findings;
  int32_t record_length;
  std::string speed_curve_file; // BASE-speed.csv
  const struct WaveformRun *waveform = nullptr; // --waveform's outputs, or null
  std::vector<std::string> limits_crossed;      // --limit: one line per limit and channel crossed
};

// The run's exit status: 3 for data faults or a --limit crossed.
int exit_status(const RunReport &r);

// The .json, handed to `put` piece by piece: its per-record list is read
// back from the records' temporary file, never held whole. `live` adds the
// keys of a live run that has ended ("live" and "complete", last).
void write_metadata(const RunReport &r, bool live, const std::function<void(const char *, size_t)> &put);

// The .json's text, whole (a run's start, before it has records).
std::string metadata_text(const RunReport &r);

// Warnings and faults on stderr, then (unless quiet) the summary on stdout.
void print_summary(const RunReport &r, const std::vector<std::string> &written, bool npy);

} // namespace track

#endif
