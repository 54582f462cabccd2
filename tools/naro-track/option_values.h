// Values of naro-track's options: each read as the option needs it, a usage
// error (exit status 2) naming the option when it cannot be.
#ifndef NARO_TRACK_OPTION_VALUES_H
#define NARO_TRACK_OPTION_VALUES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "options.h"

namespace track {

// Throws ToolError(m + a pointer to --help, kExitUsage).
[[noreturn]] void usage_error(const std::string &m);

double parse_double(const std::string &name, const std::string &v);
// A size of the run, refused unless above 0 before anything is estimated
// from it: "--order-resolution must be > 0, not 0".
double positive(const std::string &name, const std::string &v);
int parse_int(const std::string &name, const std::string &v);
// Channels such as "0,2-3", each once.
std::vector<int> parse_list(const std::string &name, const std::string &v);
// The place of `v` among `names`.
int choice(const std::string &name, const std::string &v, std::initializer_list<const char *> names);
// "1000000", "500M", "2G": a size in bytes (decimal multiples).
int64_t parse_bytes(const std::string &name, const std::string &v);
// CH:VALUE[UNIT], e.g. 0:100mV/g, added to o.sensitivity.
void add_sensitivity(Options &o, const std::string &v);

} // namespace track

#endif
