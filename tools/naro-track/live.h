// A live tracking run: samples tracked as they come from a pipe, a growing
// recording or the demo played in real time, the records on disk as they
// come (live_files.h).
#ifndef NARO_TRACK_LIVE_H
#define NARO_TRACK_LIVE_H

#include <vector>

#include "listener.h"
#include "options.h"

namespace track {

// Tracks the live input the options name until its stream ends (its end,
// --idle-timeout, SIGINT or SIGTERM), then writes the findings and prints the
// summary as run_tracking does. `viewers` are told of the run as it goes.
// Returns kExitOk or kExitDataFaults; throws ToolError on a refusal.
int run_live(const Options &o, const std::vector<RunListener *> &viewers = {});

// The live demo's options: the demo's tracking settings on the demo stream,
// the records in DIR/orders.* (DIR: --output, else naro-demo-output, created).
Options live_demo_options(const Options &given);

} // namespace track

#endif
