// naro-track --waveform: the tracked channels read again, whole, and handed
// to libnaroorder with the pulses of the run (angle by the library's
// monotone cubic through them); the outputs written beside the records.
#include "waveform.h"

#include <naro_order.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "text.h"

#ifndef NARO_TRACK_PYTHON_DIR
// Empty when the build names no directory, so the search path rests on the locations found beside
// the executable at run time.
#define NARO_TRACK_PYTHON_DIR ""
#endif

namespace track {

namespace {

// Falls back to the bare number when the library cannot describe the code.
std::string order_message(int32_t code) {
  char msg[256];
  if (NAROOrder_status_message(code, sizeof msg, msg) != NARO_ORDER_OK) return "code " + std::to_string(code);
  return msg;
}

// Only shaft 0 is set up. The order copy stops at NARO_ORDER_MAX_ORDERS, but num_orders takes the
// full count, which check_waveform refuses beforehand when it is too large. A percentage becomes a
// fraction, so 5 % is 0.05.
NAROOrder_settings settings_of(const Options &o, double rate) {
  NAROOrder_settings s;
  NAROOrder_default_settings(&s);
  s.sample_rate = rate;
  s.pulses_per_rev[0] = o.ppr;
  s.num_orders[0] = static_cast<int32_t>(o.waveform_orders.size());
  for (size_t k = 0; k < o.waveform_orders.size() && k < NARO_ORDER_MAX_ORDERS; ++k)
    s.orders[k] = o.waveform_orders[k];
  s.filter_order = o.waveform_filter_order;
  s.bandwidth_mode = o.waveform_fraction ? NARO_ORDER_BANDWIDTH_FRACTION : NARO_ORDER_BANDWIDTH_HZ;
  s.bandwidth = o.waveform_fraction ? o.waveform_bandwidth / 100.0 : o.waveform_bandwidth;
  s.joint = o.waveform_joint ? 1 : 0;
  return s;
}

std::string bandwidth_text(const Options &o) {
  return o.waveform_fraction ? exact_number(o.waveform_bandwidth) + " % of each order's frequency"
                             : exact_number(o.waveform_bandwidth) + " Hz";
}

// For orders {1, 2.5} this gives "1, 2.5".
std::string order_list(const std::vector<double> &orders) {
  std::string s;
  for (size_t i = 0; i < orders.size(); ++i) s += (i ? ", " : "") + exact_number(orders[i]);
  return s;
}

}  // namespace

// Does nothing without --waveform orders. The checks run from the cheap option ranges to the
// library's own check of the settings, ending with the pulse count.
void check_waveform(const Options &o, const Plan &plan, const Pulses &pulses) {
  if (o.waveform_orders.empty()) return;
  const std::string what = "--waveform " + order_list(o.waveform_orders) + ": ";
  if (o.waveform_filter_order < 1 || o.waveform_filter_order > 3)
    throw ToolError("--waveform-filter-order is the order of the envelope's difference, 1, 2 or 3, not " +
                    std::to_string(o.waveform_filter_order));
  if (o.waveform_orders.size() > NARO_ORDER_MAX_ORDERS)
    throw ToolError(what + "at most " + std::to_string(NARO_ORDER_MAX_ORDERS) + " orders");
  if (o.waveform_fraction && !(o.waveform_bandwidth < 100.0))
    throw ToolError("--waveform-bandwidth " + exact_number(o.waveform_bandwidth) + "% is the whole order frequency or more");
  // For example, rpm_hi 6000 gives 100 Hz, and order 30 then reaches 3000 Hz, which must stay
  // below half the sample rate. A non-finite top speed skips that check.
  const double top_hz = pulses.check.rpm_hi / 60.0;
  std::vector<double> orders = o.waveform_orders;
  // Sorting a copy puts duplicates next to each other and the highest order last.
  std::sort(orders.begin(), orders.end());
  for (size_t i = 1; i < orders.size(); ++i)
    if (orders[i] == orders[i - 1]) throw ToolError(what + "order " + exact_number(orders[i]) + " is named twice");
  // Orders above the band at the highest speed the pulses show.
  if (std::isfinite(top_hz) && !(orders.back() * top_hz < plan.rate / 2.0))
    throw ToolError(what + "order " + exact_number(orders.back()) + " reaches " +
                    fixed(orders.back() * top_hz, 1) + " Hz at " + fixed(pulses.check.rpm_hi, 0) +
                    " RPM, at or above half the sample rate (" + exact_number(plan.rate / 2.0) + " Hz)");
  // A bandwidth that covers the neighbouring order even at the top speed.
  for (size_t i = 1; i < orders.size(); ++i) {
    // In percent mode the bandwidth and the spacing are both in order units, so for orders 2 and 3
    // at 10 % the width is 0.3 against a spacing of 1. In Hz mode the spacing is scaled by the top
    // speed: orders 2 and 3 at 100 Hz leave 100 Hz, so a 120 Hz bandwidth is refused.
    const double spacing = orders[i] - orders[i - 1];
    const double bw = o.waveform_fraction ? o.waveform_bandwidth / 100.0 * orders[i] : o.waveform_bandwidth;
    const double room = o.waveform_fraction ? spacing : spacing * top_hz;
    if (!(bw < room))
      throw ToolError("--waveform-bandwidth " + bandwidth_text(o) + " is at or above the spacing of orders " +
                      exact_number(orders[i - 1]) + " and " + exact_number(orders[i]) +
                      (o.waveform_fraction ? "" : " (" + fixed(room, 2) + " Hz at the top speed, " +
                                                      fixed(pulses.check.rpm_hi, 0) + " RPM)") +
                      ": the filter could not tell them apart");
  }
  const NAROOrder_settings s = settings_of(o, plan.rate);
  // Every output pointer is null, so this call only validates the settings.
  const int32_t rc = NAROOrder_filter_info(&s, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc != NARO_ORDER_OK) throw ToolError(what + order_message(rc));
  if (pulses.edge_times().size() < 3)
    throw ToolError(what + "the angle needs at least three pulses, the run has " +
                    std::to_string(pulses.edge_times().size()));
}

namespace {

// The tracked channels, whole, calibrated, channel after channel; refused
// when the band and the outputs would pass --max-memory's limit.
std::vector<double> read_channels(const Options &o, const Plan &plan, const NAROOrder_settings &s, int64_t &n) {
  // Reads 4096 frames at a time and calibrates every channel in the file, then keeps only the
  // output channels, each in its own vector. n comes back as the number of samples per channel, or
  // 0 with no channels.
  const int C = plan.nout;
  const int K = static_cast<int>(o.waveform_orders.size());
  std::unique_ptr<Source> src = open_source(o);
  const int fc = src->channels();
  std::vector<double> data, frames(static_cast<size_t>(4096) * static_cast<size_t>(fc));
  std::vector<std::vector<double>> chans(static_cast<size_t>(C));
  for (;;) {
    const int64_t got = read_frames(*src, frames.data(), 4096);
    if (got <= 0) break;
    plan.cal.apply(frames.data(), got, fc);
    for (int c = 0; c < C; ++c)
      for (int64_t i = 0; i < got; ++i) chans[c].push_back(frames[static_cast<size_t>(i * fc + plan.out_channels[c])]);
  }
  n = chans.empty() ? 0 : static_cast<int64_t>(chans[0].size());
  // Memory: the band and the outputs, checked against --max-memory's limit.
  const double bytes = static_cast<double>(n) *
                       (16.0 * K * (o.waveform_joint ? s.filter_order * K + 1 : s.filter_order + 1) + 24.0 * C * K + 8.0 * C);
  if (bytes > static_cast<double>(o.max_bytes))
    throw ToolError("--waveform on " + std::to_string(n) + " samples needs about " + fixed(bytes / 1e9, 2) +
                    " GB, above the limit of " + fixed(static_cast<double>(o.max_bytes) / 1e9, 2) + " GB");
  // The layout is channel after channel: sample i of channel c is at c·n + i.
  data.reserve(static_cast<size_t>(n) * static_cast<size_t>(C));
  for (auto &ch : chans) {
    data.insert(data.end(), ch.begin(), ch.end());
    // Frees each channel's buffer as soon as it has been copied, so the two copies never fully
    // overlap.
    std::vector<double>().swap(ch);
  }
  return data;
}

// BASE-envelopes.csv: ten rows per reciprocal of the narrowest bandwidth
// (the envelope holds nothing faster), amplitudes in the run's convention.
// Returns the row step in samples.
int64_t write_envelopes(OutputFile &csv, const Options &o, const Plan &plan, const NAROOrder_settings &s,
                        const std::vector<double> &env, const std::vector<double> &rpm, int64_t n) {
  const int C = plan.nout;
  const int K = static_cast<int>(o.waveform_orders.size());
  // In percent mode the narrowest band is the settings' min_bandwidth_hz, not the option value.
  const double narrow = o.waveform_fraction ? s.min_bandwidth_hz : o.waveform_bandwidth;
  // For example, 48000 Hz with a 2 Hz narrowest band gives a row every 2400 samples, and the step
  // is never below one sample.
  const int64_t step = std::max<int64_t>(1, static_cast<int64_t>(plan.rate / (10.0 * narrow)));
  // The envelope magnitude is taken as a peak, and rms divides it by √2.
  const double scale = o.amplitude == Amplitude::rms ? std::sqrt(0.5) : 1.0;
  csv.printf("time_s,rpm");
  const char *conv = o.amplitude == Amplitude::rms ? "rms" : "peak";
  for (int k = 0; k < K; ++k)
    for (int c = 0; c < C; ++c)
      csv.printf(",order_%s_ch%d_amplitude_%s,order_%s_ch%d_phase_deg", exact_number(o.waveform_orders[k]).c_str(),
                 plan.out_channels[c], conv, exact_number(o.waveform_orders[k]).c_str(), plan.out_channels[c]);
  csv.printf("\n");
  for (int64_t i = 0; i < n; i += step) {
    csv.printf("%.9g,%.6g", static_cast<double>(i) / plan.rate, rpm[static_cast<size_t>(i)]);
    for (int k = 0; k < K; ++k)
      for (int c = 0; c < C; ++c) {
        // The envelopes are interleaved real and imaginary pairs, ordered time × channel × order,
        // the same layout as the waveforms.
        const size_t at = static_cast<size_t>((i * C + c) * K + k);
        const double re = env[2 * at], im = env[2 * at + 1];
        // Phase comes from atan2 in degrees, between −180 and 180.
        csv.printf(",%.9g,%.4f", std::hypot(re, im) * scale, std::atan2(im, re) * 180.0 / 3.141592653589793);
      }
    csv.printf("\n");
  }
  return step;
}

nlohmann::ordered_json waveform_json(const Options &o, const NAROOrder_settings &s, double settling_s, int64_t n,
                                     int64_t step, const std::vector<std::string> &warnings) {
  nlohmann::ordered_json j;
  j["orders"] = o.waveform_orders;
  j["filter_order"] = s.filter_order;
  // Exactly one of bandwidth_hz and bandwidth_percent is a number, and the other is null,
  // depending on the mode.
  j["bandwidth_hz"] = o.waveform_fraction ? nlohmann::ordered_json() : nlohmann::ordered_json(o.waveform_bandwidth);
  j["bandwidth_percent"] = o.waveform_fraction ? nlohmann::ordered_json(o.waveform_bandwidth) : nlohmann::ordered_json();
  j["extraction"] = o.waveform_joint ? "joint" : "decoupled";
  j["angle"] = "monotone cubic through the pulses";
  j["settling_s"] = settling_s;
  j["samples"] = n;
  j["envelope_rows_every"] = step;
  j["warnings"] = warnings;
  return j;
}

} // namespace

// Nothing is renamed into place here; the caller's commit() does that once every output is ready.
std::unique_ptr<WaveformRun> run_waveform(const Options &o, const Plan &plan, const Pulses &pulses,
                                          const std::string &base) {
  auto run = std::make_unique<WaveformRun>();
  const NAROOrder_settings s = settings_of(o, plan.rate);
  const int C = plan.nout;
  const int K = static_cast<int>(o.waveform_orders.size());
  int64_t n = 0;
  const std::vector<double> data = read_channels(o, plan, s, n);
  const std::vector<double> &pt = pulses.edge_times();
  std::vector<double> rpm(static_cast<size_t>(n));
  // Only the RPM output is asked for. A negative code refuses, and a positive one is not reported
  // from this call.
  int32_t rc = NAROOrder_shaft_angle(plan.rate, n, o.ppr, pt.data(), static_cast<int64_t>(pt.size()), nullptr,
                                     nullptr, rpm.data());
  if (rc < 0) throw ToolError("--waveform: the shaft angle: " + order_message(rc));
  // Zero-initialised so that every shaft except shaft 0 is empty.
  NAROOrder_shafts shafts{};
  shafts.pulse_times[0] = pt.data();
  shafts.num_pulses[0] = static_cast<int64_t>(pt.size());
  std::vector<double> env(static_cast<size_t>(2 * n * C * K)), wave(static_cast<size_t>(n * C * K));
  rc = NAROOrder_extract(&s, data.data(), C, n, &shafts, env.data(), wave.data());
  if (rc < 0) throw ToolError("--waveform: " + order_message(rc));
  // A positive code from extraction is kept as a warning, not a refusal.
  if (rc > 0) run->warnings.push_back("--waveform: " + order_message(rc));
  if (!pulses.cover.gaps.empty())
    run->warnings.push_back("--waveform: the speed estimate lost the order in places; the angle is interpolated across them");
  int64_t settling = 0;
  // The return code is ignored, so settling stays 0 if the query fails.
  NAROOrder_filter_info(&s, nullptr, &settling, nullptr, nullptr, nullptr);

  // BASE-waveforms.npy: time x channel x order.
  run->npy = std::make_unique<NpyWriter>(base + "-waveforms.npy", C, K);
  // Each appended row holds C·K values, one time step.
  for (int64_t i = 0; i < n; ++i) run->npy->append(wave.data() + i * C * K);
  run->csv = std::make_unique<OutputFile>(base + "-envelopes.csv");
  const int64_t step = write_envelopes(*run->csv, o, plan, s, env, rpm, n);
  run->png = base + "-envelopes.png";
  // The picture joins files only after commit() draws it.
  run->files = {base + "-waveforms.npy", base + "-envelopes.csv"};
  run->summary = "orders " + order_list(o.waveform_orders) + ", p = " + std::to_string(s.filter_order) +
                 ", bandwidth " + bandwidth_text(o) + ", " + (o.waveform_joint ? "joint" : "decoupled") +
                 "; settling " + fixed(static_cast<double>(settling) / plan.rate, 2) + " s from each end";
  // The warnings are copied now, and commit() overwrites them with any drawing warning added.
  run->json = waveform_json(o, s, static_cast<double>(settling) / plan.rate, n, step, run->warnings);
  return run;
}

// The .csv must be committed before drawing, because the plotter reads files[1], the csv under its
// final name.
void WaveformRun::commit() {
  npy->commit();
  csv->commit();
  std::string why;
  if (draw_envelopes(files[1], png, why)) {
    files.push_back(png);
  } else {
    warnings.push_back("--waveform: " + png + " not drawn: " + why);
  }
  json["files"] = nlohmann::ordered_json::array();
  // Only base names are recorded. With no slash, rfind gives npos, and npos + 1 wraps to 0, which
  // keeps the whole name.
  for (const std::string &f : files) json["files"].push_back(f.substr(f.rfind('/') + 1));
  json["warnings"] = warnings;
}

bool draw_envelopes(const std::string &csv, const std::string &png, std::string &why) {
  // The package beside an installed naro-track (bin/ -> lib/pythonX.Y/
  // dist-packages), else the source tree it was built from.
  std::string path = NARO_TRACK_PYTHON_DIR;
  char self[4096];
  // readlink does not terminate the string, hence the room kept for the terminating zero and the
  // assignment below.
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len > 0) {
    self[len] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    path = dir + "/../lib/python3/dist-packages:" + path;
    char ver[16];
    // Each minor version is prepended, so the search order is 3.14 down to 3.9, then python3, then
    // the build directory, then the user's PYTHONPATH.
    for (int minor = 9; minor <= 14; ++minor) {
      std::snprintf(ver, sizeof ver, "3.%d", minor);
      path = dir + "/../lib/python" + ver + "/dist-packages:" + path;
    }
  }
  if (const char *old = std::getenv("PYTHONPATH")) path += std::string(":") + old;
  const pid_t pid = fork();
  if (pid < 0) {
    why = "cannot start /usr/bin/python3";
    return false;
  }
  if (pid == 0) {
    // The environment is changed only in the child process.
    setenv("PYTHONPATH", path.c_str(), 1);
    setenv("MPLBACKEND", "Agg", 1);
    execl("/usr/bin/python3", "python3", "-m", "naroresample", "plot-envelopes", csv.c_str(), "-o", png.c_str(),
          static_cast<char *>(nullptr));
    // _exit skips the parent's atexit handlers and stdio flushing in the copy that failed to exec.
    // 127 reaches the parent as a non-zero status.
    _exit(127);
  }
  int status = 0;
  // A failed wait, a signal and a non-zero exit all give the same reason.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "/usr/bin/python3 -m naroresample plot-envelopes failed (numpy and matplotlib needed)";
    return false;
  }
  return true;
}

}  // namespace track
