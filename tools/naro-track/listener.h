// What a tracking run tells while it runs: each record as it is written, each
// code as it is posted, and where the stream stands after every block. The
// files of the run are one listener; a live view may be another.
#ifndef NARO_TRACK_LISTENER_H
#define NARO_TRACK_LISTENER_H

#include <cstdint>

namespace track {

class RunListener {
public:
  virtual ~RunListener() = default;
  // A record written: its number, trigger time (s from the first sample),
  // RPM, highest valid order and `values` points (channels x points).
  virtual void on_record(long long index, double t, double rpm, double max_valid, const double *rec,
                         int64_t values) {
    (void)index, (void)t, (void)rpm, (void)max_valid, (void)rec, (void)values;
  }
  // A code the library posted while processing the block [t0, t1).
  virtual void on_code(int32_t code, double t0, double t1) { (void)code, (void)t0, (void)t1; }
  // After each block: seconds processed, records so far, the RPM now.
  virtual void on_block(double t, long long records, double rpm) { (void)t, (void)records, (void)rpm; }
  // Asked after each block: true ends the run there, as if the recording
  // ended (a limit crossed with --stop-on-limit).
  virtual bool wants_stop() const { return false; }
};

} // namespace track

#endif
