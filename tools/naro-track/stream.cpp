#include "stream.h"

#include <naro_resample.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "text.h"

namespace track {

namespace {

constexpr uint64_t kExponent = 0x7ff0000000000000u;

// Process calls without a new block that one block may take to fetch queued
// records; a run that still has records queued after them is stopped.
constexpr int kDrainCalls = 4096;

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

int64_t record_values(int nsess, int32_t record_length) {
  const int64_t per_record = static_cast<int64_t>(nsess) * record_length;
  if (per_record > INT32_MAX)
    throw ToolError("a record of " + count_of(nsess, "channel") + " x " + std::to_string(record_length) +
                    " points is larger than one process call can deliver");
  return per_record;
}

} // namespace

void RecordTally::add(double time, double rpm, double max_valid, bool finite) {
  if (!spill_) spill_ = std::make_unique<Spill>("the records' times", 3 * kChunk);
  const double row[3] = {time, rpm, max_valid};
  spill_->write(row, 3);
  if (count_ == 0) first_time_ = time;
  last_time_ = time;
  rpm_lo_ = std::min(rpm_lo_, rpm);
  rpm_hi_ = std::max(rpm_hi_, rpm);
  if (max_valid < band_cap_) {
    ++limited_;
    lowest_valid_ = std::min(lowest_valid_, max_valid);
  }
  top_rpm_ = std::max(top_rpm_, std::fabs(rpm));
  if (!finite) {
    if (nonfinite_++ == 0) first_nonfinite_ = count_;
    last_nonfinite_ = count_;
  }
  ++count_;
}

// Up to 64 records per call, within kCallBufferBytes.
StreamTracker::StreamTracker(const Options &o, const Plan &plan, Pulses &pulses, int32_t handle,
                             int32_t record_length)
    : o_(o), plan_(plan), pulses_(pulses), h_(handle), record_length_(record_length),
      per_record_(record_values(plan.nsess, record_length)),
      max_records_(static_cast<int32_t>(
          std::max<int64_t>(1, std::min<int64_t>(64, kCallBufferBytes / (8 * per_record_))))),
      fastest_(o, pulses.edge_times()), reach_(record_reach_seconds(o, plan.rate)) {
  out_data_.resize(static_cast<size_t>(max_records_ * per_record_));
  rec_sec_.resize(max_records_);
  rec_frac_.resize(max_records_);
  rec_rpm_.resize(max_records_);
  r_.recs = RecordTally(o.edge ? o.ppr / 2.0 : o.max_order);
  if (pulses.trailing) fastest_.trail(pulses.analog_edges);
}

void StreamTracker::take_records(int32_t done) {
  const int64_t values = static_cast<int64_t>(plan_.nout) * record_length_;
  for (int32_t r = 0; r < done; ++r) {
    const double *rec = out_data_.data() + r * per_record_;
    const double t = rec_sec_[r] + rec_frac_[r];
    const double rpm = rec_rpm_[r];
    if (plan_.estimated) {
      const int gap = pulses_.cover.touches(t, rpm, o_.order_resolution);
      if (gap != 0) {
        ++(gap == 1 ? r_.gap_records : r_.uncovered_records);
        continue;
      }
    }
    const double mvo = max_valid_order(o_, plan_.rate, fastest_.rpm(t, rpm));
    bool finite = true;
    for (int64_t k = 0; k < values && finite; ++k) finite = std::isfinite(rec[k]);
    out_->write_record(static_cast<long long>(r_.recs.size()), t, rpm, mvo, rec, values);
    for (RunListener *l : listeners_) l->on_record(static_cast<long long>(r_.recs.size()), t, rpm, mvo, rec, values);
    r_.recs.add(t, rpm, mvo, finite);
  }
}

// A code posted during the call, with the block's span.
void StreamTracker::note(int32_t code, double t0, double t1) {
  if (plan_.estimated && code == NARO_E_MISSING_EDGES && pulses_.cover.at_gap(t0, t1)) {
    ++r_.gap_places;
    return;
  }
  CodeStat &c = r_.codes[code];
  if (c.count++ == 0) c.t_first = t0;
  c.t_last = t1;
  for (RunListener *l : listeners_) l->on_code(code, t0, t1);
}

int32_t StreamTracker::process(bool with_block, int32_t *edge_counts, const double *const *es,
                               const double *const *ef) {
  const double rate = plan_.rate;
  double ds = 0.0, df = 0.0;
  split(static_cast<double>(r_.n) / rate, ds, df);
  int32_t done = 0, state = 0;
  double rpm = 0.0;
  int32_t ret = NAROResample_process(h_, with_block ? 1 : 0, with_block ? blockbuf_.data() : nullptr, ds, df,
                                     edge_counts, es, ef, max_records_,
                                     static_cast<int32_t>(max_records_ * per_record_), nullptr, &done,
                                     rec_sec_.data(), rec_frac_.data(), rec_rpm_.data(), nullptr, nullptr,
                                     out_data_.data(), &rpm, nullptr, nullptr, &state);
  // Every code posted during the call, oldest first.
  const double t0 = static_cast<double>(r_.n) / rate, t1 = static_cast<double>(r_.n + o_.block_size) / rate;
  bool drained_any = false;
  for (;;) {
    int32_t code = 0;
    char msg[8];
    if (NAROResample_get_error(h_, &code, sizeof msg, msg) != 0 || code == 0) break;
    note(code, t0, t1);
    drained_any = true;
  }
  if (ret != 0 && !drained_any) note(ret, t0, t1); // refused before processing
  r_.rpm_now = rpm;
  take_records(done);
  if (state != NARO_STATE_IDLE || rpm > 0.0) r_.pulses_seen = true;
  return done;
}

// The session's channels of the next block, channel after channel in
// blockbuf_ and calibrated; returns the frames read, fewer than a block at
// the end.
int64_t StreamTracker::read_block() {
  const int block = o_.block_size, ns = plan_.nsess;
  const int *chan = plan_.session_channels.data();
  int64_t got = 0;
  while (got < block) {
    const int64_t n = plan_.src->read_planar(chan, ns, blockbuf_.data() + got, block, block - got);
    if (n <= 0) break;
    got += n;
  }
  for (int k = 0; k < ns; ++k) {
    const double factor = plan_.cal.factor[chan[k]];
    double *v = blockbuf_.data() + static_cast<size_t>(k) * block;
    if (factor != 1.0)
      for (int64_t i = 0; i < got; ++i) v[i] /= factor;
  }
  return got;
}

// The non-finite samples of the block read: whether a channel has any, from
// its exponents alone (an all-ones exponent plus one carries into the top
// bit, no other does; adds and ors of whole words, which vectorise); their
// places only where there are any.
void StreamTracker::fill_block() {
  constexpr uint64_t kExponentOne = 0x0010000000000000u;
  const int block = o_.block_size, ns = plan_.nsess;
  const double *v = blockbuf_.data();
  for (int k = 0; k < ns; ++k, v += block) {
    uint64_t carry = 0;
    for (int i = 0; i < block; ++i) {
      uint64_t bits;
      std::memcpy(&bits, v + i, sizeof bits);
      carry |= (bits & kExponent) + kExponentOne;
    }
    if (carry >> 63) r_.scan.channels[plan_.session_channels[k]].take_faults(v, block, 1, r_.n);
  }
}

// The data faults of frames the session does not process: the first n of
// blockbuf_ (the last, incomplete block), or n frames of frames_.
void StreamTracker::scan_rest(int64_t n, bool planar) {
  for (int k = 0; k < plan_.nsess; ++k) {
    const int c = plan_.session_channels[k];
    if (planar) r_.scan.channels[c].take_faults(blockbuf_.data() + static_cast<size_t>(k) * o_.block_size, n, 1, r_.scan.frames);
    else r_.scan.channels[c].take_faults(frames_.data() + c, n, plan_.fc, r_.scan.frames);
  }
  r_.scan.frames += n;
}

bool StreamTracker::feed_block() {
  const int block = o_.block_size;
  fill_block();
  PulseSource *pulses = pulses_.source.get();
  int32_t edge_count = 0;
  const double *es[1] = {nullptr}, *ef[1] = {nullptr};
  if (pulses) {
    // Pulses up to the end of this block go with it.
    pulses->take_until(static_cast<double>(r_.n + block) / plan_.rate, edge_sec_, edge_frac_);
    edge_count = static_cast<int32_t>(edge_sec_.size());
    es[0] = edge_sec_.data();
    ef[0] = edge_frac_.data();
  }
  int32_t done = process(true, pulses ? &edge_count : nullptr, es, ef);
  // A full output buffer leaves the next record queued: fetch it now, a
  // bounded number of calls, stopping at once on an interrupt.
  int calls = 0;
  for (; done == max_records_ && calls < kDrainCalls; ++calls) {
    check_interrupt();
    done = process(false, nullptr, nullptr, nullptr);
  }
  r_.n += block;
  if (done == max_records_) {
    r_.drain_cut = "after the block ending at " + fixed(static_cast<double>(r_.n) / plan_.rate, 3) +
                   " s the library still held queued records after " + std::to_string(kDrainCalls) + " calls (" +
                   std::to_string(r_.recs.size()) + " records so far): the settings make records repeat without " +
                   "end (--time-step, --rpm-step, --trigger-count); the rest of the recording was not processed";
    return false;
  }
  return true;
}

StreamResult StreamTracker::run(Outputs &out) {
  out_ = &out;
  const int block = o_.block_size;
  Source &src = *plan_.src;
  src.rewind();
  const int fc = plan_.fc;
  r_.scan.channels.resize(fc);
  frames_.resize(static_cast<size_t>(block) * fc);
  blockbuf_.resize(static_cast<size_t>(block) * plan_.nsess);
  const double total_seconds = src.frames() >= 0 ? src.frames() / plan_.rate : -1.0;
  Progress progress(o_.progress && !o_.quiet, total_seconds);
  for (;;) {
    const int64_t got = read_block();
    if (got < block) {
      r_.tail = got;
      scan_rest(got, true);
      break;
    }
    r_.scan.frames += got;
    if (!feed_block()) {
      // The rest of the recording is not tracked, but its data faults are named.
      int64_t n;
      while ((n = src.read(frames_.data(), block)) > 0) {
        plan_.cal.apply(frames_.data(), n, fc);
        scan_rest(n, false);
        check_interrupt();
      }
      break;
    }
    // A live run's pulses that no record made from now on can read are let go.
    if (pulses_.trailing) fastest_.let_go_before(static_cast<double>(r_.n) / plan_.rate - reach_);
    progress.update(static_cast<double>(r_.n) / plan_.rate, static_cast<long long>(r_.recs.size()), r_.rpm_now);
    bool stop = false;
    for (RunListener *l : listeners_) {
      l->on_block(static_cast<double>(r_.n) / plan_.rate, static_cast<long long>(r_.recs.size()), r_.rpm_now);
      stop = stop || l->wants_stop();
    }
    if (stop) {
      r_.stopped_at = static_cast<double>(r_.n) / plan_.rate;
      break;
    }
    check_interrupt();
  }
  progress.finish();
  out_ = nullptr;
  return std::move(r_);
}

} // namespace track
