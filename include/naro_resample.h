/*
 * naro_resample.h - order-tracking resampler for rotating-machinery measurements.
 *
 * An acquisition driver opens a session, hands it blocks of multichannel ADC
 * samples and the times of tachometer pulses, and receives records sampled at
 * constant increments of shaft angle (order mode) or at the tachometer edges
 * themselves (edge mode).
 *
 * Conventions shared by every call:
 *  - Every call returns an int32 status: 0 or one of the NARO_E_* codes below.
 *  - Times at this interface are split times: whole seconds and fraction of a
 *    second, two doubles whose sum is the time.
 *  - The caller owns every buffer it passes; the library keeps no pointer to a
 *    caller's buffer after a call returns.
 *  - Threads: calls on different sessions may run at the same time on
 *    different threads, and NAROResample_init and NAROResample_close may run
 *    while other sessions process. Calls on one session must not overlap: the
 *    caller serialises them (one thread per session is the simple way).
 *    NAROResample_error_message and NAROResample_revision_query may be called
 *    from any thread at any time.
 */
#ifndef NARO_RESAMPLE_H
#define NARO_RESAMPLE_H

#include <stdint.h>

#define NARO_RESAMPLE_VERSION_MAJOR 1
#define NARO_RESAMPLE_VERSION_MINOR 0
#define NARO_RESAMPLE_VERSION_REVISION 3

#if defined(_WIN32)
#define NARO_API __declspec(dllexport)
#elif defined(__GNUC__)
#define NARO_API __attribute__((visibility("default")))
#else
#define NARO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. The values are part of the interface and never change. */
#define NARO_OK                        0
#define NARO_E_NO_TACH_DATA        (-1000) /* Not enough tachometer data available yet. */
#define NARO_E_NO_ADC_DATA         (-1001) /* Not enough ADC sample data available yet. */
#define NARO_E_TACH_SYNC           (-1002) /* Tachometer sync error. (never raised) */
#define NARO_E_RPM_TOO_HIGH        (-1003) /* RPM too high. (internal only) */
#define NARO_E_RPM_TOO_LOW         (-1004) /* RPM too low. (a record whose samples cannot be held at the shaft's speed: see NAROResample_process) */
#define NARO_E_ADC_FIFO_OVERFLOW   (-1005) /* Internal ADC data FIFO overflowed. */
#define NARO_E_TACH_FIFO_OVERFLOW  (-1006) /* Internal Tach data FIFO ovreflowed. */
#define NARO_E_MISSING_EDGES       (-1007) /* Missing tachometer edges. (see NAROResample_process) */
#define NARO_E_TOO_MANY_ERRORS     (-1008) /* Too many errors occured. (never raised) */
#define NARO_E_INVALID_STATE       (-1009) /* Invalid operation in current process state. */
#define NARO_E_NO_MEMORY           (-1010) /* No enogh memory available. */
#define NARO_E_NULL_POINTER        (-1011) /* Null pointer passed. */
#define NARO_E_PHASE_REF_CHANNEL   (-1012) /* Invalid phase reference channel specified. */
#define NARO_E_PULSES_PER_REV      (-1013) /* Invalid tachometer pulses per revolution value specified. */
#define NARO_E_OVERSAMPLE_RATE     (-1014) /* Invalid oversample rate specified. */
#define NARO_E_FREQ_REF_CHANNEL    (-1015) /* Invalid frequency reference channel specified. */
#define NARO_E_INVALID_PARAMETER   (-1016) /* Invalid parameter value specified. */
#define NARO_E_INVALID_HANDLE      (-1017) /* Invalid session handle. */
#define NARO_E_TOO_MANY_SESSIONS   (-1018) /* Too many sessions opened. */
#define NARO_E_ARM_SOURCE          (-1019) /* Invalid arm source specified. */
#define NARO_E_TRIGGER_SOURCE      (-1020) /* Invalid trigger source specified. */
#define NARO_E_TOO_MANY_TRIGGERS   (-1021) /* Too many trigger events. */
#define NARO_E_BUFFER_TOO_SMALL    (-1022) /* Data buffer too small. */
#define NARO_E_DATA_NOT_CONTINUOUS (-1023) /* ADC data is not continous */
#define NARO_E_INTERNAL            (-1024) /* Internal error. */

