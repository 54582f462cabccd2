/*
 * naro_speed.h - shaft speed estimated from the vibration itself, for
 * recordings that have no tachometer.
 *
 * A short-time spectrum of the chosen channels is searched, inside a rough RPM
 * range, for the ridge of one or more orders the machine shows; the ridge is
 * followed through time with a bounded acceleration (so a louder fixed-
 * frequency component crossing it does not capture it), refined below the bin
 * width, fused over the orders and smoothed. Each frame carries a confidence
 * in [0, 1]; where it falls below the lost threshold the speed is not
 * reported (NaN) and the estimate says so. Pulse times at a chosen number of
 * pulses per revolution follow from integrating the speed, ready to hand to
 * the resampler as tachometer edges.
 *
 * Conventions shared by every call:
 *  - Every call returns an int32 status: 0, the warning NARO_SPEED_W_PARTLY_LOST
 *    (> 0), or one of the NARO_SPEED_E_* codes (< 0).
 *  - Times are seconds from the first sample handed in; speeds are RPM.
 *  - The caller owns every buffer it passes; the library keeps no pointer to a
 *    caller's buffer after a call returns. No call keeps state between calls.
 */
#ifndef NARO_SPEED_H
#define NARO_SPEED_H

#include <stdint.h>

#define NARO_SPEED_VERSION_MAJOR 1
#define NARO_SPEED_VERSION_MINOR 0
#define NARO_SPEED_VERSION_REVISION 0

#if defined(_WIN32)
#define NARO_SPEED_API __declspec(dllexport)
#elif defined(__GNUC__)
#define NARO_SPEED_API __attribute__((visibility("default")))
#else
#define NARO_SPEED_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. The values are part of the interface and never change. */
#define NARO_SPEED_OK                   0
#define NARO_SPEED_W_PARTLY_LOST        1      /* Some frames lost the ridge; their speed is NaN. */
#define NARO_SPEED_E_NULL_POINTER   (-2001)    /* Null pointer passed. */
#define NARO_SPEED_E_INVALID_PARAMETER (-2002) /* Invalid parameter value specified. */
#define NARO_SPEED_E_TOO_SHORT      (-2003)    /* Recording shorter than one analysis frame. */
#define NARO_SPEED_E_BUFFER_TOO_SMALL (-2004)  /* Output buffer too small. */
#define NARO_SPEED_E_RIDGE_LOST     (-2005)    /* The ridge was lost in every frame. */
#define NARO_SPEED_E_NO_MEMORY      (-2006)    /* Not enough memory available. */
#define NARO_SPEED_E_INTERNAL       (-2007)    /* Internal error. */
#define NARO_SPEED_E_RANGE          (-2008)    /* The RPM range (or the order) is likely wrong. */

#define NARO_SPEED_MAX_ORDERS 8

/* Most pulses NAROSpeed_pulses gives for one curve (800 MB of times). */
#define NARO_SPEED_MAX_PULSES 100000000

/*
 * Settings of one estimate. Fill it with NAROSpeed_default_settings, then set
 * at least sample_rate, rpm_low, rpm_high and the orders.
 *  sample_rate         Hz, finite and > 0.
 *  rpm_low, rpm_high   rough range of the shaft speed, RPM, 0 < low < high; the
 *                      highest order times rpm_high / 60 must stay below half
 *                      the sample rate.
 *  orders              the orders the machine shows (for example 1, or a gear
 *                      mesh order), each finite and > 0, all different;
 *                      num_orders of them, 1 to NARO_SPEED_MAX_ORDERS. The first
 *                      is the main one; the others are fused with it.
 *  frame_seconds       analysis frame length, s; 0 chooses about eight periods
 *                      of the lowest order at rpm_low (0.05 s to 2 s).
 *  hop_seconds         frame step, s, at most frame_seconds; 0: frame / 8.
 *  smooth_seconds      span of the robust smoothing of the speed, s; 0: three times
 *                      the frame length; must be >= hop_seconds when given.
 *  max_accel_rpm_per_s largest speed change the ridge may follow, RPM/s; 0:
 *                      the whole range in one second.
 *  lost_confidence     frames whose confidence is below it are lost (speed
 *                      NaN, no pulses); in [0, 1], default 0.5. A frame of
 *                      confidence 0 is always lost.
 */
