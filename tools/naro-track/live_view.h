// The live view of a tracking run: what the page shows, made on the run's
// thread and handed to the viewers through a bounded hub, so that the
// tracking never waits for a viewer.
//
// The run thread formats each message once (a Server-Sent Event) and appends
// it to the hub's ring; each viewer reads the ring at its own pace from its
// own thread. A viewer that falls behind the ring's oldest message skips to
// it (the rows in between are lost to it, told as a count); one whose socket
// does not drain is dropped by the server's write timeout. The hub's memory
// is bounded by its message and byte caps, a viewer's by one batch.
#ifndef NARO_TRACK_LIVE_VIEW_H
#define NARO_TRACK_LIVE_VIEW_H

#include <chrono>
#include <complex>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "band.h"
#include "limits.h"
#include "live_hub.h"
#include "listener.h"
#include "options.h"
#include "order_spectrum.h"

namespace track {

// A listener that turns records, codes and blocks into the page's messages:
// each written channel's order spectrum (as `plot` computes it) and its
// tracked orders' amplitude and phase, a row per channel and record; the
// RPM, faults and alarms.
//
// The phases are referred to the once-per-revolution pulse (see
// revolutions_since_pulse) when the view is handed the run's pulses, so that
// they hold still whatever point of the revolution a record starts at. A
// record's rows wait for the pulse after its start when it has not come yet
// (at most kMaxWaiting records; then, and at the end, they go with no phase).
class LiveView : public RunListener {
public:
  LiveView(const Options &o, const std::vector<int> &out_channels, int32_t record_length, double sample_rate,
           LiveHub &hub);
  // The run's pulse times, kept as the records need them (not owned).
  void refer_phases(const FastestSpeed &pulses);
  void on_record(long long index, double t, double rpm, double max_valid, const double *rec, int64_t values) override;
  void on_code(int32_t code, double t0, double t1) override;
  void on_block(double t, long long records, double rpm) override;
  void on_alarm(const Alarm &a);
  // The end: the records written, the exit status, the summary lines.
  void finish(long long records, int status, const std::vector<std::string> &lines);

  static constexpr size_t kMaxWaiting = 1024;

private:
  // A record's numbers for the page, each channel's after the other's.
  struct Row {
    long long index;
    double t, rpm, max_valid, made_ms;
    std::vector<double> amp;                   // channels x orders
    std::vector<std::complex<double>> values;  // channels x tracked orders
  };
  void publish_ready(bool all);
  void publish(const Row &r, double revolutions);

  const Options &o_;
  int32_t points_;
  size_t channels_;
  std::vector<int> out_channels_;
  LiveHub &hub_;
  std::vector<double> track_orders_;
  OrderSpectrum spectrum_;
  const FastestSpeed *pulses_ = nullptr;
  std::deque<Row> waiting_;
  std::string text_;
  std::vector<std::string> rows_; // a record's, one per channel
  std::chrono::steady_clock::time_point last_status_{};
};

// Milliseconds since the epoch, for the page's latency figures.
double wall_ms();

} // namespace track

#endif