/* Acquisition states reported by NAROResample_process. */
#define NARO_STATE_IDLE        0
#define NARO_STATE_WF_START    1
#define NARO_STATE_WF_ARM      2
#define NARO_STATE_WF_TRIGGER  3
#define NARO_STATE_PROCESS     4

/* Named values of the settings. Plain integers at the interface: the calls
 * take int32 arguments, and these are the values they accept. */
#define NARO_OVERSAMPLE_1          1 /* oversample_rate: input low-pass filtered to a quarter of the rate */
#define NARO_OVERSAMPLE_2          2 /* oversample_rate: input taken as it comes */
#define NARO_ARM_IMMEDIATE         0 /* arm_source: arm at once */
#define NARO_ARM_RPM_STEPS         1 /* arm_source: on the steps of an RPM sweep */
#define NARO_ARM_TIME_STEPS        2 /* arm_source: on equal time steps */
#define NARO_ARM_RISING            0 /* arm_mode: the sweep rises */
#define NARO_ARM_FALLING           1 /* arm_mode: the sweep falls */
#define NARO_ARM_BOTH              2 /* arm_mode: the sweep follows the speed either way */
#define NARO_TRIGGER_AT_ARM        0 /* trigger_source: at the arm point */
#define NARO_TRIGGER_PHASE_EDGE    1 /* trigger_source: on phase-reference edges */
#define NARO_SLOPE_RISING          0 /* analog_trigger_slope */
#define NARO_SLOPE_FALLING         1 /* analog_trigger_slope */

/* Bits of debug_flags (diagnostics on stderr and dump files in the current directory). */
#define NARO_DEBUG_TRACE_CALLS     0x001u /* exported calls write their name */
#define NARO_DEBUG_TRACE_INTERNAL  0x002u /* internal routines write their name */
#define NARO_DEBUG_DUMP_FIFO       0x008u /* ./SpanFIFO<channel>_<level>.txt */
#define NARO_DEBUG_DUMP_INDEX      0x010u /* ./ResampleIndex.txt */
#define NARO_DEBUG_DUMP_INPUT      0x020u /* ./ResampleIn<channel>.txt */
#define NARO_DEBUG_DUMP_OUTPUT     0x040u /* ./ResampleOut<channel>.txt */
#define NARO_DEBUG_DUMP_POSITIONS  0x080u /* ./calc_resamp_array.txt */
#define NARO_DEBUG_PRINT_ERRORS    0x100u /* posted error codes */

