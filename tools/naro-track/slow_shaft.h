// The slowest shaft speed the settings support, told before a run.
#pragma once

#include "options.h"

namespace track {

// RPM below which a record's samples no longer fit the library's data FIFO:
// 60 x (round(ppr / order_resolution) + 2) x rate / (ppr x (S - block_size - 320)),
// S = 32768 samples in order mode, 65536 in edge mode.
double slowest_supported_rpm(const Options &o, double rate);
// The same for an order-mode record held for a late glitch (until the pulse
// after its window has arrived): one more pulse interval, + 3 instead of + 2.
double slowest_held_record_rpm(const Options &o, double rate);

// Prints (unless --quiet) the slowest supported speed when the pulses go below
// it (slowest_pulse_rpm, from the pulse intervals; not a number: unknown).
void tell_slowest_shaft(const Options &o, double rate, double slowest_pulse_rpm);

}  // namespace track
