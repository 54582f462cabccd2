// The stream of a tracking run: the recording block by block through the
// library session, the records it returns into the outputs, and every code it
// posts on the way.
#ifndef NARO_TRACK_STREAM_H
#define NARO_TRACK_STREAM_H

#include <cstdint>
#include <deque>
#include <map>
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

// A record as the summary needs it.
struct RecordInfo {
  double time, rpm, max_valid;
  bool finite;
};

// The records of a run, kept in chunks: no copy and no spare room as it
// grows, so that memory follows the records and not twice their count.
using RecordList = std::deque<RecordInfo>;

// What the stream produced and met.
struct StreamResult {
  std::map<int32_t, CodeStat> codes; // codes posted during the run, with their first and last block
  RecordList recs;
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

private:
  int32_t process(bool with_block, int32_t *edge_counts, const double *const *es, const double *const *ef);
  void note(int32_t code, double t0, double t1);
  void take_records(int32_t done);
  void fill_block();
  void scan_rest(int64_t n);
  bool feed_block(); // false when the drain bound stopped the run

  const Options &o_;
  const Plan &plan_;
  Pulses &pulses_;
  const int32_t h_;
  const int32_t record_length_;
  const int64_t per_record_;
  const int32_t max_records_;
  const FastestSpeed fastest_;
  std::vector<double> out_data_, rec_sec_, rec_frac_, rec_rpm_;
  std::vector<double> frames_, blockbuf_, edge_sec_, edge_frac_;
  Outputs *out_ = nullptr;
  std::vector<RunListener *> listeners_;
  StreamResult r_;
};

} // namespace track

#endif
