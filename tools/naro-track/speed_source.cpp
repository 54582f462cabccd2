// Speed source of naro-track: the recording read in full (only the channels
// the estimate uses are kept), handed to libnarospeed, and its speed curve
// turned into tachometer pulses for the resampler.
#include "speed_source.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "naro_speed.h"

namespace track {
namespace {

// Asks the library for the message text; if that lookup itself fails, an unknown code for example,
// falls back to "status N".
std::string message_of(int32_t code) {
    char msg[160];
    if (NAROSpeed_status_message(code, sizeof msg, msg) != NARO_SPEED_OK) return "status " + std::to_string(code);
    return msg;
}

// NaN never compares equal to itself, so it is handled before the round-trip loop.
std::string exact(double v) {
    if (std::isnan(v)) return "nan";
    char buf[40];
    // Tries precisions 1 to 17 and stops at the first text that reads back as the same double: 0.1
    // stops at 1 digit; 17 digits round-trip any finite double.
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

// A setting as a person writes it: 600, not 6e+02.
std::string plain(double v) {
    // Whole values below 1e15 print with %.0f: exact(600) would give "6e+02", since one digit
    // already round-trips, while this gives "600".
    if (std::fabs(v) < 1e15 && v == std::floor(v)) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    return exact(v);
}

}  // namespace

std::string SpeedSource::summary(const SpeedSourceSettings &s) const {
    char buf[200];
    // The confident share prints as a percentage: 0.937 gives "93.7 %".
    std::snprintf(buf, sizeof buf, "speed estimated from order %s in %s-%s RPM: %.1f %% of %zu frames confident (median %.2f)",
                  plain(s.order).c_str(), plain(s.rpm_low).c_str(), plain(s.rpm_high).c_str(), 100.0 * confident_share,
                  time_seconds.size(), median_confidence);
    std::string out = buf;
    for (size_t i = 0; i < lost_spans.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.2f-%.2f s", i == 0 ? "; ridge lost " : ", ", lost_spans[i].first,
                      lost_spans[i].second);
        out += buf;
    }
    return out;
}

std::string SpeedSource::ambiguity(const SpeedSourceSettings &s) const {
    std::string where, others;
    for (size_t i = 0; i < ambiguous_spans.size(); ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%.2f-%.2f s", i ? ", " : "", ambiguous_spans[i].first, ambiguous_spans[i].second);
        where += buf;
    }
    // Joins the orders as "2", "2 or 3", or "0.5, 2 or 3": no separator before the first, " or "
    // before the last, ", " otherwise.
    for (size_t i = 0; i < alternative_orders.size(); ++i)
        others += (i == 0 ? "" : i + 1 == alternative_orders.size() ? " or " : ", ") + exact(alternative_orders[i]);
    const std::string k = plain(s.order);
    // When no ambiguous run reached kAmbiguousRun frames there are no spans, and the text reads
    // "in every frame".
    return "order ambiguous: " + std::string(where.empty() ? "in every frame" : "from " + where) + " the line followed as order " +
           k + " could as well be order " + others + " (another reading explains the spectrum as well), so the speed there is not trusted; name further orders the machine shows (--speed-orders) or fix which line is order " +
           k + " with --speed-anchor TIME:HZ (a time and the frequency of order " + k + " then)";
}

namespace {

NAROSpeed_settings settings_of(const SpeedSourceSettings &s, double sample_rate) {
    NAROSpeed_settings cfg;
    // Starts from the library defaults and overrides only the fields taken from the tool's
    // settings.
    NAROSpeed_default_settings(&cfg);
    cfg.sample_rate = sample_rate;
    cfg.rpm_low = s.rpm_low;
    cfg.rpm_high = s.rpm_high;
    // The main order stays first; extra orders are appended only if not already present, and the
    // limit is checked after that deduplication.
    std::vector<double> orders = {s.order};
    for (double o : s.more_orders)
        if (std::find(orders.begin(), orders.end(), o) == orders.end()) orders.push_back(o);
    if (orders.size() > NARO_SPEED_MAX_ORDERS)
        throw std::runtime_error("speed estimate: at most " + std::to_string(NARO_SPEED_MAX_ORDERS) + " orders");
    cfg.num_orders = static_cast<int32_t>(orders.size());
    std::copy(orders.begin(), orders.end(), cfg.orders);
    cfg.frame_seconds = s.frame_seconds;
    cfg.hop_seconds = s.hop_seconds;
    cfg.smooth_seconds = s.smooth_seconds;
    cfg.max_accel_rpm_per_s = s.max_accel_rpm_per_s;
    cfg.lost_confidence = s.lost_confidence;
    return cfg;
}

// The channels `use` of the whole recording, channel after channel (as the
// estimator takes them); `n` receives the samples per channel.
std::vector<double> read_channels(const FrameReader &read, int32_t channels, const std::vector<int32_t> &use,
                                  int64_t &n) {
    // Every index is checked before any reading: it must be in range and must not appear earlier
    // in the list.
    for (size_t i = 0; i < use.size(); ++i) {
        if (use[i] < 0 || use[i] >= channels)
            throw std::runtime_error("speed channel " + std::to_string(use[i]) + " does not exist (the recording has " +
                                     std::to_string(channels) + ")");
        if (std::find(use.begin(), use.begin() + static_cast<std::ptrdiff_t>(i), use[i]) != use.begin() + static_cast<std::ptrdiff_t>(i))
            throw std::runtime_error("speed channel " + std::to_string(use[i]) + " named twice");
    }
    const size_t nuse = use.size();
    std::vector<std::vector<double>> kept(nuse);
    const int64_t chunk = 8192;
    // Holds up to `chunk` interleaved frames; `got` is the number of frames read.
    std::vector<double> buf(static_cast<size_t>(chunk) * static_cast<size_t>(channels));
    for (;;) {
        const int64_t got = read(buf.data(), chunk);
        if (got <= 0) break;
        // De-interleaves: channel use[u]'s sample in frame i sits at i * channels + use[u].
        for (size_t u = 0; u < nuse; ++u)
            for (int64_t i = 0; i < got; ++i)
                kept[u].push_back(buf[static_cast<size_t>(i * channels + use[u])]);
    }
    // Every kept vector has the same length, so the first gives the sample count.
    n = kept.empty() ? 0 : static_cast<int64_t>(kept[0].size());
    std::vector<double> data;
    data.reserve(nuse * static_cast<size_t>(n));
    // Concatenates channel after channel; swapping each vector with an empty one releases its
    // storage once it is copied.
    for (auto &k : kept) {
        data.insert(data.end(), k.begin(), k.end());
        std::vector<double>().swap(k);
    }
    return data;
}

// Frames the order check took (another order named, no speed), their
// stretches and the other orders.
void note_ambiguity(SpeedSource &out) {
    // A frame counts when the order check named another order (nonzero) and left no speed (NaN).
    auto taken = [&](size_t j) { return out.alternative[j] != 0.0 && std::isnan(out.rpm[j]); };
    for (size_t j = 0; j < out.alternative.size(); ++j) {
        if (!taken(j)) continue;
        size_t e = j;
        while (e + 1 < out.alternative.size() && taken(e + 1)) ++e;
        out.ambiguous_frames += e - j + 1;
        // Every taken frame is counted, but a span is recorded only for a run of at least
        // kAmbiguousRun frames.
        if (e + 1 - j >= SpeedSource::kAmbiguousRun) out.ambiguous_spans.push_back({out.time_seconds[j], out.time_seconds[e]});
        for (size_t q = j; q <= e; ++q)
            if (std::find(out.alternative_orders.begin(), out.alternative_orders.end(), out.alternative[q]) ==
                out.alternative_orders.end())
                out.alternative_orders.push_back(out.alternative[q]);
        // Skips to the run's end; the loop's increment then moves past it.
        j = e;
    }
    // Sorted ascending for the message in ambiguity().
    std::sort(out.alternative_orders.begin(), out.alternative_orders.end());
}

// The lost stretches, the confident share and the median confidence.
void summarise(SpeedSource &out) {
    size_t ok = 0;
    for (size_t j = 0; j < out.rpm.size(); ++j) {
        if (!std::isnan(out.rpm[j])) {
            ++ok;
            continue;
        }
        // A span opens at a NaN frame that is first or follows a valid one, and each further NaN
        // frame extends it: rpm [600, NaN, NaN, 620] at times [0, 0.1, 0.2, 0.3] gives 0.1-0.2 s.
        if (j == 0 || !std::isnan(out.rpm[j - 1])) out.lost_spans.push_back({out.time_seconds[j], out.time_seconds[j]});
        out.lost_spans.back().second = out.time_seconds[j];
    }
    out.confident_share = static_cast<double>(ok) / static_cast<double>(out.rpm.size());
    std::vector<double> c = out.confidence;
    // Works on a copy so the confidence order is kept; for an even count it takes the upper
    // middle, the third smallest of four.
    std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(c.size() / 2), c.end());
    out.median_confidence = c[c.size() / 2];
}

void make_pulses(SpeedSource &out, const SpeedSourceSettings &s) {
    const int32_t frames = static_cast<int32_t>(out.rpm.size());
    int32_t count = 0;
    // Two calls: the first, with capacity 0 and no buffer, only reports the count; the second
    // fills a buffer of that size.
    int32_t rc = NAROSpeed_pulses(out.time_seconds.data(), out.rpm.data(), out.confidence.data(), frames,
                                  s.pulses_per_rev, s.lost_confidence, 0, &count, nullptr);
    if (rc == NARO_SPEED_OK) {
        out.pulse_times.resize(static_cast<size_t>(count));
        rc = NAROSpeed_pulses(out.time_seconds.data(), out.rpm.data(), out.confidence.data(), frames, s.pulses_per_rev,
                              s.lost_confidence, count, &count, out.pulse_times.data());
    }
    if (rc != NARO_SPEED_OK) throw std::runtime_error("pulses from the speed estimate refused: " + message_of(rc));
}

}  // namespace

