// The rules that decide which samples a record is built from: which level of
// the data FIFO it reads and how many pulses its window spans, and how far
// up in frequency each level's samples are flat. The record builder follows
// them; naro-track includes this header to name each record's highest valid
// order by the same rules instead of keeping copies of them. Self-contained:
// it includes nothing from the library.
#pragma once
#include <cmath>
#include <cstdint>

namespace naro {

// Each filter is flat (within 0.01 dB) up to its input rate / 5.12; the level
// choice uses the same ratio. Samples taken unfiltered are used up to the
// rate / 2.56.
constexpr double kFlatBandRatio = 5.12;
constexpr double kUnfilteredBandRatio = 2.56;
// Levels of the order-mode FIFO: 0 (the input rate) to 6 (the rate / 64).
constexpr int kTopRecordLevel = 6;

// The level an order-mode record reads: the rate is halved while the rate /
// 5.12 still exceeds twice the frequency of the highest order at the fastest
// speed within the record (`max_rev_per_s`).
inline int record_level(double sample_rate, double max_rev_per_s, double max_order) noexcept {
    double rate = sample_rate / kFlatBandRatio;
    const double limit = max_rev_per_s * 2.0 * max_order;
    int level = 0;
    while (rate > limit && level < kTopRecordLevel) {
        rate = rate * 0.5;
        level += 1;
    }
    return level;
}

// Pulses in a record's window, whose fastest interval gives the record's
// fastest speed: the record's span of pulses, rounded, plus three.
inline std::uint64_t record_window_pulses(std::int32_t pulses_per_rev, double order_resolution) noexcept {
    const double span = std::trunc(static_cast<double>(pulses_per_rev) / order_resolution + 0.5);
    if (!(span < 1099511627776.0)) return 1099511627776ULL;
    return static_cast<std::uint64_t>(span) + 3;
}

// The frequency up to which a level's samples are flat: level 0 is the input,
// low-pass filtered (`filtered_input`, oversample 1) or taken as it comes
// (oversample 2); level k >= 1 comes from a filter whose input is level k - 1,
// at the rate / 2^(k - 1).
inline double level_flat_band_hz(double sample_rate, int level, bool filtered_input) noexcept {
    if (level == 0) return sample_rate * (filtered_input ? 1.0 / kFlatBandRatio : 1.0 / kUnfilteredBandRatio);
    return sample_rate / std::ldexp(1.0, level - 1) * (1.0 / kFlatBandRatio);
}

}  // namespace naro
