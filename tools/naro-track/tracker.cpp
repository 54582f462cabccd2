#include "tracker.h"

#include <naro_resample.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "io.h"
#ifdef NARO_TRACK_SPEED
#include "slow_shaft.h"
#include "speed_source.h"
#endif

namespace track {

namespace {

// A pulse interval more than this factor longer or shorter than the one
// before marks a pulse channel that does not look like a tachometer.
constexpr double kJumpFactor = 3.0;
// Process calls without a new block that one block may take to fetch queued
// records; a run that still has records queued after them is stopped.
constexpr int kDrainCalls = 4096;
// Output buffer of one process call.
constexpr int64_t kCallBufferBytes = int64_t{64} << 20;
// The input filter is flat (within 0.01 dB) up to its input rate / 5.12, the
// same ratio the level choice uses; unfiltered samples are taken up to the
// rate / 2.56.
constexpr double kFilteredBand = 1.0 / 5.12;
constexpr double kUnfilteredBand = 1.0 / 2.56;

std::string library_message(int32_t code) {
  char msg[256];
  if (NAROResample_error_message(code, sizeof msg, msg) != 0) return "unknown code";
  return msg;
}

// "<message> (<code>)", the library's own words.
std::string library_says(int32_t code) { return library_message(code) + " (" + std::to_string(code) + ")"; }

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// A count: whole below a trillion, with an exponent above.
std::string count_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, v < 1e12 ? "%.0f" : "%.3g", v);
  return buf;
}

std::string bytes_text(double b) {
  if (b >= 1e18) return count_text(b) + " bytes";
  const char *units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
  int u = 0;
  while (b >= 1000.0 && u < 5) {
    b /= 1000.0;
    ++u;
  }
  return (u == 0 ? fixed(b, 0) : fixed(b, 1)) + " " + units[u];
}

std::string channel_list(const std::vector<int> &c) {
  std::string s;
  for (size_t i = 0; i < c.size(); ++i) s += (i ? ", " : "") + std::to_string(c[i]);
  return s;
}

std::string span_text(double a, double b) { return fixed(a, 3) + " s to " + fixed(b, 3) + " s"; }

// Splits a time in seconds into whole seconds and fraction.
void split(double t, double &s, double &f) {
  s = std::floor(t);
  f = t - s;
}

class Session {
public:
  explicit Session(int32_t h) : h_(h) {}
  ~Session() { NAROResample_close(h_); }
  int32_t handle() const { return h_; }

private:
  int32_t h_;
};

class Progress {
public:
  Progress(bool on, double total_seconds) : on_(on && isatty(2)), total_(total_seconds) {}
  void update(double t, long long records, double rpm, bool force = false) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && shown_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    const int width = 24;
    int fill = total_ > 0 ? static_cast<int>(std::min(1.0, t / total_) * width) : 0;
    std::string bar(fill, '#');
    bar.append(width - fill, '.');
    if (total_ > 0)
      std::fprintf(stderr, "\r%8.1f / %.1f s [%s] records %lld  RPM %.0f  ", t, total_, bar.c_str(), records, rpm);
    else
      std::fprintf(stderr, "\r%8.1f s  records %lld  RPM %.0f  ", t, records, rpm);
    std::fflush(stderr);
  }
  // Clears the bar, so that nothing else is written over it.
  void finish() {
    if (on_ && shown_) std::fprintf(stderr, "\r\033[K");
    shown_ = false;
  }
  ~Progress() { finish(); }

private:
  bool on_;
  double total_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

void check_interrupt() {
  if (interrupted()) throw ToolError("interrupted", kExitInterrupted);
}

// Divides each channel by its sensitivity.
struct Calibration {
  std::vector<double> factor; // per channel of the recording, 1 where none given
  void apply(double *frames, int64_t n, int fc) const {
    for (int c = 0; c < fc; ++c) {
      if (factor[c] == 1.0) continue;
      for (int64_t i = 0; i < n; ++i) frames[i * fc + c] /= factor[c];
    }
  }
};

// ---------------------------------------------------------------- first pass

struct ChannelScan {
  int64_t nonfinite = 0;
  int64_t first_bad = -1, last_bad = -1; // sample numbers
  double lo = INFINITY, hi = -INFINITY;  // finite values only
};

// One pass over the whole recording: per channel the finite range and the
// non-finite samples, and the frames the file really holds.
struct Scan {
  std::vector<ChannelScan> channels;
  int64_t frames = 0;
};

Scan scan_recording(const Options &o, const Calibration &cal) {
  std::unique_ptr<Source> src = open_source(o);
  const int fc = src->channels();
  Scan scan;
  scan.channels.resize(fc);
  std::vector<double> buf(static_cast<size_t>(4096) * fc);
  int64_t n;
  while ((n = src->read(buf.data(), 4096)) > 0) {
    cal.apply(buf.data(), n, fc);
    for (int64_t i = 0; i < n; ++i)
      for (int c = 0; c < fc; ++c) {
        const double v = buf[i * fc + c];
        ChannelScan &s = scan.channels[c];
        if (!std::isfinite(v)) {
          if (s.nonfinite++ == 0) s.first_bad = scan.frames + i;
          s.last_bad = scan.frames + i;
        } else {
          s.lo = std::min(s.lo, v);
          s.hi = std::max(s.hi, v);
        }
      }
    scan.frames += n;
    check_interrupt();
  }
  return scan;
}

// Edge times of the pulse channel, found as the library finds them: a rising
// (falling) edge where the signal crosses the level after it was below
// level - hysteresis (above level + hysteresis), the time interpolated
// between the two samples.
std::vector<double> find_edges(const Options &o, const Calibration &cal, int channel, double level, double hyst,
                               bool falling) {
  std::unique_ptr<Source> src = open_source(o);
  const int fc = src->channels();
  const double rate = src->rate();
  std::vector<double> buf(static_cast<size_t>(4096) * fc), edges;
  bool armed = false;
  double prev = NAN;
  int64_t k = 0, n;
  while ((n = src->read(buf.data(), 4096)) > 0) {
    cal.apply(buf.data(), n, fc);
    for (int64_t i = 0; i < n; ++i, ++k) {
      double v = buf[i * fc + channel];
      if (!std::isfinite(v)) {
        prev = NAN;
        armed = false;
        continue;
      }
      if (falling) v = -v;
      const double lv = falling ? -level : level;
      if (v < lv - hyst) armed = true;
      if (armed && v >= lv && std::isfinite(prev) && prev < lv) {
        edges.push_back((static_cast<double>(k - 1) + (lv - prev) / (v - prev)) / rate);
        armed = false;
      }
      prev = v;
    }
    check_interrupt();
  }
  return edges;
}

// ---------------------------------------------------------------- pulses