/*
 * Open a session (at most 20 at once) and write its handle (1000 to 1019)
 * through out_handle.
 *  num_channels       ADC data channels, 1 to 10000.
 *  num_tach_channels  tachometer channels whose edge times the caller passes,
 *                     0 to 2; with 0, edges are found by a level crossing on
 *                     data channel freq_ref_channel (analog tachometer).
 *  sample_rate        ADC sample rate in Hz, finite and > 0.
 *  oversample_rate    NARO_OVERSAMPLE_1 (input low-pass filtered to a quarter
 *                     of the rate) or NARO_OVERSAMPLE_2 (input taken as it comes).
 *  block_size         samples per channel in one data block, 1 to 65536; order
 *                     mode needs a multiple of 64 up to 32768.
 *  pulses_per_rev     tachometer pulses per shaft revolution, > 0.
 *  phase_ref_channel  tachometer channel carrying one pulse per revolution, or
 *                     -1 for none (with two tach channels it must be 0 or 1).
 *  freq_ref_channel   data channel of the analog tachometer (used only when
 *                     num_tach_channels is 0).
 *  arm_source         NARO_ARM_IMMEDIATE, NARO_ARM_RPM_STEPS or NARO_ARM_TIME_STEPS.
 *  arm_count          arm points per run, 0 for no limit.
 *  trigger_source     NARO_TRIGGER_AT_ARM or NARO_TRIGGER_PHASE_EDGE.
 *  trigger_count      triggers per arm point, 0 for no limit. With
 *                     NARO_TRIGGER_AT_ARM every arm point gives exactly one
 *                     trigger (more would only repeat the same record).
 *  trigger_spacing    checked (finite, >= 0) but replaced by 1/sample_rate seconds.
 *  debug_flags        NARO_DEBUG_* bits.
 *  out_handle         receives the handle; 0 on every failure.
 * Memory per session, reserved here and by NAROResample_order_setup: about
 * num_channels x (524288 + 16 x block_size + 3600) bytes for the data FIFO
 * (a ring of 65536 doubles and the filter histories per channel; 10000
 * channels with blocks of 1024 take 5.4 GB), 288 KiB per tach record (edge
 * ring and marks; 512 KiB more in order mode for the speed model), and 16
 * bytes per record point for the resampling buffer.
 * Returns 0, -1011 (out_handle null), -1018 (20 sessions open), -1016, -1014,
 * -1013, -1012, -1015, -1019, -1020 (bad arguments, checked in the order of the
 * parameter list) or -1010 (out of memory).
 */
NARO_API int32_t NAROResample_init(int32_t num_channels, int32_t num_tach_channels,
                                   double sample_rate, int32_t oversample_rate,
                                   int32_t block_size, int32_t pulses_per_rev,
                                   int32_t phase_ref_channel, int32_t freq_ref_channel,
                                   int32_t arm_source, int32_t arm_count,
                                   int32_t trigger_source, int32_t trigger_count,
                                   double trigger_spacing, uint32_t debug_flags,
                                   int32_t *out_handle);

/* Close a session from any state and free everything it owns.
 * Returns 0 or -1017 (bad handle). */
NARO_API int32_t NAROResample_close(int32_t handle);

/* Return a session to idle and to its default settings (edge mode, default arm
 * sweep and analog trigger), keeping the configuration given at open; pending
 * triggers, samples, edges and queued errors are discarded. When an order
 * setup had built the buffers for other settings they are rebuilt for the
 * defaults; should memory run out then, the call returns -1010, the session
 * keeps its old buffers and makes no record until a later reset or order setup
 * succeeds.
 * Returns 0, -1010 or -1017. */
NARO_API int32_t NAROResample_reset(int32_t handle);

/* Write the library revision (1, 0, 3). Needs no session.
 * Returns 0, or -1011 when any pointer is null (nothing is written then). */
NARO_API int32_t NAROResample_revision_query(int32_t *out_major, int32_t *out_minor,
                                             int32_t *out_revision);

/* Take the oldest error code posted during the latest process call: the code
 * goes to *out_code (0 when none is left) and its message into message
 * (length characters including the terminator; longer texts are cut, the rest
 * of the buffer is filled with zeros).
 * Returns 0, -1017, -1011 (out_code or message null) or -1016 (length <= 0);
 * on an error the queue is untouched. */
NARO_API int32_t NAROResample_get_error(int32_t handle, int32_t *out_code, int32_t length,
                                        char *message);

/* Write the message of any code (0 or -1000 to -1024) into message, as
 * NAROResample_get_error does. Needs no session.
 * Returns 0, -1011 (message null) or -1016 (length <= 0 or unknown code). */
NARO_API int32_t NAROResample_error_message(int32_t code, int32_t length, char *message);

/*
 * Choose order mode (max_order > 0) or edge mode (max_order 0) and the record
 * span of 1/order_resolution revolutions; only while idle. The record length
 * (points per record and channel) is written through out_record_length when
 * that is not null: in order mode the smallest power of two >= 5.12 x
 * max_order / order_resolution, in edge mode pulses_per_rev / order_resolution
 * rounded. Rebuilds the data FIFO (buffered samples are dropped).
 * Returns 0, -1017, -1016 (order_resolution <= 0 or NaN, max_order < 0 or NaN,
 * order_resolution > max_order > 0, a record length out of range, or order
 * mode with block_size not a multiple of 64 up to 32768), -1009 (not idle) or
 * -1010 (out of memory; the previous settings stay in force).
 */
