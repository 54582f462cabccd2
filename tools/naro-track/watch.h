// What watches a tracking run besides its files: the --limit alarms and the
// --serve live page. Both the recording's run and a live run set it up once
// the record length is known and close it after the summary.
#ifndef NARO_TRACK_WATCH_H
#define NARO_TRACK_WATCH_H

#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "options.h"
#include "stream.h"

namespace track {

class LimitWatch;
class LiveHub;
class LiveView;
class LiveServer;

class Watch {
public:
  // Checks the limits against the records; starts the server (its URL on
  // stderr). Throws ToolError.
  Watch(const Options &o, const std::vector<int> &out_channels, int32_t record_length, double sample_rate);
  ~Watch();
  void attach(StreamTracker &tracker);
  // One line per limit and channel crossed.
  std::vector<std::string> limits_crossed() const;
  // Tells the page the run's end and lets its viewers take it before the
  // server stops.
  void finish(long long records, int exit_status, const Findings &findings);

private:
  std::unique_ptr<LimitWatch> limits_;
  std::unique_ptr<LiveHub> hub_;
  std::unique_ptr<LiveView> view_;
  std::unique_ptr<LiveServer> server_;
};

} // namespace track

#endif