SpeedSource speed_from_vibration(const FrameReader &read, int32_t channels, double sample_rate,
                                 const SpeedSourceSettings &s) {
    // Settings are built first, so that too many orders are refused before the whole recording is
    // read.
    const NAROSpeed_settings cfg = settings_of(s, sample_rate);
    std::vector<int32_t> use = s.channels;
    // An empty channel list means every channel of the recording.
    if (use.empty())
        for (int32_t c = 0; c < channels; ++c) use.push_back(c);
    int64_t n = 0;
    const std::vector<double> data = read_channels(read, channels, use, n);

    int32_t frames = 0;
    // The library gives the frame count for n samples, which sizes the four output arrays.
    int32_t rc = NAROSpeed_frame_count(&cfg, n, &frames);
    if (rc != NARO_SPEED_OK) throw std::runtime_error("speed estimate refused: " + message_of(rc));
    SpeedSource out;
    out.time_seconds.resize(static_cast<size_t>(frames));
    out.rpm.resize(static_cast<size_t>(frames));
    out.confidence.resize(static_cast<size_t>(frames));
    out.alternative.resize(static_cast<size_t>(frames));
    const NAROSpeed_anchor anchor = {s.anchor_seconds, s.anchor_hz};
    // The anchor is passed only when its frequency is positive.
    rc = NAROSpeed_estimate_anchored(&cfg, s.anchor_hz > 0.0 ? &anchor : nullptr, data.data(),
                                     static_cast<int32_t>(use.size()), n, nullptr, 0, frames, &frames,
                                     out.time_seconds.data(), out.rpm.data(), out.confidence.data(), nullptr,
                                     out.alternative.data());
    // Must run before the checks below: the ridge-lost refusal depends on ambiguous_frames.
    note_ambiguity(out);
    // Refused when the order check took at least half the frames: with 100 frames, 50 ambiguous
    // ones throw.
    if (rc == NARO_SPEED_E_RIDGE_LOST && 2 * out.ambiguous_frames >= out.rpm.size())
        throw std::runtime_error("speed estimate refused: no frame is left, " + out.ambiguity(s) +
                                 "; or --rpm-range misses the speed");
    if (rc == NARO_SPEED_E_RANGE)
        throw std::runtime_error("speed estimate refused: the ridge of order " + plain(s.order) +
                                 " keeps to an end of the RPM range for most of the run, or the range holds under a "
                                 "third of the frames' clearest moving lines: the range (or the order) is likely "
                                 "wrong; check --rpm-range and --speed-from");
    // Any other negative code is a refusal; zero or a positive status is kept in out.status.
    if (rc < 0) throw std::runtime_error("speed estimate refused: " + message_of(rc));
    out.status = rc;
    summarise(out);
    make_pulses(out, s);
    return out;
}

void write_speed_curve(const std::string &path, const SpeedSource &src) {
    // Writes to path.tmp and renames it over path, so path is never left half written; on any
    // failure the temporary file is removed.
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
    bool ok = std::fputs("time_s,rpm,confidence\n", f) >= 0;
    for (size_t j = 0; ok && j < src.time_seconds.size(); ++j)
        ok = std::fprintf(f, "%s,%s,%s\n", exact(src.time_seconds[j]).c_str(), exact(src.rpm[j]).c_str(),
                          exact(src.confidence[j]).c_str()) > 0;
    // A failed fclose, which can be the final flush, also counts as a failure.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is saved before remove, which may change it.
        const int err = errno;
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
    }
}

}  // namespace track
