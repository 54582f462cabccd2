/*
 * Opens one resampling-library session per tracking run and configures it in two steps. The
 * constructor opens the session from the plan and the options. set_up then configures the order
 * records, the arming and, when a pulse channel is named, the analog crossing. The destructor
 * closes the handle. Each nonzero return code becomes a ToolError that carries the library's text
 * and a hint naming the options most likely at fault.
 */
#include "library_session.h"

#include <naro_resample.h>

#include <string>

#include "text.h"

namespace track {

LibrarySession::LibrarySession(const Options &o, const Plan &plan) {
  const bool analog = plan.analog;
  // Analog plans pass 0 and -1 in two slots where other plans pass 1 and 0. The trailing 0.0 and
  // 0u are fixed, and the session handle is written into h_ through its address.
  int32_t rc = NAROResample_init(plan.nsess, analog ? 0 : 1, plan.rate, o.oversample, o.block_size, o.ppr,
                                 analog ? -1 : 0, plan.freq_ref, static_cast<int32_t>(o.arm), o.arm_count,
                                 static_cast<int32_t>(o.trigger), o.trigger_count, 0.0, 0u, &h_);
  // When the constructor throws, the destructor does not run, so NAROResample_close is never
  // called for a session that failed to open.
  if (rc != 0) {
    std::string hint;
    // Only these three codes get a hint; any other code is reported with the library's text alone.
    if (rc == NARO_E_PULSES_PER_REV) hint = " (--ppr " + std::to_string(o.ppr) + ")";
    else if (rc == NARO_E_OVERSAMPLE_RATE) hint = " (--oversample " + std::to_string(o.oversample) + ")";
    else if (rc == NARO_E_INVALID_PARAMETER)
      hint = " (sample rate " + exact_number(plan.rate) + " Hz, " + std::to_string(plan.nsess) +
             " channels, --block-size " + std::to_string(o.block_size) + " of 1 to 65536, --arm-count " +
             std::to_string(o.arm_count) + ", --trigger-count " + std::to_string(o.trigger_count) + ")";
    throw ToolError("the library refuses to open a session: " + library_says(rc) + hint);
  }
}

LibrarySession::~LibrarySession() { NAROResample_close(h_); }

int32_t LibrarySession::set_up(const Options &o, const Crossing &crossing) {
  // In edge mode the max order passed is 0.0, whatever --max-order says. The library writes the
  // record length through the pointer.
  const double max_order = o.edge ? 0.0 : o.max_order;
  int32_t record_length = 0;
  int32_t rc = NAROResample_order_setup(h_, o.order_resolution, max_order, &record_length);
  if (rc != 0) {
    std::string what = o.edge ? "edge mode with --order-resolution " + exact_number(o.order_resolution)
                              : "--order-resolution " + exact_number(o.order_resolution) + " with --max-order " +
                                    exact_number(max_order);
    std::string hint;
    // The block-size note is added only when order mode was refused and the size breaks that rule,
    // e.g. 1000, since 1000 % 64 = 40.
    if (!o.edge && (o.block_size % 64 != 0 || o.block_size > 32768))
      hint = "; order mode needs a --block-size that is a multiple of 64 up to 32768, not " +
             std::to_string(o.block_size);
    throw ToolError("the library refuses " + what + ": " + library_says(rc) + hint);
  }
  if (o.arm == ArmSource::rpm) {
    rc = NAROResample_arm_setup(h_, o.rpm_start, o.rpm_step, o.rpm_stop, o.direction);
    if (rc != 0)
      throw ToolError("the library refuses the RPM steps (start " + exact_number(o.rpm_start) + ", step " +
                      exact_number(o.rpm_step) + ", stop " + exact_number(o.rpm_stop) + "): " + library_says(rc) +
                      "; it needs 0 <= start < stop and a step above 0");
  } else if (o.arm == ArmSource::time) {
    // Time arming reuses the RPM call with start 0.0, stop 1.0 and a rising direction, so
    // --time-step is the only value that varies.
    rc = NAROResample_arm_setup(h_, 0.0, o.time_step, 1.0, NARO_ARM_RISING);
    if (rc != 0)
      throw ToolError("the library refuses --time-step " + exact_number(o.time_step) + ": " + library_says(rc));
  }
  // A negative tach_channel skips the crossing setup, and `crossing` goes unused.
  if (o.tach_channel >= 0) {
    rc = NAROResample_analog_trigger_setup(h_, crossing.level, crossing.hysteresis, o.slope);
    if (rc != 0)
      throw ToolError("the library refuses the pulse crossing (level " + exact_number(crossing.level) +
                      ", hysteresis " + exact_number(crossing.hysteresis) + "): " + library_says(rc));
  }
  // This is the length the library wrote during order setup; it is the caller's only source for
  // it.
  return record_length;
}

} // namespace track
