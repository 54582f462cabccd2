/*
 * Turns each analysed record into Server-Sent Events for the live hub. The constructor publishes
 * one setup event that describes the channels, units, orders and limits. Records are queued as
 * rows, and a row is published only once the tach pulses place its phase reference, unless the
 * queue grows past kMaxWaiting or the run finishes. Each published row yields one JSON event per
 * channel, which goes to that channel's viewers. Faults and alarms go to every viewer, status is
 * throttled to 10 per second, and finish() flushes every queued row before the end event.
 */
#include "live_view.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "io.h"
#include "text.h"

namespace track {

namespace {

// This forms one SSE message, where the blank line that ends the event is required by the format.
std::string sse(const char *event, const std::string &data) {
  return std::string("event: ") + event + "\ndata: " + data + "\n\n";
}

// JSON has no NaN or infinity, so those values become null. %.17g gives enough digits to read back
// the same double.
void number(std::string &s, double v) {
  if (!std::isfinite(v)) {
    s += "null";
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  s += buf;
}

// Codes that cost no record: the library waiting for more data.
bool harmless(int32_t code) {
  // These codes are dropped before reaching viewers because they only report that the library is
  // waiting for input.
  return code == NARO_E_NO_TACH_DATA || code == NARO_E_NO_ADC_DATA || code == NARO_E_TOO_MANY_TRIGGERS;
}

// Explicit --track-orders above the highest order are an error. Otherwise the defaults are 1, 2
// and each limit's order, deduplicated and kept only if they are reachable. For example, with a
// highest order of 10 and limits at 2 and 12, the result is [1, 2].
std::vector<double> page_orders(const Options &o, double highest) {
  if (!o.track_orders.empty()) {
    for (double k : o.track_orders)
      if (k > highest * (1 + 1e-12))
        throw ToolError("--track-orders: order " + exact_number(k) + " is above the records' highest order " +
                            exact_number(highest), kExitUsage);
    return o.track_orders;
  }
  std::vector<double> orders;
  auto add = [&](double k) {
    if (k <= highest * (1 + 1e-12) && std::find(orders.begin(), orders.end(), k) == orders.end()) orders.push_back(k);
  };
  add(1.0);
  add(2.0);
  for (const Limit &l : o.limits) add(l.order);
  return orders;
}

} // namespace

double wall_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// The highest order is min(half the record in bins × resolution, max_order). For example, 1024
// points at 0.25 gives 128, so a max_order of 20 wins. The spectrum is built from the
// track_orders_ derived from it.
LiveView::LiveView(const Options &o, const std::vector<int> &out_channels, int32_t record_length,
                   double sample_rate, LiveHub &hub)
    : o_(o), points_(record_length), channels_(out_channels.size()), out_channels_(out_channels), hub_(hub),
      track_orders_(page_orders(o, std::min((record_length / 2) * o.order_resolution, o.max_order))),
      spectrum_(record_length, o.order_resolution, o.max_order, o.amplitude == Amplitude::rms, track_orders_) {
  nlohmann::json j;
  std::vector<std::string> units;
  for (int c : out_channels) {
    const std::string unit = channel_unit(o, c);
    units.push_back(unit.empty() ? "unit" : unit);
  }
  j["input"] = o.input;
  j["channels"] = out_channels;
  j["channel"] = out_channels.empty() ? -1 : out_channels.front(); // the rows of /events without ?channel=
  j["units"] = units;
  j["unit"] = units.empty() ? "unit" : units.front();
  j["amplitude"] = o.amplitude == Amplitude::rms ? "rms" : "peak";
  j["orders"] = spectrum_.orders();
  j["order_resolution"] = o.order_resolution;
  j["max_order"] = o.max_order;
  j["sample_rate"] = sample_rate;
  j["track_orders"] = track_orders_;
  j["ppr"] = o.ppr;
  nlohmann::json limits = nlohmann::json::array();
  for (const Limit &l : o.limits)
    limits.push_back({{"order", l.order}, {"value", l.value}, {"unit", l.unit}, {"channel", l.channel}});
  j["limits"] = limits;
  j["window"] = "hann";
  // Setup is handed to every viewer before anything else, including viewers that attach later.
  hub_.set_setup(sse("setup", j.dump()));
}

void LiveView::refer_phases(const FastestSpeed &pulses) { pulses_ = &pulses; }

// rec holds channels_ consecutive blocks of points_ samples, one block per written channel.
void LiveView::on_record(long long index, double t, double rpm, double max_valid, const double *rec, int64_t) {
  const size_t orders = spectrum_.orders().size(), tracked = track_orders_.size();
  Row r{index, t, rpm, max_valid, std::floor(wall_ms()), std::vector<double>(channels_ * orders),
        std::vector<std::complex<double>>(channels_ * tracked)};
  for (size_t s = 0; s < channels_; ++s) {
    const double *one = rec + static_cast<int64_t>(s) * points_;
    spectrum_.amplitudes(one, max_valid, r.amp.data() + s * orders);
    for (size_t i = 0; i < tracked; ++i)
      r.values[s * tracked + i] = track_orders_[i] <= max_valid * (1 + 1e-12) ? spectrum_.at_order(one, i)
                                                                              : std::complex<double>(NAN, NAN);
  }
  waiting_.push_back(std::move(r));
  publish_ready(false);
}

// The rows whose phase reference is known, in the records' order; `all`:
// every row, those still without it with no phase.
void LiveView::publish_ready(bool all) {
  while (!waiting_.empty()) {
    PulseAngle a;
    if (pulses_) a = revolutions_since_pulse(pulses_->times(), pulses_->dropped(), o_.ppr, waiting_.front().t);
    else a.revolutions = 0.0; // no pulses: the record's first point
    // Publishing stops at the first row whose reference pulse is still later, which keeps rows in
    // order. A queue larger than kMaxWaiting releases rows without waiting further.
    if (a.later && !all && waiting_.size() <= kMaxWaiting) return;
    publish(waiting_.front(), a.revolutions);
    waiting_.pop_front();
  }
}

void LiveView::publish(const Row &r, double revolutions) {
  const size_t orders = spectrum_.orders().size(), tracked = track_orders_.size();
  // text_ and rows_ are members so that their allocations are reused from row to row.
  rows_.resize(channels_);
  for (size_t s = 0; s < channels_; ++s) {
    text_.clear();
    text_ += "{\"i\":" + std::to_string(r.index) + ",\"c\":" + std::to_string(out_channels_[s]) + ",\"t\":";
    number(text_, r.t);
    text_ += ",\"rpm\":";
    number(text_, r.rpm);
    text_ += ",\"mvo\":";
    number(text_, r.max_valid);
    text_ += ",\"w\":";
    number(text_, r.made_ms);
    text_ += ",\"rev\":";
    number(text_, revolutions);
    text_ += ",\"a\":[";
    for (size_t i = 0; i < orders; ++i) {
      if (i) text_ += ',';
      number(text_, r.amp[s * orders + i]);
    }
    text_ += "],\"k\":[";
    for (size_t i = 0; i < tracked; ++i) {
      const std::complex<double> v = r.values[s * tracked + i];
      text_ += i ? ",[" : "[";
      number(text_, spectrum_.amplitude_of(v));
      text_ += ',';
      // The phase is taken relative to the pulse revolutions and converted from radians to
      // degrees.
      number(text_, std::arg(refer_to_pulse(v, track_orders_[i], revolutions)) * (180.0 / 3.14159265358979323846));
      text_ += ']';
    }
    text_ += "]}";
    rows_[s] = sse("row", text_);
  }
  // rows_[s] is for channel slot s, the index into out_channels_, which is the same slot the
  // server gives a viewer for ?channel=.
  hub_.publish_rows(rows_);
}

void LiveView::on_code(int32_t code, double t0, double t1) {
  if (harmless(code)) return;
  nlohmann::json j{{"code", code}, {"t0", t0}, {"t1", t1}, {"text", library_says(code)}, {"w", wall_ms()}};
  hub_.publish(sse("fault", j.dump()));
}

void LiveView::on_block(double t, long long records, double rpm) {
  if (!waiting_.empty()) publish_ready(false);
  const auto now = std::chrono::steady_clock::now();
  // Rows were already flushed above, so throttling here only limits status events to one per 100
  // ms.
  if (now - last_status_ < std::chrono::milliseconds(100)) return;
  last_status_ = now;
  nlohmann::json j{{"t", t}, {"records", records}, {"rpm", std::isfinite(rpm) ? rpm : 0.0}, {"w", wall_ms()}};
  hub_.set_status(sse("status", j.dump()));
}

void LiveView::on_alarm(const Alarm &a) {
  nlohmann::json j{{"order", a.limit->order}, {"value", a.limit->value}, {"channel", a.channel},
                   {"record", a.record},      {"t", a.t},                {"rpm", a.rpm},
                   {"amplitude", a.amplitude}, {"unit", a.unit},          {"text", a.line}};
  hub_.publish(sse("alarm", j.dump()));
}

void LiveView::finish(long long records, int status, const std::vector<std::string> &lines) {
  // All remaining rows go out first, those without a known reference too, since the end event is
  // the last message that viewers get.
  publish_ready(true);
  nlohmann::json j{{"records", records}, {"exit_status", status}, {"lines", lines}};
  hub_.finish(sse("end", j.dump()));
}

} // namespace track