typedef struct NAROSpeed_settings {
    double sample_rate;
    double rpm_low;
    double rpm_high;
    double orders[NARO_SPEED_MAX_ORDERS];
    int32_t num_orders;
    int32_t reserved;
    double frame_seconds;
    double hop_seconds;
    double smooth_seconds;
    double max_accel_rpm_per_s;
    double lost_confidence;
} NAROSpeed_settings;

/* Fill settings with the defaults (every automatic choice, order 1, lost
 * threshold 0.5, sample_rate and the range 0).
 * Returns 0 or -2001 (settings null). */
NARO_SPEED_API int32_t NAROSpeed_default_settings(NAROSpeed_settings *settings);

/* Write through out_frames the number of frames an estimate of num_samples
 * samples per channel gives (the size of its output arrays).
 * Returns 0, -2001 (a pointer null), -2002 (settings invalid, or
 * num_samples < 0) or -2003 (fewer samples than one frame). */
NARO_SPEED_API int32_t NAROSpeed_frame_count(const NAROSpeed_settings *settings,
                                             int64_t num_samples, int32_t *out_frames);

/*
 * Estimate the shaft speed of a recording.
 *  data               num_channels x num_samples doubles, channel after channel
 *                     (sample i of channel c is data[c * num_samples + i]).
 *  channels           the num_use channels (0 .. num_channels-1, no repeats)
 *                     whose spectra are added; null uses all channels.
 *  capacity           elements each output array can hold (at least the frame
 *                     count of NAROSpeed_frame_count).
 *  out_frames         receives the frame count.
 *  out_time_seconds   centre time of each frame, s from the first sample.
 *  out_rpm            estimated speed, RPM; NaN where the frame is lost.
 *  out_confidence     0 to 1 per frame: the share of the smoothing span
 *                     supported by clear, consistent ridge observations, and
 *                     no more than the frame's own observation of the order
 *                     (or, inside a gap of at most one frame, the weaker of
 *                     the two observations that close it); a frame that sees
 *                     nothing of the order gets 0, however far the smoothing
 *                     reaches across it.
 *  out_ridge_rpm      may be null: the speed the ridge search settled on
 *                     before refinement and smoothing, RPM, every frame.
 *
 * Samples that are not finite (NaN, infinity: a dropout) are gaps: every frame
 * whose window holds one has confidence 0 and no speed; the rest of the
 * recording is estimated as usual.
 *
 * The order check. In every frame where the ridge is seen clearly, the ridge
 * of the first order is read as other orders too: the first order times 1/2,
 * 2/3, 3/4, 4/5, 5/4, 4/3, 3/2 and 2, and each further order named. Each
 * reading puts the shaft at another speed; its score is that of every named
 * order at that speed, added. A reading inside the range whose score falls
 * short of the ridge's by less than 2 dB (of one order's level) explains the
 * spectrum as well: the frame's confidence drops to 0; from 4 dB on it keeps
 * all of it, linear between. A reading outside the range counts only where it
 * scores 2 dB more than the ridge. (See NAROSpeed_estimate_anchored for the
 * reading each frame could also be, and for an anchor that fixes the ridge.)
 *
 * The range check. The range is likely wrong (-2008) when the ridge lies at
 * one of its ends in more than half of the frames, or when fewer than a third
 * of the frames' clearest moving lines (searched from half the lowest order's
 * band to twice the highest's; at least 10 dB over that band's median, at
 * least half of it moving) lie in a named order's band.
 *
 * Returns 0 (every frame confident), 1 (some frames lost: results written),
 * -2001, -2002 (settings invalid, num_channels < 1, a channel out of range or
 * repeated; nothing written), -2003, -2004 (capacity short; nothing written
 * but out_frames), -2005 (every frame lost: results written, all speeds NaN),
 * -2006, -2007 or -2008 (the range check failed: results written for
 * inspection, not for use).
 */