NARO_API int32_t NAROResample_order_setup(int32_t handle, double order_resolution,
                                          double max_order, int32_t *out_record_length);

/* Set the arm sweep; only while idle. arm_start and arm_stop in RPM
 * (0 <= arm_start < arm_stop), arm_delta > 0 (RPM for RPM steps, seconds for
 * time steps), arm_mode NARO_ARM_RISING, NARO_ARM_FALLING or NARO_ARM_BOTH.
 * Every value must be finite; with RPM steps (NARO_ARM_RPM_STEPS) the step
 * must move both ends of the ladder (arm_start + arm_delta != arm_start,
 * arm_stop - arm_delta != arm_stop), with time steps (NARO_ARM_TIME_STEPS) it
 * must be at least one sample period. A new sweep starts its ladder from its own settings, never from an
 * earlier arm point.
 * RPM-step arm points lie inside [arm_start, arm_stop]: a shaft beyond the
 * sweep gives none until it comes back into it. Arm points never lie before
 * the previous arm point or the last trigger, nor within one sample period
 * after them (a step the pulses cannot tell apart from the previous one is
 * passed over and the ladder catches up at a later edge), and the two-way
 * ladder turns
 * back only when two consecutive triples of edges agree that the speed has
 * turned. Time-step arm points carry the speed at their own time; with the
 * trigger at the arm point, of the steps before the first sample only one
 * triggers there, and the ladder goes on after it.
 * Returns 0, -1017, -1016 or -1009 (arguments are checked before the state). */
NARO_API int32_t NAROResample_arm_setup(int32_t handle, double arm_start, double arm_delta,
                                        double arm_stop, int32_t arm_mode);

/* Set the level crossing of the analog tachometer; only while idle. Level
 * (finite) and hysteresis (finite, >= 0) in the units of the samples, checked
 * in that order; slope NARO_SLOPE_RISING or NARO_SLOPE_FALLING.
 * Returns 0, -1017, -1016 or -1009. */
NARO_API int32_t NAROResample_analog_trigger_setup(int32_t handle, double analog_trigger_level,
                                                   double analog_trigger_hysteresis,
                                                   int32_t analog_trigger_slope);

