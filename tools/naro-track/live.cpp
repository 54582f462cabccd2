// A live run in its steps, as tracker.cpp's with what a stream allows: the
// pulse crossing given or learned from the first second, the pulses found
// block by block, the records on disk as they come, the findings at the end.
#include "live.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "edge_finder.h"
#include "faults.h"
#include "library_session.h"
#include "live_sources.h"
#include "outputs.h"
#include "plan.h"
#include "pulses.h"
#include "report.h"
#include "stream.h"
#include "text.h"
#include "watch.h"

namespace track {

namespace {

// The live source as the run reads it: the first second kept back while the
// crossing is learned from it, and the pulse channel's edges found in every
// frame before the library sees it, so that each record's band is known as
// the library writes it.
class LiveInput : public Source {
public:
  explicit LiveInput(std::unique_ptr<LiveSource> src) : src_(std::move(src)) {
    channels_ = src_->channels();
    rate_ = src_->rate();
    format_ = src_->format_name();
  }
  LiveSource &stream() { return *src_; }
  // The run starts where the stream stands: a stream is read once.
  void rewind() override {}

  // Reads up to `frames` frames ahead; returns the range of channel c
  // (divided by `factor`) over them.
  ChannelScan read_ahead(int64_t frames, int c, double factor) {
    ahead_.resize(static_cast<size_t>(frames) * channels_);
    int64_t got = 0, n;
    while (got < frames && (n = src_->read(ahead_.data() + got * channels_, frames - got)) > 0) got += n;
    ahead_.resize(static_cast<size_t>(got) * channels_);
    std::vector<double> column(static_cast<size_t>(got));
    for (int64_t i = 0; i < got; ++i) {
      column[i] = ahead_[static_cast<size_t>(i) * channels_ + c];
      if (factor != 1.0) column[i] /= factor;
    }
    Scan one;
    one.take(column.data(), got, 1);
    return one.channels.empty() ? ChannelScan{} : one.channels[0];
  }

  // The edges of channel c go into `edges` from here on, and into the pulse
  // check one by one: `edges` need not keep them.
  void find_edges(int c, double factor, const EdgeFinder &finder, std::vector<double> &edges, int ppr) {
    channel_ = c;
    factor_ = factor;
    finder_ = std::make_unique<EdgeFinder>(finder);
    edges_ = &edges;
    checker_ = std::make_unique<PulseChecker>(ppr);
  }
  // What the edges found so far say about the shaft.
  PulseCheck pulse_check(double rate) const { return checker_ ? checker_->result(rate) : PulseCheck{}; }

  int64_t read(double *out, int64_t count) override {
    int64_t n;
    if (ahead_pos_ < ahead_.size()) {
      n = std::min<int64_t>(count, static_cast<int64_t>((ahead_.size() - ahead_pos_) / channels_));
      std::copy_n(ahead_.data() + ahead_pos_, static_cast<size_t>(n) * channels_, out);
      ahead_pos_ += static_cast<size_t>(n) * channels_;
      if (ahead_pos_ == ahead_.size()) {
        ahead_.clear();
        ahead_.shrink_to_fit();
        ahead_pos_ = 0;
      }
    } else {
      n = src_->read(out, count);
    }
    if (finder_ && n > 0) {
      const size_t before = edges_->size();
      finder_->take(out + channel_, n, channels_, factor_, *edges_);
      for (size_t i = before; i < edges_->size(); ++i) checker_->add((*edges_)[i]);
    }
    return n;
  }

private:
  std::unique_ptr<LiveSource> src_;
  std::vector<double> ahead_;
  size_t ahead_pos_ = 0;
  int channel_ = 0;
  double factor_ = 1.0;
  std::unique_ptr<EdgeFinder> finder_;
  std::vector<double> *edges_ = nullptr;
  std::unique_ptr<PulseChecker> checker_;
};

// Writes each batch of records once it is a second old.
class Flusher : public RunListener {
public:
  explicit Flusher(Outputs &out) : out_(out) {}
  void on_block(double, long long, double) override { out_.flush_if_due(); }

private:
  Outputs &out_;
};

// The .json of a live run while it runs: the settings, "live" and
// "complete": false. What only its end knows is left out: the records (the
// .npy header counts those flushed), the findings and the exit status. The
// ended run's .json is the batch one with "live" and "complete": true last.
std::string live_start_metadata(const std::string &text) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  for (const char *key : {"records", "max_valid_order", "records_band_limited", "faults", "warnings", "exit_status"})
    j.erase(key);
  j["live"] = true;
  j["complete"] = false;
  return j.dump(2) + "\n";
}

} // namespace

