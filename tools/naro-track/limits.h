// --limit: watches chosen orders record by record and raises an alarm when
// one goes over its limit (a line on stderr, the live page told, exit status
// 3 at the end); with --stop-on-limit the run then ends.
#ifndef NARO_TRACK_LIMITS_H
#define NARO_TRACK_LIMITS_H

#include <functional>
#include <string>
#include <vector>

#include "listener.h"
#include "options.h"
#include "order_spectrum.h"

namespace track {

struct Alarm {
  const Limit *limit;
  int channel;     // the recording's channel number
  long long record;
  double t, rpm, amplitude;
  std::string unit; // the channel's unit ("" when it has none)
  std::string line; // as printed on stderr, without "naro-track: "
};

// The unit a written channel is read in ("" when no --sensitivity names one).
std::string channel_unit(const Options &o, int channel);

class LimitWatch : public RunListener {
public:
  // Refuses (ToolError, status 2) a limit outside the records' orders, one
  // in edge mode, and a unit no written channel is read in.
  LimitWatch(const Options &o, const std::vector<int> &out_channels, int32_t record_length);
  // Told of each alarm as it is raised (on the run's thread).
  void on_alarm(std::function<void(const Alarm &)> f) { tell_ = std::move(f); }
  void on_record(long long index, double t, double rpm, double max_valid, const double *rec, int64_t values) override;
  bool wants_stop() const override { return stop_ && crossings_ > 0; }
  long long crossings() const { return crossings_; }
  // "order 2 went over 0.05 g on channel 0 3 times, first at 2150 RPM"; one per limit and channel crossed.
  std::vector<std::string> summary() const;

private:
  struct Watch {
    size_t limit;
    int slot;        // the channel's place in a record
    int channel;
    std::string unit;
    bool over = false;
    long long count = 0;
    double first_rpm = 0.0, first_t = 0.0, peak = 0.0;
  };
  const Options &o_;
  int32_t points_;
  OrderSpectrum spectrum_;
  std::vector<Watch> watches_;
  bool stop_;
  long long crossings_ = 0;
  std::function<void(const Alarm &)> tell_;
};

} // namespace track

#endif