/*
 * Feed samples and tachometer edges, run the acquisition machine and receive
 * the records it completes.
 *  num_blocks, data   num_blocks blocks, each num_channels x block_size doubles,
 *                     channel after channel (sample i of channel c in block b is
 *                     data[(b * num_channels + c) * block_size + i]); none when
 *                     num_blocks <= 0 or data is null.
 *  data_seconds, data_fraction  time of the first sample of data in seconds
 *                     (finite), in the caller's own time base; the blocks of
 *                     one call follow each other without a gap.
 *  edge_counts        null for no edges, else max(num_tach_channels, 1) counts
 *                     (a session without tach channels takes edges too: they
 *                     join the detected ones and, like supplied edges in any
 *                     session, settle the time origin when no sample has);
 *  edge_seconds, edge_fractions  per tach channel, the split times of its new
 *                     edges in the time base of data_seconds (arrays of
 *                     edge_counts[c] doubles; required when edge_counts is
 *                     given and the count is > 0).
 *  max_records        most records this call may write.
 *  output_capacity    doubles that out_data can hold; each record takes
 *                     num_channels x record_length of them: point j of channel
 *                     c of record r is out_data[(r * num_channels + c) *
 *                     record_length + j].
 *  Split times written here have whole seconds floor(t) and a fraction in
 *  [0, 1), also for times before the time origin.
 *  Optional outputs (null when not wanted): out_freq_channel (speed reference
 *  tach channel), out_records_done, out_record_seconds/_fraction/_rpm (one per
 *  record, so max_records elements each: trigger time in the time base of
 *  data_seconds and RPM), out_point_seconds/_fraction (record_length per
 *  record: time of each point), out_rpm (RPM at the latest edge, 0.0 before
 *  three edges), out_time_seconds/_fraction (time of the next sample
 *  expected), out_state (NARO_STATE_*).
 * Returns -1017, -1011 (out_data null with output_capacity > 0, or a missing
 * edge array), -1016 (non-finite data time), all before anything changes;
 * otherwise the first error posted while processing (0 if none). Drain the
 * posted errors with NAROResample_get_error. Among them, -1000 and -1001 mean
 * that the library waits for more edges or samples; -1021 (max_records
 * reached) and -1022 (out_data full) keep the pending trigger for the next
 * call; -1005 and -1006 (its samples or edges already gone) drop it, the code
 * then posted twice; -1023 reports a gap in the data. A call drops at most
 * 4096 triggers; the following calls go on. -1016 posted while processing
 * ends a time-step run whose arm_delta no longer moves the arm point (times
 * that large): the machine returns to idle.
 * -1007 reports a missing or an extra tachometer pulse, once per place, on
 * any tach channel: two consecutive pulse intervals disagree when one is more
 * than 1.5 times the other; a pair that does is judged two edges later as a
 * missing pulse (one interval holding two or more, both edges around it odd),
 * an extra one (two intervals adding up to one, the edge between them odd), a
 * stop or a start (no fault, no report), or else an unexplained fault (both
 * edges of the later interval odd). A record whose span holds an odd edge is
 * dropped before anything else can refuse it, without a further report: in
 * edge mode the edges its points lie between; in order mode its window (the
 * record's pulses plus three edges from the edge at or before the trigger,
 * whose speeds choose the FIFO level), made once its newest edge arrives;
 * when the interval ending at that edge is more than 2 % shorter than the two
 * before it predict (I[n-1]^2 / I[n-2]: a late glitch), the record is held,
 * posting nothing, until later edges show whether that edge is odd (a smooth
 * run-up or coast-down never is held). No speed is taken from a
 * triple of edges that holds an odd edge and no odd phase edge triggers;
 * records on either side are those of the run without the fault. After a gap
 * in an analog-tachometer session no interval spans the gap: -1023 alone
 * reports it. Not seen: a fault repeated on every other pulse for a long
 * stretch, or one within the first three intervals of a run.
 * -1004 drops a record whose samples no longer fit the data FIFO at the
 * shaft's speed. The slowest supported speed is
 *   RPM_min = 60 * (round(ppr / order_resolution) + 2) * sample_rate
 *             / (ppr * (S - block_size - 320)),
 * S = 32768 in order mode (each of the 7 decimation levels holds the same
 * S / sample_rate seconds), 65536 in edge mode (one level); 320 samples are
 * the interpolation margin at the deepest level (5 x 2^6). A held order-mode
 * record needs one pulse interval more: + 3 instead of + 2.
 */
NARO_API int32_t NAROResample_process(int32_t handle, int32_t num_blocks, const double *data,
                                      double data_seconds, double data_fraction,
                                      const int32_t *edge_counts,
                                      const double *const *edge_seconds,
                                      const double *const *edge_fractions,
                                      int32_t max_records, int32_t output_capacity,
                                      int32_t *out_freq_channel, int32_t *out_records_done,
                                      double *out_record_seconds, double *out_record_fraction,
                                      double *out_record_rpm, double *out_point_seconds,
                                      double *out_point_fraction, double *out_data,
                                      double *out_rpm, double *out_time_seconds,
                                      double *out_time_fraction, int32_t *out_state);

/* Return the acquisition machine to idle at once: buffered samples (and what
 * the filters remember of them), edges, the time origin and pending triggers
 * are discarded (nothing changes when already idle). Returns 0 or -1017. */
NARO_API int32_t NAROResample_abort(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* NARO_RESAMPLE_H */
