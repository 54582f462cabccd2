// What a completed tracking run found: the faults that cost or spoiled
// records (exit status 3) and the warnings worth knowing, each named once in
// the tool's words.
#ifndef NARO_TRACK_FAULTS_H
#define NARO_TRACK_FAULTS_H

#include <string>
#include <vector>

#include "options.h"
#include "plan.h"
#include "pulses.h"
#include "stream.h"

namespace track {

struct Fault {
  std::string kind, message;
};

struct Findings {
  std::vector<Fault> faults;         // lost or spoiled records: exit status 3
  std::vector<std::string> warnings; // worth knowing, nothing lost
  double rec_rpm_lo = INFINITY, rec_rpm_hi = -INFINITY;
  // Band limits: records with orders above their flat band.
  long long limited = 0;
  double lowest_valid = INFINITY, top_rpm = 0.0;
};

// Everything a run knows once its stream has ended.
struct RunView {
  const Options &o;
  const Plan &plan;
  const Scan &scan;
  const Pulses &pulses;
  const StreamResult &stream;
};

// Refuses a run that found no pulses at all (throws ToolError).
void check_pulses_found(const RunView &run, const Crossing &crossing);

Findings find_faults(const RunView &run);

} // namespace track

#endif