int run_live(const Options &given, const std::vector<RunListener *> &viewers) {
  const Options o = given.live_demo ? live_demo_options(given) : given;
  install_live_stop();
  auto input = std::make_unique<LiveInput>(o.live_demo           ? open_demo_stream(o)
                                           : !o.follow.empty()   ? open_followed(o)
                                                                 : open_raw_stream(o, 0));
  LiveInput &in = *input;
  const Plan plan = make_plan(o, std::move(input));

  // The crossing: as given, or learned from the first second.
  PulseChannel first_second;
  Crossing crossing{o.level, o.hysteresis};
  if (plan.analog) {
    const double factor = plan.cal.factor[o.tach_channel];
    if (!(o.level_given && o.hysteresis_given)) {
      first_second.scan = in.read_ahead(static_cast<int64_t>(plan.rate), o.tach_channel, factor);
      try {
        crossing = find_crossing(o, plan, first_second);
      } catch (const ToolError &e) {
        throw ToolError(std::string(e.what()) + " in the first second of the stream, where a live run learns its "
                        "crossing; give --level and --hysteresis", e.exit_status);
      }
    }
  }
  Pulses pulses = plan.analog ? Pulses{} : gather_pulses(o, plan, first_second, 0, crossing);
  if (plan.analog)
    in.find_edges(o.tach_channel, plan.cal.factor[o.tach_channel],
                  EdgeFinder(plan.rate, crossing.level, crossing.hysteresis, o.slope == NARO_SLOPE_FALLING),
                  pulses.analog_edges, o.ppr);
  // The records' band reads the edges over each record's window; the
  // earlier ones are let go as the records come.
  pulses.trailing = plan.analog;

  LibrarySession session(o, plan);
  const int32_t record_length = session.set_up(o, crossing);
  StreamTracker tracker(o, plan, pulses, session.handle(), record_length);
  Watch watch(o, plan.out_channels, record_length, plan.rate);
  watch.attach(tracker);
  Outputs outputs(o, plan.out_channels, record_length);
  if (!o.quiet) {
    std::printf("naro-track: tracking %s live (%s, %d channels at %s Hz); records in %s.*, flushed every second\n",
                o.live_demo ? "the demo run-up" : o.input == "-" ? "standard input" : ("'" + o.input + "'").c_str(),
                plan.src->format_name().c_str(), plan.fc, exact_number(plan.rate).c_str(), outputs.base().c_str());
    if (plan.analog && !(o.level_given && o.hysteresis_given))
      std::printf("  pulse crossing learned from the first second: level %s, hysteresis %s\n",
                  exact_number(crossing.level).c_str(), exact_number(crossing.hysteresis).c_str());
    std::fflush(stdout);
  }
  {
    const StreamResult none;
    const RunView run{o, plan, none.scan, pulses, none};
    const Findings findings;
    const RunReport report{run, crossing, findings, record_length, outputs.base() + "-speed.csv", nullptr, {}};
    outputs.write_metadata_now(live_start_metadata(metadata_text(report)));
  }
  // Records wait at most a second for the disk, also while the stream
  // waits for samples.
  in.stream().while_waiting([&outputs] { outputs.flush_if_due(); });
  Flusher flusher(outputs);
  tracker.add_listener(&flusher);
  for (RunListener *v : viewers) tracker.add_listener(v);
  const StreamResult stream = tracker.run(outputs);
  outputs.flush_if_due();

  if (plan.analog) pulses.check = in.pulse_check(plan.rate);
  const RunView run{o, plan, stream.scan, pulses, stream};
  if (!o.quiet) {
    std::printf("live run ended: %s\n", stream.stopped_at >= 0.0 ? "a --limit was crossed (--stop-on-limit)"
                                                             : in.stream().end_reason().c_str());
    std::fflush(stdout);
  }
  check_pulses_found(run, crossing);
  const Findings findings = find_faults(run);
  RunReport report{run, crossing, findings, record_length, outputs.base() + "-speed.csv", nullptr, {}};
  report.limits_crossed = watch.limits_crossed();
  outputs.write_metadata(
      [&report](OutputFile &f) { write_metadata(report, true, [&f](const char *p, size_t n) { f.write(p, n); }); });
  outputs.commit();
  std::vector<std::string> written;
  if (outputs.npy()) written.push_back(outputs.base() + ".npy");
  written.push_back(outputs.base() + ".csv");
  written.push_back(outputs.base() + ".json");
  print_summary(report, written, outputs.npy());
  watch.finish(static_cast<long long>(stream.recs.size()), exit_status(report), findings);
  return exit_status(report);
}

} // namespace track