// Where the pulse times the tool passes to the library come from. A pulse
// file is one; another source (for example pulse times computed from a
// vibration channel) implements the same two calls.
class PulseSource {
public:
  virtual ~PulseSource() = default;
  // Every pulse time before `t_end`, in order, split into seconds and fraction.
  virtual void take_until(double t_end, std::vector<double> &sec, std::vector<double> &frac) = 0;
  // All of the source's times, for the checks before the run.
  virtual const std::vector<double> &times() const = 0;
  virtual std::string describe() const = 0;
  virtual int64_t used() const = 0;
};

// Pulse times known before the run: those of a pulse file, or those
// generated from the speed estimated from the vibration.
class PulseListSource : public PulseSource {
public:
  PulseListSource(std::vector<double> times, std::string description)
      : description_(std::move(description)), times_(std::move(times)) {}
  void take_until(double t_end, std::vector<double> &sec, std::vector<double> &frac) override {
    sec.clear();
    frac.clear();
    for (; next_ < times_.size() && times_[next_] < t_end; ++next_) {
      double s, f;
      split(times_[next_], s, f);
      sec.push_back(s);
      frac.push_back(f);
    }
  }
  const std::vector<double> &times() const override { return times_; }
  std::string describe() const override { return description_; }
  int64_t used() const override { return static_cast<int64_t>(next_); }

private:
  std::string description_;
  std::vector<double> times_;
  size_t next_ = 0;
};

std::vector<double> read_pulse_file(const std::string &path) {
  std::vector<double> times;
  PulseFile f(path);
  double t;
  while (f.peek(t)) {
    times.push_back(t);
    f.pop();
    if ((times.size() & 0xffff) == 0) check_interrupt();
  }
  return times;
}

// What the pulse times say about the shaft, and whether they look like a
// tachometer at all.
struct PulseCheck {
  int64_t pulses = 0;
  double rpm_first = 0.0, rpm_last = 0.0, rpm_lo = INFINITY, rpm_hi = -INFINITY;
  int64_t jumps = 0;
  std::string first_jump;
  bool implausible = false;
  std::string evidence;
};

PulseCheck check_pulses(const std::vector<double> &t, int ppr, double rate) {
  PulseCheck c;
  c.pulses = static_cast<int64_t>(t.size());
  if (t.size() < 3) return c;
  std::vector<double> rpm(t.size() - 1);
  for (size_t i = 1; i < t.size(); ++i) rpm[i - 1] = 60.0 / ((t[i] - t[i - 1]) * ppr);
  for (double r : rpm) {
    c.rpm_lo = std::min(c.rpm_lo, r);
    c.rpm_hi = std::max(c.rpm_hi, r);
  }
  // Speeds at the ends: medians of the first and last few intervals.
  auto median = [&](size_t from, size_t to) {
    std::vector<double> v(rpm.begin() + from, rpm.begin() + to);
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const size_t k = std::min<size_t>(5, rpm.size());
  c.rpm_first = median(0, k);
  c.rpm_last = median(rpm.size() - k, rpm.size());
  for (size_t i = 1; i < rpm.size(); ++i) {
    const double f = rpm[i] / rpm[i - 1];
    if (f > kJumpFactor || f < 1.0 / kJumpFactor) {
      if (c.jumps++ == 0)
        c.first_jump = "at " + fixed(t[i], 3) + " s the interval goes from " + fixed((t[i] - t[i - 1]) * 1e3, 3) +
                       " ms to " + fixed((t[i + 1] - t[i]) * 1e3, 3) + " ms";
    }
  }
  // A pulse rate above a quarter of the sample rate leaves fewer than four
  // samples per pulse: no tachometer signal the recording can carry.
  const double top_pulse_hz = c.rpm_hi * ppr / 60.0;
  std::vector<std::string> why;
  if (c.jumps > std::max<int64_t>(2, static_cast<int64_t>(rpm.size() / 100)))
    why.push_back(std::to_string(c.jumps) + " of " + std::to_string(rpm.size()) +
                  " pulse intervals change by more than a factor " + exact_number(kJumpFactor) +
                  " from the one before (" + c.first_jump + ")");
  if (top_pulse_hz > rate / 4.0)
    why.push_back("pulses up to " + fixed(top_pulse_hz, 0) + " per second, beyond a quarter of the " +
                  exact_number(rate) + " Hz sample rate");
  if (!why.empty()) {
    c.implausible = true;
    for (size_t i = 0; i < why.size(); ++i) c.evidence += (i ? "; " : "") + why[i];
    c.evidence += "; speeds from " + fixed(c.rpm_lo, 0) + " to " + fixed(c.rpm_hi, 0) + " RPM";
  }
  return c;
}

// ---------------------------------------------------------------- band

// The highest order in the flat band of the samples a record at `rpm_max`
// (its fastest speed) is built from: the level choice halves the rate while
// the rate / 5.12 still exceeds twice the frequency of the highest order, and
// each level is flat up to its filter's input rate / 5.12.
double max_valid_order(const Options &o, double rate, double rpm_max) {
  const double f = std::fabs(rpm_max) / 60.0;
  if (!(f > 0.0)) return o.edge ? o.ppr / 2.0 : o.max_order;
  if (o.edge) {
    const double band = rate * (o.oversample == NARO_OVERSAMPLE_1 ? kFilteredBand : kUnfilteredBand);
    return std::min(o.ppr / 2.0, band / f);
  }
  double level_rate = rate / 5.12;
  const double limit = f * 2.0 * o.max_order;
  int level = 0;
  while (level_rate > limit && level < 6) {
    level_rate *= 0.5;
    ++level;
  }
  double band;
  if (level == 0) band = rate * (o.oversample == NARO_OVERSAMPLE_1 ? kFilteredBand : kUnfilteredBand);
  else band = rate / std::ldexp(1.0, level - 1) * kFilteredBand;
  return std::min(o.max_order, band / f);
}

// ---------------------------------------------------------------- library codes

// Codes the library posts during a run that cost no record.
bool harmless(int32_t code) {
  return code == NARO_E_NO_TACH_DATA || code == NARO_E_NO_ADC_DATA || code == NARO_E_TOO_MANY_TRIGGERS;
}

// What a code posted during the run means, in the tool's words.
std::string cause_of(int32_t code) {
  switch (code) {
  case NARO_E_ADC_FIFO_OVERFLOW:
    return "the record's samples had already left the library's buffer (a record longer than the buffer holds at "
           "this speed, or pulses far apart)";
  case NARO_E_TACH_FIFO_OVERFLOW: return "the record's pulses had already left the library's buffer";
  case NARO_E_RPM_TOO_HIGH: return "two pulses at the same time";
  case NARO_E_DATA_NOT_CONTINUOUS: return "a gap in the data";
  case NARO_E_INTERNAL:
    return "the library could not place the record on the shaft angle: the pulse times around it are not those of "
           "a turning shaft (non-finite or implausible pulse-channel samples, or pulses out of order)";
  default: return "the library refused the record: " + library_says(code);
  }
}

struct CodeStat {
  long long count = 0;
  double t_first = 0.0, t_last = 0.0;
};

// A record as the summary needs it.
struct RecordInfo {
  double time, rpm, max_valid;
  bool finite;
};

} // namespace

