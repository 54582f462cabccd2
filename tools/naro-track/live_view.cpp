#include "live_view.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "io.h"
#include "text.h"

namespace track {

namespace {

std::string sse(const char *event, const std::string &data) {
  return std::string("event: ") + event + "\ndata: " + data + "\n\n";
}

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
  return code == NARO_E_NO_TACH_DATA || code == NARO_E_NO_ADC_DATA || code == NARO_E_TOO_MANY_TRIGGERS;
}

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

LiveView::LiveView(const Options &o, const std::vector<int> &out_channels, int32_t record_length,
                   double sample_rate, LiveHub &hub)
    : o_(o), points_(record_length), hub_(hub),
      track_orders_(page_orders(o, std::min((record_length / 2) * o.order_resolution, o.max_order))),
      spectrum_(record_length, o.order_resolution, o.max_order, o.amplitude == Amplitude::rms, track_orders_) {
  amp_.resize(spectrum_.orders().size());
  nlohmann::json j;
  const int channel = out_channels.empty() ? -1 : out_channels.front();
  const std::string unit = channel_unit(o, channel);
  j["input"] = o.input;
  j["channel"] = channel;
  j["unit"] = unit.empty() ? "unit" : unit;
  j["amplitude"] = o.amplitude == Amplitude::rms ? "rms" : "peak";
  j["orders"] = spectrum_.orders();
  j["order_resolution"] = o.order_resolution;
  j["max_order"] = o.max_order;
  j["sample_rate"] = sample_rate;
  j["track_orders"] = track_orders_;
  nlohmann::json limits = nlohmann::json::array();
  for (const Limit &l : o.limits) limits.push_back({{"order", l.order}, {"value", l.value}, {"unit", l.unit}});
  j["limits"] = limits;
  j["window"] = "hann";
  hub_.set_setup(sse("setup", j.dump()));
}

void LiveView::on_record(long long index, double t, double rpm, double max_valid, const double *rec, int64_t) {
  spectrum_.amplitudes(rec, max_valid, amp_.data());
  text_.clear();
  text_ += "{\"i\":" + std::to_string(index) + ",\"t\":";
  number(text_, t);
  text_ += ",\"rpm\":";
  number(text_, rpm);
  text_ += ",\"mvo\":";
  number(text_, max_valid);
  text_ += ",\"w\":";
  number(text_, std::floor(wall_ms()));
  text_ += ",\"a\":[";
  for (size_t i = 0; i < amp_.size(); ++i) {
    if (i) text_ += ',';
    number(text_, amp_[i]);
  }
  text_ += "],\"k\":[";
  for (size_t i = 0; i < track_orders_.size(); ++i) {
    const bool valid = track_orders_[i] <= max_valid * (1 + 1e-12);
    const std::complex<double> v = spectrum_.at_order(rec, i);
    text_ += i ? ",[" : "[";
    number(text_, valid ? spectrum_.amplitude_of(v) : NAN);
    text_ += ',';
    number(text_, valid ? std::arg(v) * (180.0 / 3.14159265358979323846) : NAN);
    text_ += ']';
  }
  text_ += "]}";
  hub_.publish(sse("row", text_));
}

void LiveView::on_code(int32_t code, double t0, double t1) {
  if (harmless(code)) return;
  nlohmann::json j{{"code", code}, {"t0", t0}, {"t1", t1}, {"text", library_says(code)}, {"w", wall_ms()}};
  hub_.publish(sse("fault", j.dump()));
}

void LiveView::on_block(double t, long long records, double rpm) {
  const auto now = std::chrono::steady_clock::now();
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
  nlohmann::json j{{"records", records}, {"exit_status", status}, {"lines", lines}};
  hub_.finish(sse("end", j.dump()));
}

} // namespace track
