/*
 * Watch runs the --limit alarms and, in builds with the server, the --serve live page beside a
 * tracking run. The constructor builds a LimitWatch only when limits are given, and a hub, view
 * and server only for --serve. attach then makes them listeners of a StreamTracker, and limit
 * alarms are also passed on to the view. finish gives the view the run's end, with the crossed
 * limits and the fault messages, before the server stops. The order of calls is construct, attach,
 * finish.
 */
#include "watch.h"

#include "limits.h"
#ifdef NARO_TRACK_SERVE
#include "live_server.h"
#include "live_view.h"
#endif

namespace track {

#ifndef NARO_TRACK_SERVE
// Declared for the unique_ptr members; never made without the server.
class LiveHub {};
class LiveView {};
class LiveServer {};
#endif

Watch::Watch(const Options &o, const std::vector<int> &out_channels, int32_t record_length, double sample_rate) {
  if (!o.limits.empty()) limits_ = std::make_unique<LimitWatch>(o, out_channels, record_length);
  // Without --serve the hub, view and server stay null, which attach and finish check for.
  if (!o.serve) return;
#ifdef NARO_TRACK_SERVE
  // The hub keeps the newest 2^17 messages within 64 MiB for viewers that
  // join late.
  hub_ = std::make_unique<LiveHub>(1 << 17, 64u << 20);
  view_ = std::make_unique<LiveView>(o, out_channels, record_length, sample_rate, *hub_);
  if (limits_) {
    LiveView *view = view_.get();
    limits_->on_alarm([view](const Alarm &a) { view->on_alarm(a); });
  }
  server_ = std::make_unique<LiveServer>(o.serve_host, o.serve_port, *hub_, out_channels);
#else
  (void)sample_rate;
  // The LimitWatch already built is released as the throw unwinds the constructor.
  throw ToolError("--serve needs libcpp-httplib, which this naro-track was built without");
#endif
}

// Defined here, where the three server classes are complete types, so that unique_ptr can delete
// them.
Watch::~Watch() = default;

void Watch::attach(StreamTracker &tracker) {
  if (limits_) tracker.add_listener(limits_.get());
#ifdef NARO_TRACK_SERVE
  if (view_) {
    // The view takes the tracker's fastest phases before it starts receiving records.
    view_->refer_phases(tracker.fastest());
    tracker.add_listener(view_.get());
  }
#endif
}

std::vector<std::string> Watch::limits_crossed() const { return limits_ ? limits_->summary() : std::vector<std::string>{}; }

void Watch::finish(long long records, int exit_status, const Findings &findings) {
#ifdef NARO_TRACK_SERVE
  if (!view_) return;
  // The page's end lines are the crossed limits first, then one line per fault.
  std::vector<std::string> lines = limits_crossed();
  for (const Fault &x : findings.faults) lines.push_back(x.message);
  view_->finish(records, exit_status, lines);
  server_.reset(); // the viewers take the end first
#else
  (void)records, (void)exit_status, (void)findings;
#endif
}

} // namespace track
