/*
 * Prepares a tracking run before tracking starts. It opens the source, checks the channel numbers,
 * sets per-channel calibration, and orders the session channels with the pulse channel appended
 * when it is not written. A first pass reads the pulse channel into a Spill while scanning its
 * range. find_crossing uses that scan, and find_edges uses the spilled samples, so
 * read_pulse_channel comes before both. The estimate functions size the records and memory and
 * refuse runs above --max-bytes.
 */
#include "plan.h"

#include <naro_resample.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string>

#include "edge_finder.h"
#include "text.h"

namespace track {

void check_interrupt() {
  // The reading loops call this after each block, so an interrupt stops a pass between blocks.
  if (interrupted()) throw ToolError("interrupted", kExitInterrupted);
}

void Calibration::apply(double *frames, int64_t n, int fc) const {
  for (int c = 0; c < fc; ++c) {
    if (factor[c] == 1.0) continue;
    // Frames are interleaved: sample i of channel c sits at i·fc + c.
    for (int64_t i = 0; i < n; ++i) frames[i * fc + c] /= factor[c];
  }
}

namespace {

// Every channel the options name exists; the written channels default to
// all but the pulse channel.
std::vector<int> checked_channels(const Options &o, const Plan &p) {
  const int fc = p.fc;
  auto range_error = [&](const char *what, int c) {
    // With fc=1 the message ends "has 1 channel (0)". With fc=4 it ends "4 channels (0 to 3)".
    return ToolError(std::string(what) + " " + std::to_string(c) + " is out of range: '" + o.input + "' has " +
                     std::to_string(fc) + (fc == 1 ? " channel (0)" : " channels (0 to " + std::to_string(fc - 1) + ")"));
  };
  // A negative tach_channel means no analog pulse channel, so the check applies only when one is
  // used.
  if (p.analog && o.tach_channel >= fc) throw range_error("pulse channel", o.tach_channel);
  std::vector<int> out_channels = o.track;
  for (int c : out_channels)
    if (c < 0 || c >= fc) throw range_error("channel", c);
  for (const auto &s : o.sensitivity)
    if (s.first >= fc) throw range_error("--sensitivity channel", s.first);
  for (int c : o.speed_channels)
    if (c < 0 || c >= fc) throw range_error("speed channel", c);
  if (out_channels.empty()) {
    // With fc=3 and pulse channel 2, the default written channels are {0,1}.
    for (int c = 0; c < fc; ++c)
      if (c != o.tach_channel) out_channels.push_back(c);
    if (out_channels.empty())
      throw ToolError("'" + o.input + "' holds only the pulse channel: nothing to track (--track " +
                      std::to_string(o.tach_channel) + " writes the pulse channel itself)");
  }
  return out_channels;
}

} // namespace

Plan make_plan(const Options &o) { return make_plan(o, open_source(o)); }

Plan make_plan(const Options &o, std::unique_ptr<Source> src) {
  Plan p;
  p.src = std::move(src);
  p.fc = p.src->channels();
  p.rate = p.src->rate();
  p.analog = o.tach_channel >= 0;
  p.estimated = o.speed_given;
#ifndef NARO_TRACK_SPEED
  if (p.estimated)
    throw ToolError("--speed-from needs libnarospeed, which this naro-track was built without (KissFFT was not found)");
#endif
  // frames() < 0 means the length is unknown, as for a pipe. Only a live run can take such a
  // source.
  if (p.src->frames() < 0 && !o.live_given())
    throw ToolError("'" + o.input + "' is not a regular file: the recording is read more than once (checks first, "
                    "then the tracking), so a pipe or a device cannot serve; save it to a file first");
  p.out_channels = checked_channels(o, p);
  p.cal.factor.assign(p.fc, 1.0);
  // If a channel is given twice, the later sensitivity wins.
  for (const auto &s : o.sensitivity) p.cal.factor[s.first] = s.second.factor;

  p.session_channels = p.out_channels;
  if (p.analog) {
    auto it = std::find(p.session_channels.begin(), p.session_channels.end(), o.tach_channel);
    // Written {0,1} with pulse channel 3 gives session {0,1,3} and freq_ref 2. Written {3,0}
    // leaves the list as it is and gives freq_ref 0.
    if (it == p.session_channels.end()) it = p.session_channels.insert(p.session_channels.end(), o.tach_channel);
    p.freq_ref = static_cast<int>(it - p.session_channels.begin());
  }
  p.nsess = static_cast<int>(p.session_channels.size());
  p.nout = static_cast<int>(p.out_channels.size());

  // The length check applies only when the length is known and block_size > 0.
  if (p.src->frames() >= 0 && p.src->frames() < o.block_size && o.block_size > 0)
    throw ToolError("'" + o.input + "' is shorter than one block (" + std::to_string(p.src->frames()) +
                    " frames, --block-size " + std::to_string(o.block_size) + ")");
  return p;
}

void Scan::take(const double *buf, int64_t n, int fc) {
  // The first call sizes the channel list, so every later call must pass the same fc.
  if (channels.empty()) channels.resize(fc);
  for (int c = 0; c < fc; ++c) {
    ChannelScan &s = channels[c];
    double lo = s.lo, hi = s.hi;
    for (int64_t i = 0; i < n; ++i) {
      const double v = buf[i * fc + c];
      if (!std::isfinite(v)) {
        // Positions are offset by `frames`, the count taken before, so they are absolute sample
        // numbers.
        if (s.nonfinite++ == 0) s.first_bad = frames + i;
        s.last_bad = frames + i;
      } else {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    // The range is kept in locals during the loop and stored once per channel.
    s.lo = lo;
    s.hi = hi;
  }
  frames += n;
}

void ChannelScan::take_faults(const double *v, int64_t n, int64_t stride, int64_t first) {
  // A count of all-ones exponents first, which vectorises; the places only
  // where there are any.
  constexpr uint64_t kExponent = 0x7ff0000000000000u;
  int64_t bad = 0;
  if (stride == 1) {
    for (int64_t i = 0; i < n; ++i) {
      uint64_t bits;
      std::memcpy(&bits, v + i, sizeof bits);
      bad += (bits & kExponent) == kExponent;
    }
    // Only contiguous input can leave early. Strided input always goes through the second loop.
    if (bad == 0) return;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (std::isfinite(v[i * stride])) continue;
    if (nonfinite++ == 0) first_bad = first + i;
    last_bad = first + i;
  }
}

PulseChannel read_pulse_channel(const Options &o, const Plan &plan) {
  Source &src = *plan.src;
  src.rewind();
  const int c = o.tach_channel;
  const double factor = plan.cal.factor[c];
  PulseChannel pc;
  pc.samples = std::make_unique<Spill>("the samples of pulse channel " + std::to_string(c));
  std::vector<double> column(4096);
  int64_t n;
  while ((n = src.read_channel(c, column.data(), 4096)) > 0) {
    if (factor != 1.0)
      for (int64_t i = 0; i < n; ++i) column[i] /= factor;
    // A one-channel Scan seeded with the running scan and frame count lets Scan::take keep
    // first_bad absolute. Its result is then copied back.
    Scan one;
    one.frames = pc.frames;
    one.channels.assign(1, pc.scan);
    one.take(column.data(), n, 1);
    pc.scan = one.channels[0];
    pc.samples->write(column.data(), static_cast<size_t>(n));
    pc.frames += n;
    check_interrupt();
  }
  return pc;
}

Crossing find_crossing(const Options &o, const Plan &plan, const PulseChannel &pulse_channel) {
  Crossing x{o.level, o.hysteresis};
  // Level and hysteresis are derived only for an analog channel where at least one of them was not
  // given. A range of 0 to 5 gives level 2.5 and hysteresis 0.5. No finite samples leaves lo=inf
  // and hi=-inf, which also fails hi > lo.
  if (plan.analog && !(o.level_given && o.hysteresis_given)) {
    const ChannelScan &t = pulse_channel.scan;
    if (!(t.hi > t.lo))
      throw ToolError("no tachometer pulses found: pulse channel " + std::to_string(o.tach_channel) +
                      (std::isfinite(t.lo) ? " holds the constant value " + exact_number(t.lo)
                                           : " holds no finite numbers"));
    if (!o.level_given) x.level = t.lo + (t.hi - t.lo) / 2;
    if (!o.hysteresis_given) x.hysteresis = (t.hi - t.lo) / 10;
  }
  return x;
}

std::vector<double> find_edges(PulseChannel &pulse_channel, double rate, double level, double hyst, bool falling) {
  Spill &samples = *pulse_channel.samples;
  // The Spill is rewound first, so edges can be searched again with other settings.
  samples.rewind();
  std::vector<double> buf(65536), edges;
  EdgeFinder finder(rate, level, hyst, falling);
  size_t n;
  while ((n = samples.read(buf.data(), buf.size())) > 0) {
    finder.take(buf.data(), static_cast<int64_t>(n), 1, 1.0, edges);
    check_interrupt();
  }
  return edges;
}

namespace {

// Records the settings can produce: one per edge and one more (a phase
// trigger needs an edge), or the arm points times the triggers of each.
double estimate_records(const Options &o, int64_t frames, double rate, size_t edges) {
  const double seconds = static_cast<double>(frames) / rate;
  double est_records = static_cast<double>(edges) + 1.0;
  if (o.trigger == TriggerSource::arm_point) {
    double arm_points;
    if (o.arm == ArmSource::rpm)
      arm_points = (std::floor((o.rpm_stop - o.rpm_start) / o.rpm_step) + 1.0) * (o.direction == NARO_ARM_BOTH ? 2.0 : 1.0);
    else if (o.arm == ArmSource::time) arm_points = std::floor(seconds / o.time_step) + 1.0;
    else arm_points = static_cast<double>(frames / std::max(1, o.block_size) + 1) * 64.0;
    est_records = arm_points * o.trigger_count;
  }
  if (o.arm_count > 0)
    est_records = std::min(est_records, static_cast<double>(o.arm_count) *
                                            (o.trigger_count ? o.trigger_count : edges + 1.0));
  return est_records;
}

} // namespace

SizeEstimate estimate_size(const Options &o, const Plan &plan, int64_t frames, size_t edges,
                           size_t speed_channels) {
  SizeEstimate s;
  if (o.edge) {
    // Edge records hold ppr/resolution points, rounded. ppr 60 at resolution 0.5 gives 120.
    s.length = std::floor(o.ppr / o.order_resolution + 0.5);
  } else {
    // Otherwise the length is the smallest power of two reaching max_order/resolution·5.12. For
    // 10/0.25 that is 204.8, so 256.
    const double x = o.max_order / o.order_resolution * 5.12;
    s.length = 1.0;
    while (s.length < x && s.length < 1e18) s.length *= 2.0;
  }
  s.records = estimate_records(o, frames, plan.rate, edges);
  const double nsess = plan.nsess, block = o.block_size;
  // The byte counts assume 8 bytes per binary point, 24 per CSV text point and 80 per row's
  // leading fields.
  const double point_bytes = o.format == Format::npy ? 8.0 : 24.0;
  s.out_bytes = s.records * (plan.nout * s.length * point_bytes + 80.0);
  const double per_record_d = nsess * s.length;
  // This is the number of records that fit the 64 MiB call buffer, kept between 1 and 64. With
  // nsess 2 and length 256 a record is 4096 bytes, 16384 fit, so 64 is used.
  const double call_records = std::max(1.0, std::min(64.0, std::floor(kCallBufferBytes / (8.0 * per_record_d))));
  s.work_bytes = nsess * (65536.0 + 9.0 * block + 7 * 64.0) * 8.0 + s.length * 16.0 +
                 call_records * per_record_d * 8.0 + static_cast<double>(plan.fc) * block * 8.0 +
                 edges * 8.0 + s.records * 32.0 +
                 (plan.estimated ? static_cast<double>(frames) * speed_channels * 16.0 : 0.0);
  return s;
}

void check_size(const Options &o, const SizeEstimate &s) {
  if (!o.quiet)
    std::printf("estimated size: output %s (up to %s records of %s points), working memory %s\n",
                bytes_text(s.out_bytes).c_str(), count_text(s.records).c_str(), count_text(s.length).c_str(),
                bytes_text(s.work_bytes).c_str());
  // The flush makes the estimate appear at once, even when stdout is a pipe.
  std::fflush(stdout);
  // Output and working memory together are compared against --max-bytes.
  if (s.out_bytes + s.work_bytes > static_cast<double>(o.max_bytes))
    throw ToolError("these settings need about " + bytes_text(s.out_bytes + s.work_bytes) + " (output " +
                    bytes_text(s.out_bytes) + ", working memory " + bytes_text(s.work_bytes) +
                    "), more than --max-bytes " + bytes_text(static_cast<double>(o.max_bytes)) +
                    ": records of " + count_text(s.length) + " points (--max-order, --order-resolution, --ppr) and up to " +
                    count_text(s.records) + " records (--arm, --rpm-step, --time-step, --trigger-count); " +
                    "raise --max-bytes to run them anyway");
}

} // namespace track
