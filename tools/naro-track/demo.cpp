// The built-in demo: a synthetic machine run-up, written as a recording and
// order-tracked like any other.
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "io.h"
#include "run_up.h"
#include "live.h"
#include "tracker.h"

namespace track {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A tachometer pulse of 0.8 high for a quarter of a turn, its edges rising
// and falling over about 8 samples (a real sensor's edges are not steps; a
// step would put up to half a sample of jitter on every crossing time).
// `phase` is the fraction of the turn, `turns_per_sample` the speed.
double tach_pulse(double phase, double turns_per_sample) {
  const double edge = 8.0 * turns_per_sample; // edge length in turns
  auto ramp = [&](double x) {                 // 0 before, 1 after, smooth
    if (x <= 0.0) return 0.0;
    if (x >= edge) return 1.0;
    return 0.5 - 0.5 * std::cos(kPi * x / edge);
  };
  double up = ramp(phase);          // rises at the start of the turn
  double down = ramp(phase - 0.25); // falls a quarter turn later
  return 0.8 * (up - down);
}

} // namespace

double RunUp::revolutions(double t) const {
  // Revolutions of a run-up of length T after s seconds, and of a coast-down.
  const double T = seconds;
  auto up = [&](double s) { return (rpm0 * s + (rpm1 - rpm0) * s * s / (2.0 * T)) / 60.0; };
  if (t <= T) return up(t);
  auto down = [&](double s) { return (rpm1 * s - (rpm1 - rpm0) * s * s / (2.0 * T)) / 60.0; };
  const double cycle = 2.0 * up(T); // revolutions of one run-up and coast-down
  const double k = std::floor(t / (2.0 * T));
  const double s = t - 2.0 * T * k;
  return k * cycle + (s <= T ? up(s) : up(T) + down(s - T));
}

double RunUp::shaft_hz(double t) const {
  if (t <= seconds) return (rpm0 + (rpm1 - rpm0) * t / seconds) / 60.0;
  double s = std::fmod(t, 2.0 * seconds);
  if (s > seconds) s = 2.0 * seconds - s;
  return (rpm0 + (rpm1 - rpm0) * s / seconds) / 60.0;
}

void RunUpSynth::next(double *frames, int64_t n) {
  const double orders[3] = {1.0, 2.0, 3.5};
  const double gain[2][3] = {{0.10, 0.05, 0.03}, {0.03, 0.08, 0.05}};
  const double ringing[2] = {0.010, 0.006};
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(done_ + i) / run_.rate;
    const double rev = run_.revolutions(t);
    const double f = run_.shaft_hz(t);
    for (int s = 0; s < 2; ++s) {
      double v = ringing[s] * std::sin(2.0 * kPi * run_.resonance * t) + 0.005 * noise_(rng_);
      for (int k = 0; k < 3; ++k) {
        std::complex<double> hk = run_.response(orders[k] * f);
        v += gain[s][k] * std::abs(hk) * std::sin(2.0 * kPi * orders[k] * rev + std::arg(hk));
      }
      frames[i * 3 + s] = v;
    }
    frames[i * 3 + 2] = tach_pulse(rev - std::floor(rev), f / run_.rate) + 0.0005 * noise_(rng_);
  }
  done_ += n;
}

namespace {

void make_folder(const std::string &dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
      throw ToolError("cannot create folder '" + path + "': " + std::strerror(errno));
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw ToolError("'" + dir + "' is not a folder");
}

void write_run_up(const RunUp &run, const std::string &path) {
  const std::string tmp = path + ".part-" + std::to_string(getpid());
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = static_cast<int>(run.rate);
  info.channels = 3;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE *sf = sf_open(tmp.c_str(), SFM_WRITE, &info);
  if (!sf) throw ToolError("cannot write '" + path + "': " + sf_strerror(nullptr));

  RunUpSynth synth(run);
  const int64_t total = static_cast<int64_t>(run.seconds * run.rate);
  std::vector<double> frames;
  bool ok = true;
  for (int64_t start = 0; start < total && ok; start += 4096) {
    const int64_t n = std::min<int64_t>(4096, total - start);
    frames.resize(static_cast<size_t>(n) * RunUp::kChannels);
    synth.next(frames.data(), n);
    ok = sf_writef_double(sf, frames.data(), n) == n;
  }
  ok = sf_close(sf) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    throw ToolError("writing '" + path + "' failed");
  }
}

} // namespace

// The demo's tracking settings for its recording, the records in DIR/orders.
static Options demo_tracking(const Options &given, const std::string &dir) {
  Options o;
  o.tach_channel = 2;
  o.track = {0, 1};
  o.max_order = 10.0;
  o.order_resolution = 0.25;
  o.arm = ArmSource::rpm;
  o.rpm_start = 700.0;
  o.rpm_step = 50.0;
  o.rpm_stop = 5950.0;
  o.rpm_start_given = o.rpm_step_given = o.rpm_stop_given = true;
  o.trigger = TriggerSource::arm_point;
  o.trigger_count = 1;
  o.output = dir + "/orders";
  o.format = given.format;
  o.quiet = given.quiet;
  o.progress = given.progress;
  o.limits = given.limits;
  o.stop_on_limit = given.stop_on_limit;
  o.serve = given.serve;
  o.serve_host = given.serve_host;
  o.serve_port = given.serve_port;
  o.track_orders = given.track_orders;
  return o;
}

Options live_demo_options(const Options &given) {
  const std::string dir = given.output.empty() ? "naro-demo-output" : given.output;
  make_folder(dir);
  Options o = demo_tracking(given, dir);
  o.input = "live-demo";
  o.live_demo = true;
  o.speed = given.speed;
  o.duration = given.duration;
  // Past one run-up the shaft coasts down and runs up in turn: the RPM
  // steps arm both ways.
  if (given.duration > RunUp().seconds) o.direction = NARO_ARM_BOTH;
  return o;
}

int run_demo(const Options &given) {
  const std::string dir = given.output.empty() ? "naro-demo-output" : given.output;
  make_folder(dir);
  RunUp run;
  const std::string recording = dir + "/run-up.wav";
  if (!given.quiet)
    std::printf("naro-track demo: a %g s run-up from %g to %g RPM at %g Hz, orders 1, 2 and 3.5 through a %g Hz "
                "resonance, noise, one tachometer pulse per revolution on channel 2\n",
                run.seconds, run.rpm0, run.rpm1, run.rate, run.resonance);
  std::fflush(stdout);
  write_run_up(run, recording);

  // The demo's tracking is an ordinary command line on that recording.
  Options o = demo_tracking(given, dir);
  o.input = recording;
  if (!given.quiet) std::printf("tracking it as:\n  %s\n\n", tracking_command_line(o).c_str());
  std::fflush(stdout);
  return run_tracking(o);
}

} // namespace track
