// Tachometer pulses for a recording that has none: the shaft speed estimated
// from the vibration by libnarospeed, the pulses by integrating it, the speed
// curve and a summary of how confident the estimate is.
#ifndef NARO_TRACK_SPEED_SOURCE_H
#define NARO_TRACK_SPEED_SOURCE_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace track {

struct SpeedSourceSettings {
    double order = 1.0;                 // the order the machine shows (--speed-from)
    std::vector<double> more_orders;    // fused with it
    double rpm_low = 0.0, rpm_high = 0.0;  // --rpm-range LO:HI
    std::vector<int32_t> channels;      // --speed-channels; empty: every channel
    int32_t pulses_per_rev = 1;
    double frame_seconds = 0.0, hop_seconds = 0.0, smooth_seconds = 0.0;  // 0: automatic
    double max_accel_rpm_per_s = 0.0;   // 0: automatic
    double lost_confidence = 0.5;
    // --speed-anchor TIME:HZ: a point on the order's ridge; anchor_hz 0: none.
    double anchor_seconds = 0.0, anchor_hz = 0.0;
};

struct SpeedSource {
    std::vector<double> time_seconds, rpm, confidence;  // one per analysis frame; rpm NaN where lost
    std::vector<double> pulse_times;                    // s from the first sample
    int32_t status = 0;                                  // 0, or 1 when some frames were lost
    double confident_share = 0.0;                        // frames not lost / frames
    double median_confidence = 0.0;
    std::vector<std::pair<double, double>> lost_spans;   // (first, last) centre time of each lost run
    // Frames lost because another reading of the ridge explains the spectrum
    // as well (the order check), their runs of kAmbiguousRun frames or more,
    // and the orders those readings name.
    std::vector<double> alternative;                     // per frame, 0: none
    size_t ambiguous_frames = 0;
    std::vector<std::pair<double, double>> ambiguous_spans;
    std::vector<double> alternative_orders;              // ascending
    static constexpr size_t kAmbiguousRun = 3;
    // "order ambiguous" text for a run with ambiguous stretches: where, the
    // other readings, and the remedies.
    std::string ambiguity(const SpeedSourceSettings &s) const;
    // One line for the run summary, for example "speed estimated from order 2
    // in 300-7000 RPM: 98.9 % of 92 frames confident (median 1.00); ridge lost
    // 5.10-5.40 s".
    std::string summary(const SpeedSourceSettings &s) const;
};

// Reads up to `count` frames into `out` (count x channels doubles, frame
// after frame) and returns the frames read, 0 at the end.
using FrameReader = std::function<int64_t(double *out, int64_t count)>;

// Reads the whole recording and estimates its speed. Throws
// std::runtime_error, with the reason, when the settings are refused, a
// channel does not exist, the range looks wrong (the ridge keeps to an end of
// it, or it holds few of the clearest moving lines) or the ridge is lost in
// every frame (said to be ambiguous where the order check took it).
// Non-finite samples are gaps: the frames around them have no speed.
SpeedSource speed_from_vibration(const FrameReader &read, int32_t channels, double sample_rate,
                                 const SpeedSourceSettings &s);

// Writes the speed curve as text: a header line "time_s,rpm,confidence", then
// one line per frame with the shortest exact decimal of each value ("nan" for
// a lost frame's speed). Written under a temporary name and renamed, so a
// failed write leaves no partial file. Throws std::runtime_error.
void write_speed_curve(const std::string &path, const SpeedSource &src);

}  // namespace track

#endif
