#include "tracker.h"

#include <naro_resample.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "io.h"

namespace track {

namespace {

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

std::string channel_list(const std::vector<int> &c) {
  std::string s;
  for (size_t i = 0; i < c.size(); ++i) s += (i ? ", " : "") + std::to_string(c[i]);
  return s;
}

std::string json_string(const std::string &v) {
  std::string s = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') { s += '\\'; s += static_cast<char>(c); }
    else if (c < 0x20) { char b[8]; std::snprintf(b, sizeof b, "\\u%04x", c); s += b; }
    else s += static_cast<char>(c);
  }
  return s + "\"";
}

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

// Reads `count` frames unless the recording ends first.
int64_t read_frames(Source &src, double *out, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    int64_t n = src.read(out + got * src.channels(), count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// First pass over the pulse channel: its lowest and highest value.
void pulse_channel_range(const Options &o, int channel, double &lo, double &hi) {
  std::unique_ptr<Source> src = open_source(o);
  const int fc = src->channels();
  std::vector<double> buf(static_cast<size_t>(4096) * fc);
  lo = INFINITY;
  hi = -INFINITY;
  int64_t n;
  while ((n = src->read(buf.data(), 4096)) > 0) {
    for (int64_t i = 0; i < n; ++i) {
      double v = buf[i * fc + channel];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    if (interrupted()) throw ToolError("interrupted", 130);
  }
}

const char *note_for(int32_t code) {
  switch (code) {
  case NARO_E_NO_TACH_DATA: return "waiting for pulses; normal while streaming";
  case NARO_E_NO_ADC_DATA: return "waiting for samples; normal while streaming";
  case NARO_E_RPM_TOO_HIGH: return "pulses at equal times";
  case NARO_E_ADC_FIFO_OVERFLOW: return "a record's samples had left the buffer; the record was dropped";
  case NARO_E_TACH_FIFO_OVERFLOW: return "a record's pulses had left the buffer; the record was dropped";
  case NARO_E_TOO_MANY_TRIGGERS: return "more records than one call takes; fetched by the next call";
  case NARO_E_DATA_NOT_CONTINUOUS: return "a gap in the data";
  default: return nullptr;
  }
}

} // namespace

std::string output_base(const Options &o) {
  std::string b = o.output;
  if (b.empty()) {
    std::string name = o.input;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return name + (o.edge ? "-edges" : "-orders");
  }
  for (const char *ext : {".npy", ".csv", ".json"}) {
    size_t n = std::char_traits<char>::length(ext);
    if (b.size() > n && b.compare(b.size() - n, n, ext) == 0) return b.substr(0, b.size() - n);
  }
  return b;
}

void run_tracking(const Options &o) {
  std::unique_ptr<Source> src = open_source(o);
  const int fc = src->channels();
  const double rate = src->rate();
  const bool analog = o.tach_channel >= 0;

  auto range_error = [&](const char *what, int c) {
    return ToolError(std::string(what) + " " + std::to_string(c) + " is out of range: '" + o.input + "' has " +
                     std::to_string(fc) + (fc == 1 ? " channel (0)" : " channels (0 to " + std::to_string(fc - 1) + ")"));
  };
  if (analog && o.tach_channel >= fc) throw range_error("pulse channel", o.tach_channel);
  std::vector<int> out_channels = o.track;
  for (int c : out_channels)
    if (c < 0 || c >= fc) throw range_error("channel", c);
  if (out_channels.empty()) {
    for (int c = 0; c < fc; ++c)
      if (c != o.tach_channel) out_channels.push_back(c);
    if (out_channels.empty())
      throw ToolError("'" + o.input + "' holds only the pulse channel: nothing to track (--track " +
                      std::to_string(o.tach_channel) + " writes the pulse channel itself)");
  }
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

  double level = o.level, hysteresis = o.hysteresis;
  if (analog && !(o.level_given && o.hysteresis_given)) {
    double lo, hi;
    pulse_channel_range(o, o.tach_channel, lo, hi);
    if (!(hi > lo))
      throw ToolError("no tachometer pulses found: pulse channel " + std::to_string(o.tach_channel) +
                      (std::isfinite(lo) ? " holds the constant value " + exact_number(lo) : " holds no numbers"));
    if (!o.level_given) level = lo + (hi - lo) / 2;
    if (!o.hysteresis_given) hysteresis = (hi - lo) / 10;
  }

  std::unique_ptr<PulseFile> pulses;
  if (!analog) pulses = std::make_unique<PulseFile>(o.pulse_file);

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

  int32_t record_length = 0;
  const double max_order = o.edge ? 0.0 : o.max_order;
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
    rc = NAROResample_arm_setup(h, 0.0, o.time_step, 1.0, 0);
    if (rc != 0)
      throw ToolError("the library refuses --time-step " + exact_number(o.time_step) + ": " + library_says(rc));
  }
  if (analog) {
    rc = NAROResample_analog_trigger_setup(h, level, hysteresis, o.slope);
    if (rc != 0)
      throw ToolError("the library refuses the pulse crossing (level " + exact_number(level) + ", hysteresis " +
                      exact_number(hysteresis) + "): " + library_says(rc));
  }

  // ---- output buffers: up to 64 records per call, within the int32 size
  const int64_t per_record = static_cast<int64_t>(nsess) * record_length;
  if (per_record > INT32_MAX)
    throw ToolError("a record of " + std::to_string(nsess) + " channels x " + std::to_string(record_length) +
                    " points is larger than one process call can deliver");
  const int32_t max_records = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(64, INT32_MAX / per_record)));
  std::vector<double> out_data(static_cast<size_t>(max_records * per_record));
  std::vector<double> rec_sec(max_records), rec_frac(max_records), rec_rpm(max_records);