std::string output_base(const Options &o) {
  auto stem = [&]() {
    std::string name = o.input;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return name + (o.edge ? "-edges" : "-orders");
  };
  std::string b = o.output;
  if (b.empty()) return stem();
  // A folder, existing or named with a trailing '/': the files go into it
  // under the recording's name.
  struct stat st;
  if (b.back() == '/') return b + stem();
  if (stat(b.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return b + "/" + stem();
  for (const char *ext : {".npy", ".csv", ".json"}) {
    size_t n = std::char_traits<char>::length(ext);
    if (b.size() > n && b.compare(b.size() - n, n, ext) == 0) return b.substr(0, b.size() - n);
  }
  return b;
}

int run_tracking(const Options &o) {
  std::unique_ptr<Source> src = open_source(o);
  const int fc = src->channels();
  const double rate = src->rate();
  const bool analog = o.tach_channel >= 0;
  const bool estimated = o.speed_given;
#ifndef NARO_TRACK_SPEED
  if (estimated)
    throw ToolError("--speed-from needs libnarospeed, which this naro-track was built without (KissFFT was not found)");
#endif
  if (src->frames() < 0)
    throw ToolError("'" + o.input + "' is not a regular file: the recording is read more than once (checks first, "
                    "then the tracking), so a pipe or a device cannot serve; save it to a file first");

  auto range_error = [&](const char *what, int c) {
    return ToolError(std::string(what) + " " + std::to_string(c) + " is out of range: '" + o.input + "' has " +
                     std::to_string(fc) + (fc == 1 ? " channel (0)" : " channels (0 to " + std::to_string(fc - 1) + ")"));
  };
  if (analog && o.tach_channel >= fc) throw range_error("pulse channel", o.tach_channel);
  std::vector<int> out_channels = o.track;
  for (int c : out_channels)
    if (c < 0 || c >= fc) throw range_error("channel", c);
  for (const auto &s : o.sensitivity)
    if (s.first >= fc) throw range_error("--sensitivity channel", s.first);
  for (int c : o.speed_channels)
    if (c < 0 || c >= fc) throw range_error("speed channel", c);
  if (out_channels.empty()) {
    for (int c = 0; c < fc; ++c)
      if (c != o.tach_channel) out_channels.push_back(c);
    if (out_channels.empty())
      throw ToolError("'" + o.input + "' holds only the pulse channel: nothing to track (--track " +
                      std::to_string(o.tach_channel) + " writes the pulse channel itself)");
  }
  Calibration cal;
  cal.factor.assign(fc, 1.0);
  for (const auto &s : o.sensitivity) cal.factor[s.first] = s.second.factor;

  // The session takes the written channels first, then the pulse channel if
  // it is not among them: each record then starts with the written channels.
  std::vector<int> session_channels = out_channels;
  int freq_ref = 0;
  if (analog) {
    auto it = std::find(session_channels.begin(), session_channels.end(), o.tach_channel);
    if (it == session_channels.end()) it = session_channels.insert(session_channels.end(), o.tach_channel);
    freq_ref = static_cast<int>(it - session_channels.begin());
  }
  const int nsess = static_cast<int>(session_channels.size());
  const int nout = static_cast<int>(out_channels.size());

  if (src->frames() >= 0 && src->frames() < o.block_size && o.block_size > 0)
    throw ToolError("'" + o.input + "' is shorter than one block (" + std::to_string(src->frames()) +
                    " frames, --block-size " + std::to_string(o.block_size) + ")");

  // ---- first passes: data faults, the pulse channel's range and edges
  const Scan scan = scan_recording(o, cal);
  double level = o.level, hysteresis = o.hysteresis;
  if (analog && !(o.level_given && o.hysteresis_given)) {
    const ChannelScan &t = scan.channels[o.tach_channel];
    if (!(t.hi > t.lo))
      throw ToolError("no tachometer pulses found: pulse channel " + std::to_string(o.tach_channel) +
                      (std::isfinite(t.lo) ? " holds the constant value " + exact_number(t.lo)
                                           : " holds no finite numbers"));
    if (!o.level_given) level = t.lo + (t.hi - t.lo) / 2;
    if (!o.hysteresis_given) hysteresis = (t.hi - t.lo) / 10;
  }
  std::unique_ptr<PulseSource> pulses;
  std::vector<double> analog_edges;
#ifdef NARO_TRACK_SPEED
  SpeedSourceSettings speed_settings;
  SpeedSource speed;
#endif
  const std::vector<int> speed_channels = o.speed_channels.empty() ? out_channels : o.speed_channels;
  if (analog) {
    analog_edges = find_edges(o, cal, o.tach_channel, level, hysteresis, o.slope == NARO_SLOPE_FALLING);
  } else if (estimated) {
#ifdef NARO_TRACK_SPEED
    for (int c : speed_channels)
      if (scan.channels[c].nonfinite > 0)
        throw ToolError("speed channel " + std::to_string(c) + " holds " +
                        std::to_string(scan.channels[c].nonfinite) + " non-finite samples (NaN or infinite) from " +
                        span_text(scan.channels[c].first_bad / rate, scan.channels[c].last_bad / rate) +
                        ": the speed cannot be estimated from it; choose other --speed-channels");
    // The estimate holds the speed channels whole: refused before they are read.
    const double speed_bytes = static_cast<double>(scan.frames) * speed_channels.size() * 16.0;
    if (speed_bytes > static_cast<double>(o.max_bytes))
      throw ToolError("the speed estimate holds its " + std::to_string(speed_channels.size()) +
                      " channel(s) of the whole recording in memory, about " + bytes_text(speed_bytes) +
                      ", more than --max-bytes " + bytes_text(static_cast<double>(o.max_bytes)) +
                      "; fewer --speed-channels or a higher --max-bytes");
    speed_settings.order = o.speed_order;
    speed_settings.more_orders = o.speed_orders;
    speed_settings.rpm_low = o.rpm_low;
    speed_settings.rpm_high = o.rpm_high;
    speed_settings.channels.assign(speed_channels.begin(), speed_channels.end());
    speed_settings.pulses_per_rev = o.ppr;
    speed_settings.lost_confidence = o.speed_confidence;
    std::unique_ptr<Source> whole = open_source(o);
    try {
      speed = speed_from_vibration(
          [&](double *out, int64_t count) {
            check_interrupt();
            const int64_t got = whole->read(out, count);
            if (got > 0) cal.apply(out, got, fc);
            return got;
          },
          fc, rate, speed_settings);
    } catch (const ToolError &) {
      throw;
    } catch (const std::runtime_error &e) {
      throw ToolError(std::string(e.what()) + " (--speed-from " + exact_number(o.speed_order) + " --rpm-range " +
                      exact_number(o.rpm_low) + ":" + exact_number(o.rpm_high) + ")");
    }
    pulses = std::make_unique<PulseListSource>(speed.pulse_times, "estimated from the vibration");
#endif
  } else {
    pulses = std::make_unique<PulseListSource>(read_pulse_file(o.pulse_file), "from " + o.pulse_file);
  }
  const std::vector<double> &edge_times = analog ? analog_edges : pulses->times();
  const PulseCheck pulse_check = check_pulses(edge_times, o.ppr, rate);
  tell_slowest_shaft(o, rate, pulse_check.pulses >= 3 ? pulse_check.rpm_lo : NAN);

  // ---- session and settings; every refusal in the library's own words
  int32_t h = 0;
  int32_t rc = NAROResample_init(nsess, analog ? 0 : 1, rate, o.oversample, o.block_size, o.ppr, analog ? -1 : 0,
                                 freq_ref, static_cast<int32_t>(o.arm), o.arm_count, static_cast<int32_t>(o.trigger),
                                 o.trigger_count, 0.0, 0u, &h);
  if (rc != 0) {
    std::string hint;
    if (rc == NARO_E_PULSES_PER_REV) hint = " (--ppr " + std::to_string(o.ppr) + ")";
    else if (rc == NARO_E_OVERSAMPLE_RATE) hint = " (--oversample " + std::to_string(o.oversample) + ")";
    else if (rc == NARO_E_INVALID_PARAMETER)
      hint = " (sample rate " + exact_number(rate) + " Hz, " + std::to_string(nsess) + " channels, --block-size " +
             std::to_string(o.block_size) + " of 1 to 65536, --arm-count " + std::to_string(o.arm_count) +
             ", --trigger-count " + std::to_string(o.trigger_count) + ")";
    throw ToolError("the library refuses to open a session: " + library_says(rc) + hint);
  }
  Session session(h);

  // ---- size: the record length the settings give, the records they can
  // produce, and the memory both take, checked before the library allocates
  const double max_order = o.edge ? 0.0 : o.max_order;
  double length_d;
  if (o.edge) {
    length_d = std::floor(o.ppr / o.order_resolution + 0.5);
  } else {
    const double x = max_order / o.order_resolution * 5.12;
    length_d = 1.0;
    while (length_d < x && length_d < 1e18) length_d *= 2.0;
  }
  const double seconds = static_cast<double>(scan.frames) / rate;
  double est_records = static_cast<double>(edge_times.size()) + 1.0; // a phase trigger needs an edge
  if (o.trigger == TriggerSource::arm_point) {
    double arm_points;
    if (o.arm == ArmSource::rpm)
      arm_points = (std::floor((o.rpm_stop - o.rpm_start) / o.rpm_step) + 1.0) * (o.direction == NARO_ARM_BOTH ? 2.0 : 1.0);
    else if (o.arm == ArmSource::time) arm_points = std::floor(seconds / o.time_step) + 1.0;
    else arm_points = static_cast<double>(scan.frames / std::max(1, o.block_size) + 1) * 64.0;
    est_records = arm_points * o.trigger_count;
  }
  if (o.arm_count > 0)
    est_records = std::min(est_records, static_cast<double>(o.arm_count) *
                                            (o.trigger_count ? o.trigger_count : edge_times.size() + 1.0));
  const double point_bytes = o.format == Format::npy ? 8.0 : 24.0;
  const double out_bytes = est_records * (nout * length_d * point_bytes + 80.0);
  const double per_record_d = nsess * length_d;
  const double call_records = std::max(1.0, std::min(64.0, std::floor(kCallBufferBytes / (8.0 * per_record_d))));
  const double work_bytes = nsess * (65536.0 + 9.0 * o.block_size + 7 * 64.0) * 8.0 + length_d * 16.0 +
                            call_records * per_record_d * 8.0 + static_cast<double>(fc) * o.block_size * 8.0 +
                            edge_times.size() * 8.0 + est_records * 32.0 +
                            (o.csv ? static_cast<double>(scan.frames) * fc * 16.0 : 0.0) +
                            (estimated ? static_cast<double>(scan.frames) * speed_channels.size() * 16.0 : 0.0);
  if (!o.quiet)
    std::printf("estimated size: output %s (up to %s records of %s points), working memory %s\n",
                bytes_text(out_bytes).c_str(), count_text(est_records).c_str(), count_text(length_d).c_str(),
                bytes_text(work_bytes).c_str());
  std::fflush(stdout);
  if (out_bytes + work_bytes > static_cast<double>(o.max_bytes))
    throw ToolError("these settings need about " + bytes_text(out_bytes + work_bytes) + " (output " +
                    bytes_text(out_bytes) + ", working memory " + bytes_text(work_bytes) + "), more than --max-bytes " +
                    bytes_text(static_cast<double>(o.max_bytes)) +
                    ": records of " + count_text(length_d) + " points (--max-order, --order-resolution, --ppr) and up to " +
                    count_text(est_records) + " records (--arm, --rpm-step, --time-step, --trigger-count); " +
                    "raise --max-bytes to run them anyway");

  int32_t record_length = 0;
  rc = NAROResample_order_setup(h, o.order_resolution, max_order, &record_length);
  if (rc != 0) {
    std::string what = o.edge ? "edge mode with --order-resolution " + exact_number(o.order_resolution)
                              : "--order-resolution " + exact_number(o.order_resolution) + " with --max-order " +
                                    exact_number(max_order);
    std::string hint;
    if (!o.edge && (o.block_size % 64 != 0 || o.block_size > 32768))
      hint = "; order mode needs a --block-size that is a multiple of 64 up to 32768, not " +
             std::to_string(o.block_size);
    throw ToolError("the library refuses " + what + ": " + library_says(rc) + hint);
  }
  if (o.arm == ArmSource::rpm) {
    rc = NAROResample_arm_setup(h, o.rpm_start, o.rpm_step, o.rpm_stop, o.direction);
    if (rc != 0)
      throw ToolError("the library refuses the RPM steps (start " + exact_number(o.rpm_start) + ", step " +
                      exact_number(o.rpm_step) + ", stop " + exact_number(o.rpm_stop) + "): " + library_says(rc) +
                      "; it needs 0 <= start < stop and a step above 0");
  } else if (o.arm == ArmSource::time) {
    rc = NAROResample_arm_setup(h, 0.0, o.time_step, 1.0, NARO_ARM_RISING);
    if (rc != 0)
      throw ToolError("the library refuses --time-step " + exact_number(o.time_step) + ": " + library_says(rc));
  }
  if (analog) {
    rc = NAROResample_analog_trigger_setup(h, level, hysteresis, o.slope);
    if (rc != 0)
      throw ToolError("the library refuses the pulse crossing (level " + exact_number(level) + ", hysteresis " +
                      exact_number(hysteresis) + "): " + library_says(rc));
  }

  // ---- output buffers: up to 64 records per call, within kCallBufferBytes
  const int64_t per_record = static_cast<int64_t>(nsess) * record_length;
  if (per_record > INT32_MAX)
    throw ToolError("a record of " + std::to_string(nsess) + " channels x " + std::to_string(record_length) +
                    " points is larger than one process call can deliver");
  const int32_t max_records = static_cast<int32_t>(
      std::max<int64_t>(1, std::min<int64_t>(64, kCallBufferBytes / (8 * per_record))));
  std::vector<double> out_data(static_cast<size_t>(max_records * per_record));
  std::vector<double> rec_sec(max_records), rec_frac(max_records), rec_rpm(max_records);

  // ---- outputs under temporary names; "-o DIR/" creates DIR
  const std::string base = output_base(o);
  if (!o.output.empty() && o.output.back() == '/') {
    struct stat st;
    if (stat(o.output.c_str(), &st) != 0 && mkdir(o.output.c_str(), 0777) != 0)
      throw ToolError("cannot create folder '" + o.output + "': " + std::strerror(errno));
  }
  std::unique_ptr<NpyWriter> npy;
  std::unique_ptr<OutputFile> csv = std::make_unique<OutputFile>(base + ".csv");
  if (o.format == Format::npy) {
    npy = std::make_unique<NpyWriter>(base + ".npy", nout, record_length);
    csv->printf("record,trigger_time,rpm,max_valid_order\n");
  } else {
    csv->printf("record,trigger_time,rpm,max_valid_order");
    for (int c : out_channels)
      for (int j = 0; j < record_length; ++j) csv->printf(",c%d_p%d", c, j);
    csv->printf("\n");
  }
  OutputFile meta(base + ".json");

  // ---- the stream
  const int block = o.block_size;
  std::vector<double> frames(static_cast<size_t>(block) * fc);
  std::vector<double> blockbuf(static_cast<size_t>(block) * nsess);
  std::vector<double> edge_sec, edge_frac;
  const double total_seconds = src->frames() >= 0 ? src->frames() / rate : -1.0;
  Progress progress(o.progress && !o.quiet, total_seconds);

  std::map<int32_t, CodeStat> codes;
  std::vector<RecordInfo> recs;
  double rpm_now = 0.0;
  bool pulses_seen = false;
  int64_t n = 0; // sample number of the next block's first sample
  int64_t tail = 0;
  std::string drain_cut; // set when the drain bound stopped the run

  // Stretches where the speed estimate lost the order: from the last frame
  // with a speed before each lost run to the first one after it, where the
  // generated pulses stop and start again. A record reaching into one is left
  // out: its shaft angle there would be invented.
  // The estimate also starts half an analysis frame into the recording and
  // ends half a frame before its end: records reaching beyond the first or
  // the last generated pulse are left out too (a warning, not a fault).
  std::vector<std::pair<double, double>> speed_gaps;
  double covered_from = -INFINITY, covered_to = INFINITY;
#ifdef NARO_TRACK_SPEED
  if (estimated) {
    if (!edge_times.empty()) {
      covered_from = edge_times.front();
      covered_to = edge_times.back();
    }
    const std::vector<double> &ft = speed.time_seconds;
    for (const auto &span : speed.lost_spans) {
      const size_t a = static_cast<size_t>(std::lower_bound(ft.begin(), ft.end(), span.first) - ft.begin());
      const size_t b = static_cast<size_t>(std::upper_bound(ft.begin(), ft.end(), span.second) - ft.begin());
      speed_gaps.push_back({a > 0 ? ft[a - 1] : -INFINITY, b < ft.size() ? ft[b] : INFINITY});
    }
  }
#endif
  long long gap_records = 0, uncovered_records = 0;
  // Places where the estimated pulses stop for a lost stretch: the library
  // sees missing pulses there (-1007) and makes no record across them.
  long long gap_places = 0;
  auto at_speed_gap = [&](double t0, double t1) {
    for (const auto &g : speed_gaps)
      if (t1 >= g.first && t0 <= g.second + (t1 - t0)) return true;
    return false;
  };
  // 1: the record reaches into a lost stretch; 2: beyond the estimate.
  auto touches_gap = [&](double t, double rpm) {
    const double end = t + 60.0 / (std::max(std::fabs(rpm), 1e-9) * o.order_resolution);
    for (const auto &g : speed_gaps)
      if (t < g.second && end > g.first) return 1;
    if (t < covered_from || end > covered_to) return 2;
    return 0;
  };

  // A record's fastest speed, from the pulses over its window (the record's
  // span of pulses and three more, as the library takes it), or the trigger
  // speed where the pulses do not cover it.
  const size_t window_pulses = static_cast<size_t>(std::min(1e9, std::floor(o.ppr / o.order_resolution + 0.5))) + 3;
  auto fastest_rpm = [&](double t, double rpm) {
    double top = std::fabs(rpm);
    size_t i = static_cast<size_t>(std::lower_bound(edge_times.begin(), edge_times.end(), t) - edge_times.begin());
    i = i > 0 ? i - 1 : 0;
    for (size_t k = i + 1; k < edge_times.size() && k <= i + window_pulses; ++k)
      top = std::max(top, 60.0 / ((edge_times[k] - edge_times[k - 1]) * o.ppr));
    return top;
  };

  auto take_records = [&](int32_t done) {
    for (int32_t r = 0; r < done; ++r) {
      const double *rec = out_data.data() + r * per_record;
      const double t = rec_sec[r] + rec_frac[r];
      const double rpm = rec_rpm[r];
      if (estimated) {
        const int gap = touches_gap(t, rpm);
        if (gap != 0) {
          ++(gap == 1 ? gap_records : uncovered_records);
          continue;
        }
      }
      const double mvo = max_valid_order(o, rate, fastest_rpm(t, rpm));
      bool finite = true;
      for (int64_t k = 0; k < static_cast<int64_t>(nout) * record_length && finite; ++k)
        finite = std::isfinite(rec[k]);
      const long long index = static_cast<long long>(recs.size());
      if (npy) {
        npy->append(rec);
        csv->printf("%lld,%s,%s,%s\n", index, exact_number(t).c_str(), exact_number(rpm).c_str(),
                    exact_number(mvo).c_str());
      } else {
        csv->printf("%lld,%s,%s,%s", index, exact_number(t).c_str(), exact_number(rpm).c_str(),
                    exact_number(mvo).c_str());
        for (int64_t k = 0; k < static_cast<int64_t>(nout) * record_length; ++k)
          csv->printf(",%s", exact_number(rec[k]).c_str());
        csv->printf("\n");
      }
      recs.push_back({t, rpm, mvo, finite});
    }
  };

  auto process = [&](bool with_block, int32_t *edge_counts, const double *const *es, const double *const *ef) {
    double ds = 0.0, df = 0.0;
    split(static_cast<double>(n) / rate, ds, df);
    int32_t done = 0, state = 0;
    double rpm = 0.0;
    int32_t ret = NAROResample_process(h, with_block ? 1 : 0, with_block ? blockbuf.data() : nullptr, ds, df,
                                       edge_counts, es, ef, max_records, static_cast<int32_t>(max_records * per_record),
                                       nullptr, &done, rec_sec.data(), rec_frac.data(), rec_rpm.data(), nullptr,
                                       nullptr, out_data.data(), &rpm, nullptr, nullptr, &state);
    // Every code posted during the call, oldest first, with the block's span.
    const double t0 = static_cast<double>(n) / rate, t1 = static_cast<double>(n + block) / rate;
    auto note = [&](int32_t code) {
      if (estimated && code == NARO_E_MISSING_EDGES && at_speed_gap(t0, t1)) {
        ++gap_places;
        return;
      }
      CodeStat &c = codes[code];
      if (c.count++ == 0) c.t_first = t0;
      c.t_last = t1;
    };
    bool drained_any = false;
    for (;;) {
      int32_t code = 0;
      char msg[8];
      if (NAROResample_get_error(h, &code, sizeof msg, msg) != 0 || code == 0) break;
      note(code);
      drained_any = true;
    }
    if (ret != 0 && !drained_any) note(ret); // refused before processing
    rpm_now = rpm;
    take_records(done);
    if (state != NARO_STATE_IDLE || rpm > 0.0) pulses_seen = true;
    return done;
  };

  for (;;) {
    const int64_t got = read_frames(*src, frames.data(), block);
    if (got < block) {
      tail = got;
      break;
    }
    cal.apply(frames.data(), block, fc);
    for (int k = 0; k < nsess; ++k) {
      const int c = session_channels[k];
      double *dst = blockbuf.data() + static_cast<size_t>(k) * block;
      for (int i = 0; i < block; ++i) dst[i] = frames[static_cast<size_t>(i) * fc + c];
    }
    int32_t edge_count = 0;
    const double *es[1] = {nullptr}, *ef[1] = {nullptr};
    if (pulses) {
      // Pulses up to the end of this block go with it.
      pulses->take_until(static_cast<double>(n + block) / rate, edge_sec, edge_frac);
      edge_count = static_cast<int32_t>(edge_sec.size());
      es[0] = edge_sec.data();
      ef[0] = edge_frac.data();
    }
    int32_t done = process(true, pulses ? &edge_count : nullptr, es, ef);
    // A full output buffer leaves the next record queued: fetch it now, a
    // bounded number of calls, stopping at once on an interrupt.
    int calls = 0;
    for (; done == max_records && calls < kDrainCalls; ++calls) {
      check_interrupt();
      done = process(false, nullptr, nullptr, nullptr);
    }
    n += block;
    if (done == max_records) {
      drain_cut = "after the block ending at " + fixed(static_cast<double>(n) / rate, 3) + " s the library still " +
                  "held queued records after " + std::to_string(kDrainCalls) + " calls (" +
                  std::to_string(recs.size()) + " records so far): the settings make records repeat without end " +
                  "(--time-step, --rpm-step, --trigger-count); the rest of the recording was not processed";
      break;
    }
    progress.update(static_cast<double>(n) / rate, static_cast<long long>(recs.size()), rpm_now);
    check_interrupt();
  }
  progress.finish();
  if (n == 0)
    throw ToolError("'" + o.input + "' is shorter than one block (" + std::to_string(tail) + " frames, --block-size " +
                    std::to_string(block) + ")");
  if (!pulses_seen && pulse_check.pulses < 3) {
    if (analog)
      throw ToolError("no tachometer pulses found: pulse channel " + std::to_string(o.tach_channel) +
                      " does not cross level " + exact_number(level) + (o.slope == NARO_SLOPE_FALLING ? " falling" : " rising") +
                      " (hysteresis " + exact_number(hysteresis) + ") three times; see --level, --hysteresis, --slope");
    if (estimated)
      throw ToolError("the speed estimate gives fewer than three pulses within the recording");
    throw ToolError("no tachometer pulses found: fewer than three pulse times of '" + o.pulse_file +
                    "' fall within the recording (0 to " + exact_number(static_cast<double>(n) / rate) + " s)");
  }

  // ---- faults: each named once, in the tool's words
  std::vector<std::string> faults;   // lost or spoiled records: exit status 3
  std::vector<std::string> warnings; // worth knowing, nothing lost
  nlohmann::ordered_json fault_list = nlohmann::ordered_json::array();
  auto fault = [&](const std::string &kind, const std::string &text) {
    faults.push_back(text);
    fault_list.push_back({{"kind", kind}, {"message", text}});
  };
  auto records_in = [&](double a, double b, bool only_bad) {
    long long count = 0, first = -1, last = -1;
    for (size_t i = 0; i < recs.size(); ++i) {
      const double t_end = recs[i].time + 60.0 / (std::max(std::fabs(recs[i].rpm), 1e-9) * o.order_resolution);
      const bool touches = recs[i].time <= b && t_end >= a;
      if ((only_bad && !recs[i].finite) || (!only_bad && touches)) {
        if (count++ == 0) first = static_cast<long long>(i);
        last = static_cast<long long>(i);
      }
    }
    if (count == 0) return std::string("no record");
    return std::to_string(count) + " record" + (count == 1 ? "" : "s") + " (" + std::to_string(first) +
           (first == last ? "" : " to " + std::to_string(last)) + ")";
  };
  for (int c = 0; c < fc; ++c) {
    const ChannelScan &s = scan.channels[c];
    if (s.nonfinite == 0) continue;
    const bool used = std::find(session_channels.begin(), session_channels.end(), c) != session_channels.end();
    if (!used) continue;
    const double a = static_cast<double>(s.first_bad) / rate, b = static_cast<double>(s.last_bad) / rate;
    const std::string what = c == o.tach_channel ? "pulse channel " : "channel ";
    fault("non-finite samples", what + std::to_string(c) + " holds " + std::to_string(s.nonfinite) +
                                     " non-finite samples (NaN or infinite) from " + span_text(a, b) +
                                     "; records touching that span: " + records_in(a, b, false));
  }
  {
    long long bad = 0;
    for (const RecordInfo &r : recs) bad += r.finite ? 0 : 1;
    if (bad > 0) fault("non-finite records", records_in(0, 0, true) + " hold non-finite values");
  }
  if (src->promised_frames() > 0)
    fault("truncated", "'" + o.input + "' is shorter than its header promises: " +
                           fixed(static_cast<double>(scan.frames) / rate, 3) + " s of the " +
                           fixed(static_cast<double>(src->promised_frames()) / rate, 3) +
                           " s it announces (the file was cut); only what it holds was processed");
  double rec_rpm_lo = INFINITY, rec_rpm_hi = -INFINITY;
  for (const RecordInfo &r : recs) {
    rec_rpm_lo = std::min(rec_rpm_lo, r.rpm);
    rec_rpm_hi = std::max(rec_rpm_hi, r.rpm);
  }
  // Estimated pulses follow a speed the estimator found confident; the
  // tachometer checks do not apply to them, the lost stretches do.
  if (!estimated && (pulse_check.implausible || rec_rpm_lo < 0.0)) {
    std::string ev = pulse_check.evidence;
    if (rec_rpm_lo < 0.0)
      ev += std::string(ev.empty() ? "" : "; ") + "records report RPM from " + fixed(rec_rpm_lo, 0) + " to " +
            fixed(rec_rpm_hi, 0);
    fault("not a tachometer", (analog ? "pulse channel " + std::to_string(o.tach_channel) : "'" + o.pulse_file + "'") +
                                  " does not look like a tachometer: " + ev);
  }
  for (const auto &c : codes) {
    if (harmless(c.first)) continue;
    fault("refused records", std::to_string(c.second.count) + " time" + (c.second.count == 1 ? "" : "s") +
                                 " from " + span_text(c.second.t_first, c.second.t_last) +
                                 " a record was lost: " + cause_of(c.first) + " [library code " +
                                 std::to_string(c.first) + "]");
  }
  if (!drain_cut.empty()) fault("drain bound", drain_cut);
  if (uncovered_records > 0)
    warnings.push_back(std::to_string(uncovered_records) + " record" + (uncovered_records == 1 ? "" : "s") +
                       " reaching beyond the estimated speed (" + span_text(covered_from, covered_to) +
                       ": the estimate starts and ends half an analysis frame inside the recording) " +
                       (uncovered_records == 1 ? "was" : "were") + " left out");
  if (!speed_gaps.empty()) {
    std::string where;
#ifdef NARO_TRACK_SPEED
    for (size_t i = 0; i < speed.lost_spans.size(); ++i)
      where += (i ? ", " : "") + span_text(speed.lost_spans[i].first, speed.lost_spans[i].second);
#endif
    const std::string text = "the speed estimate lost order " + exact_number(o.speed_order) + " (confidence below " +
                             exact_number(o.speed_confidence) + ") from " + where + ": ";
    if (gap_records > 0 || gap_places > 0) {
      std::string lost = text;
      if (gap_records > 0)
        lost += std::to_string(gap_records) + " record" + (gap_records == 1 ? "" : "s") +
                " touching those stretches " + (gap_records == 1 ? "was" : "were") +
                " left out (no speed, so no shaft angle there)";
      if (gap_places > 0)
        lost += std::string(gap_records > 0 ? "; " : "") + "no record was made across " +
                std::to_string(gap_places) + " place" + (gap_places == 1 ? "" : "s") +
                " where the pulses stop for them";
      fault("speed lost", lost);
    } else
      warnings.push_back(text + "no record touches those stretches");
  }

  // RPM steps the speed passed but that gave no record: say why when the
  // speed runs against the arming direction.
  if (o.arm == ArmSource::rpm && pulse_check.pulses >= 3) {
    const double a = pulse_check.rpm_first, b = pulse_check.rpm_last;
    const double lo = std::max(o.rpm_start, std::min(a, b)), hi = std::min(o.rpm_stop, std::max(a, b));
    const double passed = hi >= lo ? std::floor((hi - o.rpm_start) / o.rpm_step) - std::ceil((lo - o.rpm_start) / o.rpm_step) + 1 : 0;
    const bool falls = b < a * 0.9, rises = b > a * 1.1;
    std::string why;
    if (o.direction == NARO_ARM_RISING && falls)
      why = "the speed falls from about " + fixed(a, 0) + " to " + fixed(b, 0) +
            " RPM while --direction rising arms on rising speed; --direction falling (or both) fits this recording";
    else if (o.direction == NARO_ARM_FALLING && rises)
      why = "the speed rises from about " + fixed(a, 0) + " to " + fixed(b, 0) +
            " RPM while --direction falling arms on falling speed; --direction rising (or both) fits this recording";
    else if (recs.empty() && (pulse_check.rpm_hi < o.rpm_start || pulse_check.rpm_lo > o.rpm_stop))
      why = "the speed stays between " + fixed(pulse_check.rpm_lo, 0) + " and " + fixed(pulse_check.rpm_hi, 0) +
            " RPM, outside --rpm-start " + exact_number(o.rpm_start) + " to --rpm-stop " + exact_number(o.rpm_stop);
    if (!why.empty() && static_cast<double>(recs.size()) < passed)
      fault("arming", std::to_string(recs.size()) + " record" + (recs.size() == 1 ? "" : "s") + " for the " +
                          fixed(passed, 0) + " RPM steps the speed passed: " + why);
    else if (recs.empty() && !why.empty())
      fault("arming", "no record was armed: " + why);
  }
  if (recs.empty() && faults.empty())
    fault("no record", "no record was completed: check the arming and triggering settings (the pulses give speeds "
                       "from " + fixed(pulse_check.rpm_lo, 0) + " to " + fixed(pulse_check.rpm_hi, 0) + " RPM)");

  // Band limits: orders above each record's flat band.
  long long limited = 0;
  double lowest_valid = INFINITY, top_rpm = 0.0;
  for (const RecordInfo &r : recs) {
    const double cap = o.edge ? o.ppr / 2.0 : o.max_order;
    if (r.max_valid < cap) {
      ++limited;
      lowest_valid = std::min(lowest_valid, r.max_valid);
    }
    top_rpm = std::max(top_rpm, std::fabs(r.rpm));
  }
  if (limited > 0 && !pulse_check.implausible) {
    std::string text = std::to_string(limited) + " of " + std::to_string(recs.size()) +
                       " records lost orders above their flat band (down to order " + fixed(lowest_valid, 2) +
                       " at " + fixed(top_rpm, 0) + " RPM); max_valid_order in the .csv and .json gives each " +
                       "record's highest valid order";
    if (!o.edge)
      text += ". --max-order " + exact_number(o.max_order) + " is more than this " + exact_number(rate) +
              " Hz recording supports at its top speed: order " + fixed(lowest_valid, 2) +
              (o.oversample == NARO_OVERSAMPLE_1 ? " (--oversample 2 takes the samples unfiltered, up to the rate / 2.56, where the "
                                   "recorder's own anti-alias filter allows)"
                                 : "");
    warnings.push_back(text);
  }

  // ---- metadata, then every output under its final name
  nlohmann::ordered_json j;
  j["input"] = o.input;
  j["format"] = o.format == Format::npy ? "npy" : "csv";
  j["sample_rate"] = rate;
  j["channels"] = out_channels;
  j["mode"] = o.edge ? "edge" : "order";
  j["order_resolution"] = o.order_resolution;
  j["max_order"] = max_order;
  j["revolutions_per_record"] = 1.0 / o.order_resolution;
  j["record_length"] = record_length;
  j["pulses_per_rev"] = o.ppr;
  const std::string speed_curve_file = base + "-speed.csv";
  if (analog) {
    j["tachometer"] = {{"channel", o.tach_channel}, {"level", level}, {"hysteresis", hysteresis},
                       {"slope", o.slope == NARO_SLOPE_FALLING ? "falling" : "rising"}};
  } else if (estimated) {
#ifdef NARO_TRACK_SPEED
    nlohmann::ordered_json orders = nlohmann::ordered_json::array(), lost = nlohmann::ordered_json::array();
    orders.push_back(o.speed_order);
    for (double x : o.speed_orders) orders.push_back(x);
    for (const auto &span : speed.lost_spans) lost.push_back({span.first, span.second});
    j["tachometer"] = {{"estimated_speed",
                        {{"order", o.speed_order},
                         {"orders", orders},
                         {"rpm_range", {o.rpm_low, o.rpm_high}},
                         {"channels", speed_channels},
                         {"min_confidence", o.speed_confidence},
                         // beside the .json: its name only, so that the
                         // outputs can be moved together
                         {"curve_file", speed_curve_file.substr(speed_curve_file.rfind('/') + 1)},
                         {"frames", speed.time_seconds.size()},
                         {"confident_share", speed.confident_share},
                         {"median_confidence", speed.median_confidence},
                         {"lost", lost},
                         {"records_left_out", gap_records + uncovered_records},
                         {"places_without_pulses", gap_places}}}};
#endif
  } else {
    j["tachometer"] = {{"pulse_file", o.pulse_file}};
  }
  j["amplitude"] = o.amplitude == Amplitude::peak ? "peak" : "rms";
  nlohmann::ordered_json units = nlohmann::ordered_json::array(), sens = nlohmann::ordered_json::object();
  for (int c : out_channels) {
    auto it = o.sensitivity.find(c);
    units.push_back(it != o.sensitivity.end() && !it->second.unit.empty() ? it->second.unit : "unit");
    if (it != o.sensitivity.end()) sens[std::to_string(c)] = it->second.text;
  }
  j["units"] = units;
  j["sensitivity"] = sens;
  j["records"] = recs.size();
  nlohmann::ordered_json mvo = nlohmann::ordered_json::array();
  for (const RecordInfo &r : recs) mvo.push_back(r.max_valid);
  j["max_valid_order"] = mvo;
  j["records_band_limited"] = limited;
  j["faults"] = fault_list;
  j["warnings"] = warnings;
  j["exit_status"] = faults.empty() ? kExitOk : kExitDataFaults;
  const std::string text = j.dump(2) + "\n";
  meta.write(text.data(), text.size());

#ifdef NARO_TRACK_SPEED
  if (estimated) {
    try {
      write_speed_curve(speed_curve_file, speed);
    } catch (const std::runtime_error &e) {
      throw ToolError(e.what());
    }
  }
#endif
  if (npy) npy->commit();
  csv->commit();
  meta.commit();

  std::fflush(stdout);
  for (const std::string &w : warnings) std::fprintf(stderr, "naro-track: warning: %s\n", w.c_str());
  for (const std::string &f : faults) std::fprintf(stderr, "naro-track: %s\n", f.c_str());
  std::vector<std::string> written;
  if (npy) written.push_back(base + ".npy");
  written.push_back(base + ".csv");
  written.push_back(base + ".json");
  if (estimated) written.push_back(speed_curve_file);

  if (!o.quiet) {
    std::printf("naro-track: %s: %s, %d channels at %s Hz, %s s\n", o.input.c_str(), src->format_name().c_str(), fc,
                exact_number(rate).c_str(), fixed(static_cast<double>(scan.frames) / rate, 3).c_str());
    std::printf("  tracked channels %s; tachometer ", channel_list(out_channels).c_str());
    if (analog)
      std::printf("on channel %d (level %.4g, hysteresis %.4g, %s)", o.tach_channel, level, hysteresis,
                  o.slope == NARO_SLOPE_FALLING ? "falling" : "rising");
    else
      std::printf("%s (%lld pulses used)", pulses->describe().c_str(), static_cast<long long>(pulses->used()));
    std::printf(", %d pulse%s per revolution\n", o.ppr, o.ppr == 1 ? "" : "s");
#ifdef NARO_TRACK_SPEED
    if (estimated)
      std::printf("  %s; channels %s; curve in %s\n", speed.summary(speed_settings).c_str(),
                  channel_list(speed_channels).c_str(), speed_curve_file.c_str());
#endif
    for (const auto &s : o.sensitivity)
      std::printf("  channel %d: sensitivity %s%s%s\n", s.first, s.second.text.c_str(),
                  s.second.unit.empty() ? "" : ", values in ", s.second.unit.c_str());
    if (o.edge)
      std::printf("  edge mode: %d points per record (%s revolution%s)\n", record_length,
                  exact_number(1.0 / o.order_resolution).c_str(), o.order_resolution == 1.0 ? "" : "s");
    else
      std::printf("  order mode: max order %s, %d points per record (%s revolution%s), amplitudes as %s\n",
                  exact_number(max_order).c_str(), record_length, exact_number(1.0 / o.order_resolution).c_str(),
                  o.order_resolution == 1.0 ? "" : "s", o.amplitude == Amplitude::peak ? "peak" : "RMS");
    if (tail > 0 && drain_cut.empty())
      std::printf("  the last %lld samples, less than one block, were not processed\n", static_cast<long long>(tail));
    std::printf("records:    %zu\n", recs.size());
    if (!recs.empty()) {
      std::printf("RPM range:  %s to %s\n", fixed(rec_rpm_lo, 1).c_str(), fixed(rec_rpm_hi, 1).c_str());
      std::printf("time span:  %s s to %s s\n", fixed(recs.front().time, 4).c_str(), fixed(recs.back().time, 4).c_str());
      std::printf("band limit: %s\n", limited ? (std::to_string(limited) + " records band-limited (see max_valid_order)").c_str()
                                              : "every record holds all orders");
    }
    std::printf("data faults: %s\n", faults.empty() ? "none" : (std::to_string(faults.size()) + " (above; exit status 3)").c_str());
    std::printf("written:    ");
    for (size_t i = 0; i < written.size(); ++i) {
      std::printf("%s%s", i ? ", " : "", written[i].c_str());
      if (npy && i == 0) std::printf(" (%zu x %d x %d float64)", recs.size(), nout, record_length);
    }
    std::printf("\n");
  }
  return faults.empty() ? kExitOk : kExitDataFaults;
}

} // namespace track
