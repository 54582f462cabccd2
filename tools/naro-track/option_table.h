// naro-track's options in one table. The command line is built from it, and
// `naro-track --options-json` prints it for the programs that drive the tool:
// the Python batch's option table (python/naroresample/_track_options.py) is
// generated from that output by write_option_table.py.
#ifndef NARO_TRACK_OPTION_TABLE_H
#define NARO_TRACK_OPTION_TABLE_H

#include <string>
#include <vector>

#include "options.h"

namespace track {

struct OptionSpec {
  const char *names;   // as CLI11 takes them, e.g. "-o,--output"
  // flag, int, float, choice, list (comma-separated), range (LO:HI), auto (a
  // number or "auto"), file, bytes, sensitivity or text
  const char *kind;
  const char *metavar; // the value's name in --help; "" for a flag
  const char *choices; // a choice's values, '|' between them
  const char *summary; // one line
  bool tracking;       // selects the tracking: refused with --demo
  bool batch;          // the Python batch passes it to every recording
  bool Options::*flag; // a flag's field
  void (*take)(Options &, const std::string &); // a value's reader
  bool repeatable;
};

// In the order the command line takes them.
const std::vector<OptionSpec> &option_table();

// The table as JSON: one object per option with its long name (without the
// dashes), option, kind, metavar, choices, summary, tracking and batch.
std::string options_json();

} // namespace track

#endif
