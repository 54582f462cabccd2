#include "slow_shaft.h"

#include <cmath>
#include <cstdio>

namespace track {

namespace {

// The RPM at which `beyond` pulse intervals past a record's span just fit.
double slowest_rpm_for(const Options &o, double rate, double beyond) {
  const double held = o.edge ? 65536.0 : 32768.0;
  const double usable = held - static_cast<double>(o.block_size) - 320.0;
  const double pulses = std::trunc(o.ppr / o.order_resolution + 0.5) + beyond;
  if (!(usable > 0.0) || !(rate > 0.0) || o.ppr <= 0) return INFINITY;
  return 60.0 * pulses * rate / (static_cast<double>(o.ppr) * usable);
}

}  // namespace

double slowest_supported_rpm(const Options &o, double rate) { return slowest_rpm_for(o, rate, 2.0); }

double slowest_held_record_rpm(const Options &o, double rate) { return slowest_rpm_for(o, rate, 3.0); }

void tell_slowest_shaft(const Options &o, double rate, double slowest_pulse_rpm) {
  const double limit = slowest_supported_rpm(o, rate);
  if (o.quiet || !(slowest_pulse_rpm < limit)) return;
  std::printf("note: below %.1f RPM (the slowest shaft these settings support: a record's window of pulses must "
              "fit the %s samples the library holds at %g Hz) no record can be made; ",
              limit, o.edge ? "65536" : "32768", rate);
  // Order mode holds a record whose newest pulse interval is short until
  // that pulse is known not to be a glitch: it needs one more interval.
  if (!o.edge)
    std::printf("a record held for a late glitch needs one more pulse interval of samples, so below %.1f RPM "
                "such a record is lost too; ",
                slowest_held_record_rpm(o, rate));
  std::printf("the pulses go down to %.1f RPM (raise --order-resolution, lower --block-size or record faster "
              "pulses)\n",
              slowest_pulse_rpm);
}

}  // namespace track
