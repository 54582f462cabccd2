// The sample clock: the session's time origin (every time inside the library
// counts in seconds from origin_seconds + origin_fraction), where the samples
// now held begin on that scale, and how many are held. It is the one answer
// to "how many samples": nothing outside the data FIFO reads the FIFO's own
// counters.
#pragma once
#include <cstdint>

namespace naro {

struct sample_clock {
    double origin_seconds = 0.0;
    double origin_fraction = 0.0;
    std::int32_t origin_valid = 0;
    double data_start_time = 0.0;
    bool after_gap = false;  // the held samples began after a data gap
    // Input samples held since the data FIFO was last emptied; it moves with
    // every store into the FIFO and every emptying of it.
    std::uint64_t samples_held = 0;
};

// The first samples after the FIFO was emptied, at seconds + fraction: they
// place data_start_time on the origin's scale, and set the origin when
// nothing has set it yet.
void start_data_run(sample_clock &c, double seconds, double fraction) noexcept;

// How many samples a block given at seconds + fraction lies away from the end
// of the held samples (0 when it continues them).
double continuity_offset(const sample_clock &c, double seconds, double fraction, double sample_rate) noexcept;

// An edge at seconds + fraction becomes the origin when there is none, or
// when it lies before it: then the origin moves back and *move is by how many
// seconds every time held on the old scale must grow to name the same
// instant (data_start_time has grown already). True when the origin moved.
bool place_origin_for_edge(sample_clock &c, double seconds, double fraction, double *move) noexcept;

// The instant just past the newest held sample, as whole seconds and a
// fraction.
void held_end_time(const sample_clock &c, double sample_rate, double *seconds, double *fraction) noexcept;

inline void count_stored(sample_clock &c, std::uint64_t samples) noexcept { c.samples_held += samples; }
// The data FIFO was emptied; the time base stays.
inline void samples_emptied(sample_clock &c) noexcept { c.samples_held = 0; }

}  // namespace naro