  // ---- outputs under temporary names
  const std::string base = output_base(o);
  std::unique_ptr<NpyWriter> npy;
  std::unique_ptr<OutputFile> csv = std::make_unique<OutputFile>(base + ".csv");
  if (o.format == Format::npy) {
    npy = std::make_unique<NpyWriter>(base + ".npy", nout, record_length);
    csv->printf("record,trigger_time,rpm\n");
  } else {
    csv->printf("record,trigger_time,rpm");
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

  std::map<int32_t, long long> error_counts;
  long long records = 0;
  double rpm_lo = INFINITY, rpm_hi = -INFINITY, t_first = 0.0, t_last = 0.0, rpm_now = 0.0;
  bool pulses_seen = false;
  int64_t n = 0; // sample number of the next block's first sample
  int64_t tail = 0;

  auto take_records = [&](int32_t done) {
    for (int32_t r = 0; r < done; ++r) {
      const double *rec = out_data.data() + r * per_record;
      const double t = rec_sec[r] + rec_frac[r];
      const double rpm = rec_rpm[r];
      if (npy) {
        npy->append(rec);
        csv->printf("%lld,%s,%s\n", records, exact_number(t).c_str(), exact_number(rpm).c_str());
      } else {
        csv->printf("%lld,%s,%s", records, exact_number(t).c_str(), exact_number(rpm).c_str());
        for (int64_t k = 0; k < static_cast<int64_t>(nout) * record_length; ++k)
          csv->printf(",%s", exact_number(rec[k]).c_str());
        csv->printf("\n");
      }
      if (records == 0) t_first = t;
      t_last = t;
      rpm_lo = std::min(rpm_lo, rpm);
      rpm_hi = std::max(rpm_hi, rpm);
      ++records;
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
    // Every code posted during the call, oldest first.
    bool drained_any = false;
    for (;;) {
      int32_t code = 0;
      char msg[8];
      if (NAROResample_get_error(h, &code, sizeof msg, msg) != 0 || code == 0) break;
      ++error_counts[code];
      drained_any = true;
    }
    if (ret != 0 && !drained_any) ++error_counts[ret]; // refused before processing
    take_records(done);
    if (state != NARO_STATE_IDLE || rpm > 0.0) pulses_seen = true;
    rpm_now = rpm;
    return done;
  };

  for (;;) {
    const int64_t got = read_frames(*src, frames.data(), block);
    if (got < block) {
      tail = got;
      break;
    }
    for (int k = 0; k < nsess; ++k) {
      const int c = session_channels[k];
      double *dst = blockbuf.data() + static_cast<size_t>(k) * block;
      for (int i = 0; i < block; ++i) dst[i] = frames[static_cast<size_t>(i) * fc + c];
    }
    int32_t edge_count = 0;
    const double *es[1] = {nullptr}, *ef[1] = {nullptr};
    if (pulses) {
      // Pulses up to the end of this block go with it.
      const double block_end = static_cast<double>(n + block) / rate;
      edge_sec.clear();
      edge_frac.clear();
      double t;
      while (pulses->peek(t) && t < block_end) {
        double s, f;
        split(t, s, f);
        edge_sec.push_back(s);
        edge_frac.push_back(f);
        pulses->pop();
      }
      edge_count = static_cast<int32_t>(edge_sec.size());
      es[0] = edge_sec.data();
      ef[0] = edge_frac.data();
    }
    int32_t done = process(true, pulses ? &edge_count : nullptr, es, ef);
    // A full output buffer leaves the next record queued: fetch it now.
    for (int guard = 0; done == max_records && guard < 100000; ++guard) done = process(false, nullptr, nullptr, nullptr);
    n += block;
    progress.update(static_cast<double>(n) / rate, records, rpm_now);
    if (interrupted()) throw ToolError("interrupted", 130);
  }
  progress.finish();
  if (n == 0)
    throw ToolError("'" + o.input + "' is shorter than one block (" + std::to_string(tail) + " frames, --block-size " +
                    std::to_string(block) + ")");
  if (!pulses_seen) {
    if (analog)
      throw ToolError("no tachometer pulses found: pulse channel " + std::to_string(o.tach_channel) +
                      " does not cross level " + exact_number(level) + (o.slope ? " falling" : " rising") +
                      " (hysteresis " + exact_number(hysteresis) + ") three times; see --level, --hysteresis, --slope");
    throw ToolError("no tachometer pulses found: fewer than three pulse times of '" + o.pulse_file +
                    "' fall within the recording (0 to " + exact_number(static_cast<double>(n) / rate) + " s)");
  }

  // ---- metadata, then every output under its final name
  meta.printf("{\n  \"input\": %s,\n  \"format\": \"%s\",\n  \"sample_rate\": %s,\n", json_string(o.input).c_str(),
              o.format == Format::npy ? "npy" : "csv", exact_number(rate).c_str());
  meta.printf("  \"channels\": [");
  for (int i = 0; i < nout; ++i) meta.printf("%s%d", i ? ", " : "", out_channels[i]);
  meta.printf("],\n  \"mode\": \"%s\",\n  \"order_resolution\": %s,\n  \"max_order\": %s,\n", o.edge ? "edge" : "order",
              exact_number(o.order_resolution).c_str(), exact_number(max_order).c_str());
  meta.printf("  \"revolutions_per_record\": %s,\n  \"record_length\": %d,\n  \"pulses_per_rev\": %d,\n",
              exact_number(1.0 / o.order_resolution).c_str(), record_length, o.ppr);
  if (analog)
    meta.printf("  \"tachometer\": {\"channel\": %d, \"level\": %s, \"hysteresis\": %s, \"slope\": \"%s\"},\n",
                o.tach_channel, exact_number(level).c_str(), exact_number(hysteresis).c_str(),
                o.slope ? "falling" : "rising");
  else
    meta.printf("  \"tachometer\": {\"pulse_file\": %s},\n", json_string(o.pulse_file).c_str());
  meta.printf("  \"records\": %lld\n}\n", records);

  if (npy) npy->commit();
  csv->commit();
  meta.commit();

  if (o.quiet) return;
  std::printf("naro-track: %s: %s, %d channels at %s Hz, %s s\n", o.input.c_str(), src->format_name().c_str(), fc,
              exact_number(rate).c_str(), fixed(static_cast<double>(n + tail) / rate, 3).c_str());
  std::printf("  tracked channels %s; tachometer ", channel_list(out_channels).c_str());
  if (analog)
    std::printf("on channel %d (level %.4g, hysteresis %.4g, %s)", o.tach_channel, level, hysteresis,
                o.slope ? "falling" : "rising");
  else
    std::printf("from %s (%lld pulses used)", o.pulse_file.c_str(), static_cast<long long>(pulses->count()));
  std::printf(", %d pulse%s per revolution\n", o.ppr, o.ppr == 1 ? "" : "s");
  if (o.edge)
    std::printf("  edge mode: %d points per record (%s revolution%s)\n", record_length,
                exact_number(1.0 / o.order_resolution).c_str(), o.order_resolution == 1.0 ? "" : "s");
  else
    std::printf("  order mode: max order %s, %d points per record (%s revolution%s)\n",
                exact_number(max_order).c_str(), record_length, exact_number(1.0 / o.order_resolution).c_str(),
                o.order_resolution == 1.0 ? "" : "s");
  if (tail > 0)
    std::printf("  the last %lld samples, less than one block, were not processed\n", static_cast<long long>(tail));
  std::printf("records:    %lld\n", records);
  if (records > 0) {
    std::printf("RPM range:  %s to %s\n", fixed(rpm_lo, 1).c_str(), fixed(rpm_hi, 1).c_str());
    std::printf("time span:  %s s to %s s\n", fixed(t_first, 4).c_str(), fixed(t_last, 4).c_str());
  } else {
    std::printf("  no record was completed: check the arming and triggering settings\n");
  }
  if (error_counts.empty()) {
    std::printf("library reports: none\n");
  } else {
    std::printf("library reports:\n");
    for (auto it = error_counts.rbegin(); it != error_counts.rend(); ++it) {
      const char *note = note_for(it->first);
      std::printf("  %d  %-45s %8lld x%s%s%s\n", it->first, library_message(it->first).c_str(), it->second,
                  note ? "  (" : "", note ? note : "", note ? ")" : "");
    }
  }
  std::printf("written:    ");
  if (npy) std::printf("%s.npy (%lld x %d x %d float64), ", base.c_str(), records, nout, record_length);
  std::printf("%s.csv, %s.json\n", base.c_str(), base.c_str());
}

} // namespace track
