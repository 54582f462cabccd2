// The stream of a tracking run: the recording block by block through the
// library session, the records it returns into the outputs, and every code it
// posts on the way.
#ifndef NARO_TRACK_STREAM_H
#define NARO_TRACK_STREAM_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "band.h"
#include "listener.h"
#include "options.h"
#include "outputs.h"
#include "plan.h"
#include "pulses.h"

namespace track {

struct CodeStat {
  long long count = 0;
  double t_first = 0.0, t_last = 0.0;
};

// The records of a run as the summary and the fault checks need them,
// gathered as they come so that memory stays flat in the run's length: the
// counts, ranges and band limits here, and each record's time, RPM and
// highest valid order in a temporary file (in $TMPDIR) for the checks that
// look back over the records and for the .json's per-record list.
class RecordTally {
public:
  // `band_cap`: the highest order a record can hold; one whose highest valid
  // order is below it is band-limited.
  explicit RecordTally(double band_cap = INFINITY) : band_cap_(band_cap) {}
  void add(double time, double rpm, double max_valid, bool finite);
  long long size() const { return count_; }
  bool empty() const { return count_ == 0; }
  double first_time() const { return first_time_; }
  double last_time() const { return last_time_; }
  double rpm_lo() const { return rpm_lo_; }
  double rpm_hi() const { return rpm_hi_; }
  // Records whose highest valid order is below the cap, the lowest such
  // order, and the highest |RPM| of any record.
  long long limited() const { return limited_; }
  double lowest_valid() const { return lowest_valid_; }
  double top_rpm() const { return top_rpm_; }
  // Records holding non-finite values: their count, first and last index.
  long long nonfinite() const { return nonfinite_; }
  long long first_nonfinite() const { return first_nonfinite_; }
  long long last_nonfinite() const { return last_nonfinite_; }
  // Calls f(time, rpm, max_valid) for every record in order, once the
  // run has ended (no record is added after); throws ToolError when the
  // temporary file cannot be read back.
  template <class F> void for_each(F &&f) const {
    if (count_ == 0) return;
    spill_->rewind();
    double buf[kChunk * 3];
    for (long long left = count_; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<long long>(left, kChunk));
      if (spill_->read(buf, 3 * n) != 3 * n) throw ToolError("the records' times came back short from their temporary file");
      for (size_t i = 0; i < n; ++i) f(buf[3 * i], buf[3 * i + 1], buf[3 * i + 2]);
      left -= static_cast<long long>(n);
    }
  }

private:
  static constexpr size_t kChunk = 512;
  double band_cap_;
  long long count_ = 0, limited_ = 0, nonfinite_ = 0, first_nonfinite_ = -1, last_nonfinite_ = -1;
  double first_time_ = 0.0, last_time_ = 0.0;
  double rpm_lo_ = INFINITY, rpm_hi_ = -INFINITY, lowest_valid_ = INFINITY, top_rpm_ = 0.0;
  std::unique_ptr<Spill> spill_; // from the first record on
};

// What the stream produced and met.
struct StreamResult {
  std::map<int32_t, CodeStat> codes; // codes posted during the run, with their first and last block
  RecordTally recs;
  int64_t n = 0;         // samples per channel processed
  int64_t tail = 0;      // samples of the last, incomplete block, not processed
  std::string drain_cut; // set when the drain bound stopped the run
  double stopped_at = -1.0; // seconds processed when a listener ended the run; -1: it was not
  long long gap_records = 0, uncovered_records = 0;
  // Places where the estimated pulses stop for a lost stretch: the library
  // sees missing pulses there (-1007) and makes no record across them.
  long long gap_places = 0;
  bool pulses_seen = false;
  double rpm_now = 0.0;
  Scan scan; // every frame of the recording, the tail and any rest after a drain cut included
};

class StreamTracker {
public:
  // Sizes the output buffers of one process call; throws ToolError when one
  // record does not fit a call.
  StreamTracker(const Options &o, const Plan &plan, Pulses &pulses, int32_t handle, int32_t record_length);
  // Feeds the recording through the session to its end (or the drain bound).
  StreamResult run(Outputs &out);
  // Told of every record, code and block as the run goes (not owned; added
  // before run()).
  void add_listener(RunListener *l) { listeners_.push_back(l); }
  // The run's pulse times as the records read them.
  const FastestSpeed &fastest() const { return fastest_; }

private:
  int32_t process(bool with_block, int32_t *edge_counts, const double *const *es, const double *const *ef);
  void note(int32_t code, double t0, double t1);
  void take_records(int32_t done);
  int64_t read_block();
  void fill_block();
  void scan_rest(int64_t n, bool planar);
  bool feed_block(); // false when the drain bound stopped the run

  const Options &o_;
  const Plan &plan_;
  Pulses &pulses_;
  const int32_t h_;
  const int32_t record_length_;
  const int64_t per_record_;
  const int32_t max_records_;
  FastestSpeed fastest_;
  const double reach_; // record_reach_seconds
  std::vector<double> out_data_, rec_sec_, rec_frac_, rec_rpm_;
  std::vector<double> frames_, blockbuf_, edge_sec_, edge_frac_;
  Outputs *out_ = nullptr;
  std::vector<RunListener *> listeners_;
  StreamResult r_;
};

} // namespace track

#endif
