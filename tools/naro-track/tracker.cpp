// A tracking run in its steps: the plan, the pulses, the session, the
// stream, the faults, the outputs.
#include "tracker.h"

#include <cmath>
#include <memory>
#include <cstdio>
#include <stdexcept>

#include "faults.h"
#include "library_session.h"
#include "outputs.h"
#include "plan.h"
#include "pulses.h"
#include "report.h"
#include "slow_shaft.h"
#include "stream.h"
#include "watch.h"
#ifdef NARO_TRACK_WAVEFORM
#include "waveform.h"
#endif

namespace track {

namespace {

// Every output under its final name, the speed curve first.
std::vector<std::string> commit_outputs(const RunReport &report, Outputs &outputs) {
  outputs.write_metadata(
      [&report](OutputFile &f) { write_metadata(report, false, [&f](const char *p, size_t n) { f.write(p, n); }); });
#ifdef NARO_TRACK_SPEED
  if (report.run.plan.estimated) {
    try {
      write_speed_curve(report.speed_curve_file, report.run.pulses.speed);
    } catch (const std::runtime_error &e) {
      throw ToolError(e.what());
    }
  }
#endif
  outputs.commit();
  std::vector<std::string> written;
  if (outputs.npy()) written.push_back(outputs.base() + ".npy");
  written.push_back(outputs.base() + ".csv");
  written.push_back(outputs.base() + ".json");
  if (report.run.plan.estimated) written.push_back(report.speed_curve_file);
#ifdef NARO_TRACK_WAVEFORM
  if (report.waveform) written.insert(written.end(), report.waveform->files.begin(), report.waveform->files.end());
#endif
  return written;
}

} // namespace

int run_tracking(const Options &o) {
  const Plan plan = make_plan(o);
  // The first pass: the pulse channel, its range and edges, or the speed
  // estimated from the vibration. The data faults come from the tracking pass.
  PulseChannel pulse_channel;
  if (plan.analog) pulse_channel = read_pulse_channel(o, plan);
  const int64_t frames = plan.analog ? pulse_channel.frames : plan.src->frames();
  const Crossing crossing = find_crossing(o, plan, pulse_channel);
  Pulses pulses = gather_pulses(o, plan, pulse_channel, frames, crossing);
  pulse_channel.samples.reset();
  tell_slowest_shaft(o, plan.rate, pulses.check.pulses >= 3 ? pulses.check.rpm_lo : NAN);
#ifdef NARO_TRACK_WAVEFORM
  check_waveform(o, plan, pulses);
#else
  if (!o.waveform_orders.empty()) throw ToolError("--waveform needs libnaroorder, which this naro-track was built without");
#endif

  // The session, and the size of the run checked before the library
  // allocates for it.
  LibrarySession session(o, plan);
  check_size(o, estimate_size(o, plan, frames, pulses.edge_times().size(), pulses.speed_channels.size()));
  const int32_t record_length = session.set_up(o, crossing);

  StreamTracker tracker(o, plan, pulses, session.handle(), record_length);
  Watch watch(o, plan.out_channels, record_length, plan.rate);
  watch.attach(tracker);
  Outputs outputs(o, plan.out_channels, record_length);
  const StreamResult stream = tracker.run(outputs);

  const RunView run{o, plan, stream.scan, pulses, stream};
  check_pulses_found(run, crossing);
  const Findings findings = find_faults(run);
  const WaveformRun *waveform_run = nullptr;
#ifdef NARO_TRACK_WAVEFORM
  std::unique_ptr<WaveformRun> waveform;
  if (!o.waveform_orders.empty()) {
    waveform = run_waveform(o, plan, pulses, outputs.base());
    waveform->commit();
    waveform_run = waveform.get();
  }
#endif
  RunReport report{run, crossing, findings, record_length, outputs.base() + "-speed.csv", waveform_run, {}};
  report.limits_crossed = watch.limits_crossed();
  const std::vector<std::string> written = commit_outputs(report, outputs);
  print_summary(report, written, outputs.npy());
  watch.finish(static_cast<long long>(stream.recs.size()), exit_status(report), findings);
  return exit_status(report);
}

} // namespace track
