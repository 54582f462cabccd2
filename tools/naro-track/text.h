// Numbers, spans and library codes as naro-track writes them in its messages.
#ifndef NARO_TRACK_TEXT_H
#define NARO_TRACK_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

namespace track {

// "<message> (<code>)", the library's own words.
std::string library_says(int32_t code);

// `v` with `digits` digits after the point.
std::string fixed(double v, int digits);

// A count: whole below a trillion, with an exponent above.
std::string count_text(double v);

// A size in bytes with a decimal unit: "512 bytes", "2.0 GB".
std::string bytes_text(double b);

// "1 channel", "3 channels".
std::string count_of(long long n, const char *noun);

// "0, 2, 3".
std::string channel_list(const std::vector<int> &c);

// "1.250 s to 2.500 s".
std::string span_text(double a, double b);

// Splits a time in seconds into whole seconds and fraction.
void split(double t, double &s, double &f);

} // namespace track

#endif
