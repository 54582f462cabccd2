// The sample clock's arithmetic. Every expression keeps the order of
// operations the records and the reported times have always been computed
// with.
#include "acquisition/sample_clock.h"

#include "common/split_seconds.h"

namespace naro {

// With an origin set, the run's start becomes its offset from that origin; otherwise this first
// instant becomes the origin itself, at offset 0.0.
void start_data_run(sample_clock &c, double seconds, double fraction) noexcept {
    if (c.origin_valid == 1) {
        c.data_start_time = (fraction - c.origin_fraction) + (seconds - c.origin_seconds);
    } else {
        c.origin_seconds = seconds;
        c.origin_fraction = fraction;
        c.data_start_time = 0.0;
        c.origin_valid = 1;
    }
}

// Elapsed time from the held run's start to the block, in samples, minus those held:
// data_start_time 0, block 1 s past origin, rate 100, 100 held gives 0.
double continuity_offset(const sample_clock &c, double seconds, double fraction, double sample_rate) noexcept {
    return ((fraction - c.origin_fraction) + (seconds - c.origin_seconds) - c.data_start_time) * sample_rate -
           static_cast<double>(c.samples_held);
}

bool place_origin_for_edge(sample_clock &c, double seconds, double fraction, double *move) noexcept {
    *move = 0.0;
    if (c.origin_valid != 1) {
        c.origin_valid = 1;
        c.origin_fraction = fraction;
        c.origin_seconds = seconds;
        return false;
    }
    // The origin only ever moves back; an edge at or after it changes nothing.
    if (!((seconds - c.origin_seconds) + (fraction - c.origin_fraction) < 0.0)) return false;
    *move = (c.origin_seconds - seconds) + (c.origin_fraction - fraction);
    c.data_start_time += *move;
    c.origin_fraction = fraction;
    c.origin_seconds = seconds;
    return true;
}

void held_end_time(const sample_clock &c, double sample_rate, double *seconds, double *fraction) noexcept {
    const double w = static_cast<double>(c.samples_held);
    // The origin's fraction joins before splitting, so whole seconds it carries land in *seconds.
    const double u = w / sample_rate + c.data_start_time + c.origin_fraction;
    double whole = 0.0;
    split_seconds(u, &whole, fraction);
    *seconds = whole + c.origin_seconds;
}

}  // namespace naro
