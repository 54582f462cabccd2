#include "pulses.h"

#include <algorithm>

#include "text.h"

namespace track {

namespace {

// A pulse interval more than this factor longer or shorter than the one
// before marks a pulse channel that does not look like a tachometer.
constexpr double kJumpFactor = 3.0;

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

// The evidence against a tachometer, empty when there is none. A pulse rate
// above a quarter of the sample rate leaves fewer than four samples per
// pulse: no tachometer signal the recording can carry.
std::string implausibility(const PulseCheck &c, size_t intervals, int ppr, double rate) {
  const double top_pulse_hz = c.rpm_hi * ppr / 60.0;
  std::vector<std::string> why;
  if (c.jumps > std::max<int64_t>(2, static_cast<int64_t>(intervals / 100)))
    why.push_back(std::to_string(c.jumps) + " of " + std::to_string(intervals) +
                  " pulse intervals change by more than a factor " + exact_number(kJumpFactor) +
                  " from the one before (" + c.first_jump + ")");
  if (top_pulse_hz > rate / 4.0)
    why.push_back("pulses up to " + fixed(top_pulse_hz, 0) + " per second, beyond a quarter of the " +
                  exact_number(rate) + " Hz sample rate");
  std::string evidence;
  for (size_t i = 0; i < why.size(); ++i) evidence += (i ? "; " : "") + why[i];
  return evidence;
}

// The median of a few speeds: the one in the middle once they are
// ordered (the upper of the two middle ones for an even count).
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

} // namespace

void PulseChecker::add(double t) {
  if (pulses_ >= 1) {
    const double rpm = 60.0 / ((t - last_) * ppr_);
    const int64_t interval = pulses_ - 1;
    rpm_lo_ = std::min(rpm_lo_, rpm);
    rpm_hi_ = std::max(rpm_hi_, rpm);
    if (first_.size() < kEnd) first_.push_back(rpm);
    latest_[static_cast<size_t>(interval) % kEnd] = rpm;
    if (interval >= 1) {
      const double f = rpm / rpm_last_;
      if (f > kJumpFactor || f < 1.0 / kJumpFactor) {
        if (jumps_++ == 0)
          first_jump_ = "at " + fixed(last_, 3) + " s the interval goes from " + fixed((last_ - before_) * 1e3, 3) +
                        " ms to " + fixed((t - last_) * 1e3, 3) + " ms";
      }
    }
    rpm_last_ = rpm;
  }
  before_ = last_;
  last_ = t;
  ++pulses_;
}

PulseCheck PulseChecker::result(double rate) const {
  PulseCheck c;
  c.pulses = pulses_;
  if (pulses_ < 3) return c;
  const size_t intervals = static_cast<size_t>(pulses_ - 1);
  c.rpm_lo = rpm_lo_;
  c.rpm_hi = rpm_hi_;
  // Speeds at the ends: medians of the first and last few intervals, in
  // their order.
  const size_t k = std::min(kEnd, intervals);
  c.rpm_first = median(std::vector<double>(first_.begin(), first_.begin() + static_cast<std::ptrdiff_t>(k)));
  std::vector<double> last;
  for (size_t i = intervals - k; i < intervals; ++i) last.push_back(latest_[i % kEnd]);
  c.rpm_last = median(std::move(last));
  c.jumps = jumps_;
  c.first_jump = first_jump_;
  const std::string evidence = implausibility(c, intervals, ppr_, rate);
  if (!evidence.empty()) {
    c.implausible = true;
    c.evidence = evidence + "; speeds from " + fixed(c.rpm_lo, 0) + " to " + fixed(c.rpm_hi, 0) + " RPM";
  }
  return c;
}

PulseCheck check_pulses(const std::vector<double> &t, int ppr, double rate) {
  PulseChecker checker(ppr);
  for (double x : t) checker.add(x);
  return checker.result(rate);
}

bool SpeedCover::at_gap(double t0, double t1) const {
  for (const auto &g : gaps)
    if (t1 >= g.first && t0 <= g.second + (t1 - t0)) return true;
  return false;
}

int SpeedCover::touches(double t, double rpm, double order_resolution) const {
  const double end = t + 60.0 / (std::max(std::fabs(rpm), 1e-9) * order_resolution);
  for (const auto &g : gaps)
    if (t < g.second && end > g.first) return 1;
  if (t < from || end > to) return 2;
  return 0;
}

#ifdef NARO_TRACK_SPEED
namespace {

// The estimate holds the speed channels whole: refused before they are read.
// Non-finite samples in them are gaps in the estimate (no speed around them,
// records reaching in left out), not a refusal.
void check_speed_channels(const Options &o, int64_t frames, const std::vector<int> &channels) {
  const double speed_bytes = static_cast<double>(frames) * channels.size() * 16.0;
  if (speed_bytes > static_cast<double>(o.max_bytes))
    throw ToolError("the speed estimate holds its " + std::to_string(channels.size()) +
                    " channel(s) of the whole recording in memory, about " + bytes_text(speed_bytes) +
                    ", more than --max-bytes " + bytes_text(static_cast<double>(o.max_bytes)) +
                    "; fewer --speed-channels or a higher --max-bytes");
}

void estimate_speed(const Options &o, const Plan &plan, int64_t frames, Pulses &p) {
  check_speed_channels(o, frames, p.speed_channels);
  SpeedSourceSettings &s = p.speed_settings;
  s.order = o.speed_order;
  s.more_orders = o.speed_orders;
  s.rpm_low = o.rpm_low;
  s.rpm_high = o.rpm_high;
  s.channels.assign(p.speed_channels.begin(), p.speed_channels.end());
  s.pulses_per_rev = o.ppr;
  s.lost_confidence = o.speed_confidence;
  s.anchor_seconds = o.speed_anchor_seconds;
  s.anchor_hz = o.speed_anchor_hz;
  Source *whole = plan.src.get();
  whole->rewind();
  const int fc = plan.fc;
  try {
    p.speed = speed_from_vibration(
        [&](double *out, int64_t count) {
          check_interrupt();
          const int64_t got = whole->read(out, count);
          if (got > 0) plan.cal.apply(out, got, fc);
          return got;
        },
        fc, plan.rate, s);
  } catch (const ToolError &) {
    throw;
  } catch (const std::runtime_error &e) {
    throw ToolError(std::string(e.what()) + " (--speed-from " + exact_number(o.speed_order) + " --rpm-range " +
                    exact_number(o.rpm_low) + ":" + exact_number(o.rpm_high) + ")");
  }
  p.source = std::make_unique<PulseListSource>(p.speed.pulse_times, "estimated from the vibration");
}

SpeedCover speed_cover(const Pulses &p) {
  SpeedCover cover;
  const std::vector<double> &edge_times = p.edge_times();
  if (!edge_times.empty()) {
    cover.from = edge_times.front();
    cover.to = edge_times.back();
  }
  const std::vector<double> &ft = p.speed.time_seconds;
  for (const auto &span : p.speed.lost_spans) {
    const size_t a = static_cast<size_t>(std::lower_bound(ft.begin(), ft.end(), span.first) - ft.begin());
    const size_t b = static_cast<size_t>(std::upper_bound(ft.begin(), ft.end(), span.second) - ft.begin());
    cover.gaps.push_back({a > 0 ? ft[a - 1] : -INFINITY, b < ft.size() ? ft[b] : INFINITY});
  }
  return cover;
}

} // namespace
#endif

Pulses gather_pulses(const Options &o, const Plan &plan, PulseChannel &pulse_channel, int64_t frames,
                     const Crossing &crossing) {
  Pulses p;
  p.speed_channels = o.speed_channels.empty() ? plan.out_channels : o.speed_channels;
  if (plan.analog) {
    p.analog_edges = find_edges(pulse_channel, plan.rate, crossing.level, crossing.hysteresis,
                                o.slope == NARO_SLOPE_FALLING);
  } else if (plan.estimated) {
#ifdef NARO_TRACK_SPEED
    estimate_speed(o, plan, frames, p);
#endif
  } else {
    p.source = std::make_unique<PulseListSource>(read_pulse_file(o.pulse_file), "from " + o.pulse_file);
  }
  p.check = check_pulses(p.edge_times(), o.ppr, plan.rate);
#ifdef NARO_TRACK_SPEED
  if (plan.estimated) p.cover = speed_cover(p);
#endif
  return p;
}

} // namespace track
