/*
 * Checks a finished tracking run, seen through a RunView, and describes what went wrong in the
 * tool's words. find_faults calls a fixed sequence of checks: data, tachometer, library codes,
 * speed estimate, arming, then band limits. Each check appends kinds and messages to
 * Findings.faults or plain text to Findings.warnings. The order matters: the record RPM range is
 * stored before the tachometer check reads it, and the catch-all "no record" fault is added only
 * after every other check has had its say. check_pulses_found stands apart and throws ToolError
 * instead of collecting findings.
 */
#include "faults.h"

#include <naro_resample.h>

#include <algorithm>
#include <cmath>

#include "text.h"

namespace track {

namespace {

// Codes the library posts during a run that cost no record.
bool harmless(int32_t code) {
  // Any code not listed here becomes a "refused records" fault in library_faults.
  return code == NARO_E_NO_TACH_DATA || code == NARO_E_NO_ADC_DATA || code == NARO_E_TOO_MANY_TRIGGERS;
}

// Where the pulses around a record the library could not place came from.
std::string pulse_origin(const RunView &run) {
  // Checked in this order: estimated pulses first, then a pulse file (not analog), else the analog
  // pulse channel.
  if (run.plan.estimated)
    return "the pulses generated from the estimated speed around it are not those of a turning shaft (the "
           "estimate steps implausibly there)";
  if (!run.plan.analog)
    return "the pulse times around it are not those of a turning shaft (implausible times in '" + run.o.pulse_file +
           "')";
  return "the pulse times around it are not those of a turning shaft (non-finite or implausible pulse-channel "
         "samples, or pulses out of order)";
}

// What a code posted during the run means, in the tool's words.
std::string cause_of(int32_t code, const RunView &run) {
  // Unknown codes fall back to the library's own text through library_says.
  switch (code) {
  case NARO_E_ADC_FIFO_OVERFLOW:
    return "the record's samples had already left the library's buffer (a record longer than the buffer holds at "
           "this speed, or pulses far apart)";
  case NARO_E_TACH_FIFO_OVERFLOW: return "the record's pulses had already left the library's buffer";
  case NARO_E_RPM_TOO_HIGH: return "two pulses at the same time";
  case NARO_E_DATA_NOT_CONTINUOUS: return "a gap in the data";
  case NARO_E_INTERNAL:
    return "the library could not place the record on the shaft angle: " + pulse_origin(run);
  default: return "the library refused the record: " + library_says(code);
  }
}

void fault(Findings &f, const std::string &kind, const std::string &text) { f.faults.push_back({kind, text}); }

// "no record", or "3 records (4 to 6)": the records touching a to b, or the
// non-finite ones.
std::string records_in(const RunView &run, double a, double b, bool only_bad) {
  // A record is identified by its index in the tally's order; first and last stay -1 only when
  // count is 0, which returns early.
  const RecordTally &recs = run.stream.recs;
  long long count = 0, first = -1, last = -1;
  // With only_bad, a and b are ignored and the tally's own non-finite counts are used, so callers
  // pass 0, 0.
  if (only_bad) {
    count = recs.nonfinite();
    first = recs.first_nonfinite();
    last = recs.last_nonfinite();
  } else {
    long long i = 0;
    recs.for_each([&](double time, double rpm, double) {
      // A record spans 1 / order_resolution revolutions, each lasting 60 / rpm s: at 3000 RPM and
      // resolution 0.25, t_end = time + 60 / 750 = time + 0.08 s. The 1e-9 floor keeps a zero RPM
      // from dividing by zero.
      const double t_end = time + 60.0 / (std::max(std::fabs(rpm), 1e-9) * run.o.order_resolution);
      // Counts the record if its span [time, t_end] overlaps [a, b] at all.
      if (time <= b && t_end >= a) {
        if (count++ == 0) first = i;
        last = i;
      }
      ++i;
    });
  }
  if (count == 0) return std::string("no record");
  return std::to_string(count) + " record" + (count == 1 ? "" : "s") + " (" + std::to_string(first) +
         (first == last ? "" : " to " + std::to_string(last)) + ")";
}

// Non-finite samples in the channels the session takes, non-finite records,
// a cut file.
void data_faults(const RunView &run, Findings &f) {
  const Options &o = run.o;
  const double rate = run.plan.rate;
  const std::vector<int> &session_channels = run.plan.session_channels;
  // Only channels that hold non-finite samples and are among the session's channels get a fault;
  // the rest are skipped.
  for (int c = 0; c < run.plan.fc; ++c) {
    const ChannelScan &s = run.scan.channels[c];
    if (s.nonfinite == 0) continue;
    const bool used = std::find(session_channels.begin(), session_channels.end(), c) != session_channels.end();
    if (!used) continue;
    // first_bad and last_bad are sample indices, turned into seconds here.
    const double a = static_cast<double>(s.first_bad) / rate, b = static_cast<double>(s.last_bad) / rate;
    const std::string what = c == o.tach_channel ? "pulse channel " : "channel ";
    fault(f, "non-finite samples", what + std::to_string(c) + " holds " + std::to_string(s.nonfinite) +
                                       " non-finite samples (NaN or infinite) from " + span_text(a, b) +
                                       "; records touching that span: " + records_in(run, a, b, false));
  }
  if (run.stream.recs.nonfinite() > 0) fault(f, "non-finite records", records_in(run, 0, 0, true) + " hold non-finite values");
  const Source &src = *run.plan.src;
  // A positive promised length marks a file whose header announced more frames than it holds.
  if (src.promised_frames() > 0)
    fault(f, "truncated", "'" + o.input + "' is shorter than its header promises: " +
                              fixed(static_cast<double>(run.scan.frames) / rate, 3) + " s of the " +
                              fixed(static_cast<double>(src.promised_frames()) / rate, 3) +
                              " s it announces (the file was cut); only what it holds was processed");
}

// Estimated pulses follow a speed the estimator found confident; the
// tachometer checks do not apply to them, the lost stretches do.
void tachometer_fault(const RunView &run, Findings &f) {
  const PulseCheck &pc = run.pulses.check;
  // Skipped for estimated pulses. rec_rpm_lo starts at +infinity, so with no records only the
  // pulse check's implausible flag can trigger this.
  if (run.plan.estimated || !(pc.implausible || f.rec_rpm_lo < 0.0)) return;
  std::string ev = pc.evidence;
  if (f.rec_rpm_lo < 0.0)
    ev += std::string(ev.empty() ? "" : "; ") + "records report RPM from " + fixed(f.rec_rpm_lo, 0) + " to " +
          fixed(f.rec_rpm_hi, 0);
  fault(f, "not a tachometer",
        (run.plan.analog ? "pulse channel " + std::to_string(run.o.tach_channel) : "'" + run.o.pulse_file + "'") +
            " does not look like a tachometer: " + ev);
}

// Records the library refused, and a run the drain bound stopped.
void library_faults(const RunView &run, Findings &f) {
  // One fault per distinct non-harmless code, with its count and its first and last time.
  for (const auto &c : run.stream.codes) {
    if (harmless(c.first)) continue;
    fault(f, "refused records", std::to_string(c.second.count) + " time" + (c.second.count == 1 ? "" : "s") +
                                    " from " + span_text(c.second.t_first, c.second.t_last) +
                                    " a record was lost: " + cause_of(c.first, run) + " [library code " +
                                    std::to_string(c.first) + "]");
  }
  if (!run.stream.drain_cut.empty()) fault(f, "drain bound", run.stream.drain_cut);
}

// Records left out beyond the estimate or across the stretches where it lost
// the order.
void speed_findings(const RunView &run, Findings &f) {
  const StreamResult &s = run.stream;
  const Options &o = run.o;
  // Records beyond the estimate's cover are only a warning: the estimate cannot reach the
  // recording's edges.
  if (s.uncovered_records > 0)
    f.warnings.push_back(std::to_string(s.uncovered_records) + " record" + (s.uncovered_records == 1 ? "" : "s") +
                         " reaching beyond the estimated speed (" + span_text(run.pulses.cover.from, run.pulses.cover.to) +
                         ": the estimate starts and ends half an analysis frame inside the recording) " +
                         (s.uncovered_records == 1 ? "was" : "were") + " left out");
#ifdef NARO_TRACK_SPEED
  if (!run.pulses.speed.ambiguous_spans.empty())
    fault(f, "order ambiguous", run.pulses.speed.ambiguity(run.pulses.speed_settings));
#endif
  // Without NARO_TRACK_SPEED, where stays empty even when gaps exist.
  if (run.pulses.cover.gaps.empty()) return;
  std::string where;
#ifdef NARO_TRACK_SPEED
  const auto &lost_spans = run.pulses.speed.lost_spans;
  for (size_t i = 0; i < lost_spans.size(); ++i)
    where += (i ? ", " : "") + span_text(lost_spans[i].first, lost_spans[i].second);
#endif
  const std::string text = "the speed estimate lost order " + exact_number(o.speed_order) + " (confidence below " +
                           exact_number(o.speed_confidence) + ") from " + where + ": ";
  // Gaps that touched no record and no record place are a warning; anything lost makes a "speed
  // lost" fault.
  if (s.gap_records == 0 && s.gap_places == 0) {
    f.warnings.push_back(text + "no record touches those stretches");
    return;
  }
  std::string lost = text;
  if (s.gap_records > 0)
    lost += std::to_string(s.gap_records) + " record" + (s.gap_records == 1 ? "" : "s") +
            " touching those stretches " + (s.gap_records == 1 ? "was" : "were") +
            " left out (no speed, so no shaft angle there)";
  if (s.gap_places > 0)
    lost += std::string(s.gap_records > 0 ? "; " : "") + "no record was made across " +
            std::to_string(s.gap_places) + " place" + (s.gap_places == 1 ? "" : "s") +
            " where the pulses stop for them";
  fault(f, "speed lost", lost);
}

// Why the speed passed RPM steps without a record, when it runs against the
// arming direction or outside the ladder.
std::string arming_reason(const RunView &run) {
  const Options &o = run.o;
  const PulseCheck &pc = run.pulses.check;
  const double a = pc.rpm_first, b = pc.rpm_last;
  // A 10 % band around the first speed decides the trend: from 1000 RPM, a last speed below 900
  // falls and one above 1100 rises.
  const bool falls = b < a * 0.9, rises = b > a * 1.1;
  if (o.direction == NARO_ARM_RISING && falls)
    return "the speed falls from about " + fixed(a, 0) + " to " + fixed(b, 0) +
           " RPM while --direction rising arms on rising speed; --direction falling (or both) fits this recording";
  if (o.direction == NARO_ARM_FALLING && rises)
    return "the speed rises from about " + fixed(a, 0) + " to " + fixed(b, 0) +
           " RPM while --direction falling arms on falling speed; --direction rising (or both) fits this recording";
  // Out of the ladder is given as a reason only when no record at all was made.
  if (run.stream.recs.empty() && (pc.rpm_hi < o.rpm_start || pc.rpm_lo > o.rpm_stop))
    return "the speed stays between " + fixed(pc.rpm_lo, 0) + " and " + fixed(pc.rpm_hi, 0) +
           " RPM, outside --rpm-start " + exact_number(o.rpm_start) + " to --rpm-stop " + exact_number(o.rpm_stop);
  return "";
}

// RPM steps the speed passed but that gave no record: say why when the
// speed runs against the arming direction.
void arming_fault(const RunView &run, Findings &f) {
  const Options &o = run.o;
  const PulseCheck &pc = run.pulses.check;
  // Needs RPM arming and at least three pulses, so that a first and last speed exist.
  if (!(o.arm == ArmSource::rpm && pc.pulses >= 3)) return;
  const long long records = run.stream.recs.size();
  const double a = pc.rpm_first, b = pc.rpm_last;
  // lo and hi clip the speed span to the ladder. passed counts the steps rpm_start + k * rpm_step
  // inside [lo, hi]: start 700, step 50, speeds 1000 to 2000 gives floor(1300 / 50) - ceil(300 /
  // 50) + 1 = 26 - 6 + 1 = 21 steps.
  const double lo = std::max(o.rpm_start, std::min(a, b)), hi = std::min(o.rpm_stop, std::max(a, b));
  const double passed = hi >= lo ? std::floor((hi - o.rpm_start) / o.rpm_step) - std::ceil((lo - o.rpm_start) / o.rpm_step) + 1 : 0;
  const std::string why = arming_reason(run);
  // A fault only when a reason was found. The second branch covers no records when no step lay
  // inside the span (passed 0).
  if (!why.empty() && static_cast<double>(records) < passed)
    fault(f, "arming", std::to_string(records) + " record" + (records == 1 ? "" : "s") + " for the " +
                           fixed(passed, 0) + " RPM steps the speed passed: " + why);
  else if (records == 0 && !why.empty())
    fault(f, "arming", "no record was armed: " + why);
}

// Band limits: orders above each record's flat band.
void band_limits(const RunView &run, Findings &f) {
  const Options &o = run.o;
  const RecordTally &recs = run.stream.recs;
  f.limited = recs.limited();
  f.lowest_valid = recs.lowest_valid();
  f.top_rpm = recs.top_rpm();
  // The band fields are filled even when no warning follows, e.g. when the pulses are implausible.
  if (f.limited == 0 || run.pulses.check.implausible) return;
  std::string text = std::to_string(f.limited) + " of " + std::to_string(recs.size()) +
                     " records lost orders above their flat band (down to order " + fixed(f.lowest_valid, 2) +
                     " at " + fixed(f.top_rpm, 0) + " RPM); max_valid_order in the .csv and .json gives each " +
                     "record's highest valid order";
  // In order mode, adds that --max-order exceeds what the rate supports. The oversample advice
  // appears only with NARO_OVERSAMPLE_1.
  if (!o.edge)
    text += ". --max-order " + exact_number(o.max_order) + " is more than this " + exact_number(run.plan.rate) +
            " Hz recording supports at its top speed: order " + fixed(f.lowest_valid, 2) +
            (o.oversample == NARO_OVERSAMPLE_1 ? " (--oversample 2 takes the samples unfiltered, up to the rate / 2.56, where the "
                                                 "recorder's own anti-alias filter allows)"
                                               : "");
  f.warnings.push_back(text);
}

} // namespace

void check_pulses_found(const RunView &run, const Crossing &crossing) {
  const Options &o = run.o;
  const StreamResult &s = run.stream;
  // s.n of zero means not even one block was processed, so the short input is reported before any
  // pulse complaint.
  if (s.n == 0)
    throw ToolError("'" + o.input + "' is shorter than one block (" + std::to_string(s.tail) +
                    " frames, --block-size " + std::to_string(o.block_size) + ")");
  // Either the stream saw pulses or the pulse check counted three; three are the least a speed
  // trend needs here.
  if (s.pulses_seen || run.pulses.check.pulses >= 3) return;
  // The message depends on where pulses come from: analog channel, speed estimate, or pulse file.
  if (run.plan.analog)
    throw ToolError("no tachometer pulses found: pulse channel " + std::to_string(o.tach_channel) +
                    " does not cross level " + exact_number(crossing.level) +
                    (o.slope == NARO_SLOPE_FALLING ? " falling" : " rising") + " (hysteresis " +
                    exact_number(crossing.hysteresis) + ") three times; see --level, --hysteresis, --slope");
  if (run.plan.estimated) throw ToolError("the speed estimate gives fewer than three pulses within the recording");
  throw ToolError("no tachometer pulses found: fewer than three pulse times of '" + o.pulse_file +
                  "' fall within the recording (0 to " + exact_number(static_cast<double>(s.n) / run.plan.rate) +
                  " s)");
}

Findings find_faults(const RunView &run) {
  Findings f;
  data_faults(run, f);
  // Stored before tachometer_fault, which reads a negative low as evidence against the pulses.
  f.rec_rpm_lo = run.stream.recs.rpm_lo();
  f.rec_rpm_hi = run.stream.recs.rpm_hi();
  tachometer_fault(run, f);
  library_faults(run, f);
  speed_findings(run, f);
  arming_fault(run, f);
  // The catch-all applies only when no other fault already explains the missing records.
  if (run.stream.recs.empty() && f.faults.empty())
    fault(f, "no record", "no record was completed: check the arming and triggering settings (the pulses give speeds "
                          "from " + fixed(run.pulses.check.rpm_lo, 0) + " to " + fixed(run.pulses.check.rpm_hi, 0) +
                          " RPM)");
  // Last, so its warning follows the others.
  band_limits(run, f);
  return f;
}

} // namespace track
