// The tracking run of naro-track: recording in, records out.
#ifndef NARO_TRACK_TRACKER_H
#define NARO_TRACK_TRACKER_H

#include <string>

#include "options.h"

namespace track {

// Tracks the recording the options name, writes the outputs and prints the
// summary on stdout (unless quiet). Throws ToolError on a refusal, in which
// case no output file is left behind. Returns the exit status: kExitOk, or
// kExitDataFaults when records were lost or spoiled (outputs still written).
int run_tracking(const Options &o);

// Synthesises the demo run-up into the folder and tracks it.
int run_demo(const Options &o);

} // namespace track

#endif