NARO_SPEED_API int32_t NAROSpeed_estimate(const NAROSpeed_settings *settings, const double *data,
                                          int32_t num_channels, int64_t num_samples,
                                          const int32_t *channels, int32_t num_use,
                                          int32_t capacity, int32_t *out_frames,
                                          double *out_time_seconds, double *out_rpm,
                                          double *out_confidence, double *out_ridge_rpm);

/* A point on the first order's ridge: at time_seconds (from the first
 * sample, within the recording) the first order lies at hz (its speed,
 * 60 * hz / order, within the range). */
typedef struct NAROSpeed_anchor {
    double time_seconds;
    double hz;
} NAROSpeed_anchor;

/*
 * NAROSpeed_estimate with two more things:
 *  anchor             may be null: the ridge of the frame nearest the anchor's
 *                     time passes within a bin of it, which fixes which line
 *                     is the first order (where harmonics of it are as clear);
 *                     with an anchor the order check is not made. An anchor
 *                     outside the recording or the range is refused (-2002).
 *  out_alternative    may be null: per frame, the order the first order's
 *                     ridge could as well be (the order check's reading that
 *                     took confidence from it), 0 where none did.
 * Returns as NAROSpeed_estimate.
 */
NARO_SPEED_API int32_t NAROSpeed_estimate_anchored(const NAROSpeed_settings *settings,
                                                   const NAROSpeed_anchor *anchor, const double *data,
                                                   int32_t num_channels, int64_t num_samples,
                                                   const int32_t *channels, int32_t num_use,
                                                   int32_t capacity, int32_t *out_frames,
                                                   double *out_time_seconds, double *out_rpm,
                                                   double *out_confidence, double *out_ridge_rpm,
                                                   double *out_alternative);

/*
 * Pulse times from a speed curve: the shaft angle is the integral of the
 * speed (linear between frames) over each stretch of frames whose confidence
 * is at least min_confidence and whose RPM is finite and > 0; a pulse falls at
 * every whole 1/pulses_per_rev revolution of it, counted from the start of
 * the stretch (a pulse at that start). Lost stretches give no pulses, so the
 * angle starts again after each gap.
 *  time_seconds, rpm, confidence   num_frames values each, times increasing.
 *  pulses_per_rev     > 0.
 *  capacity           doubles out_times can hold; with out_times null only
 *                     the count is written, worked out without placing the
 *                     pulses (nothing is allocated, whatever the count).
 *  out_count          receives the number of pulses (also when -2004).
 * Returns 0, -2001 (an input or out_count null), -2002 (num_frames < 0,
 * pulses_per_rev < 1, min_confidence not finite, times not increasing, or
 * a curve giving more than NARO_SPEED_MAX_PULSES pulses, refused before
 * anything is written) or -2004 (capacity short; nothing written to
 * out_times). No call allocates memory.
 */
NARO_SPEED_API int32_t NAROSpeed_pulses(const double *time_seconds, const double *rpm,
                                        const double *confidence, int32_t num_frames,
                                        int32_t pulses_per_rev, double min_confidence,
                                        int32_t capacity, int32_t *out_count, double *out_times);

/* Write the message of a status code (0, 1 or -2001 to -2008) into message
 * (length characters including the terminator; longer texts are cut).
 * Returns 0, -2001 (message null) or -2002 (length <= 0 or unknown code). */
NARO_SPEED_API int32_t NAROSpeed_status_message(int32_t code, int32_t length, char *message);

#ifdef __cplusplus
}
#endif

#endif /* NARO_SPEED_H */
