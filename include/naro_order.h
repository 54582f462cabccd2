/*
 * naro_order.h - order waveforms and envelopes with a Vold-Kalman order
 * filter (second generation): for each order k of a shaft whose angle is
 * theta(n) revolutions at sample n, the complex envelope a_k(n) minimises
 *
 *     sum_n |x(n) - sum_k a_k(n) exp(i 2 pi k theta(n))|^2
 *       + sum_k sum_n r_k(n)^2 |p-th difference of a_k at n|^2
 *
 * solved as one banded Hermitian positive-definite system (LAPACK zpbtrf and
 * zpbtrs; an order alone has a real matrix: dpbtrf and dpbtrs), linear in
 * the record length. Orders of one or more shafts may be
 * extracted jointly (crossing orders are separated) or one by one. r follows
 * from the requested -3 dB bandwidth (docs/order.md derives it).
 *
 * Conventions shared by every call:
 *  - Every call returns an int32 status: 0, a warning NARO_ORDER_W_* (> 0:
 *    results written) or an error NARO_ORDER_E_* (< 0: nothing written
 *    unless the call says otherwise).
 *  - Sample n is taken at n / sample_rate seconds; pulse times are seconds on
 *    the same clock (from the first sample). Speeds are RPM; angles
 *    revolutions; phases radians.
 *  - Input samples are laid out channel after channel (sample i of channel c
 *    of a block of count samples is data[c * count + i]). Outputs are laid out
 *    time x channel x order: element (n, c, k) is at (n * C + c) * K + k, K
 *    being the number of orders of all shafts together, shaft 0's first.
 *  - The complex envelope e_k = 2 a_k is written as (re, im) pairs: |e_k| is
 *    the order's amplitude (peak), arg e_k its phase against the shaft angle;
 *    the waveform is Re(e_k exp(i 2 pi k theta)).
 *  - The shaft angle from pulses: pulse j of a shaft is at j / pulses_per_rev
 *    revolutions; between pulses the angle is the monotone piecewise-cubic
 *    Hermite interpolant through them (Fritsch-Carlson slopes: weighted
 *    harmonic means inside, the shape-preserving three-point formula at the
 *    ends); before the first and after the last pulse it goes on at the end
 *    slope. From speed: theta(0) = 0, theta(n) = theta(n-1) +
 *    (rpm(n-1) + rpm(n)) / (120 sample_rate). The same angle gives the phase
 *    of the waveform and of the envelope.
 *  - The caller owns every buffer it passes; no call keeps a pointer to one.
 */
#ifndef NARO_ORDER_H
#define NARO_ORDER_H

#include <stdint.h>

#define NARO_ORDER_VERSION_MAJOR 1
#define NARO_ORDER_VERSION_MINOR 0
#define NARO_ORDER_VERSION_REVISION 0

#if defined(_WIN32)
#define NARO_ORDER_API __declspec(dllexport)
#elif defined(__GNUC__)
#define NARO_ORDER_API __attribute__((visibility("default")))
#else
#define NARO_ORDER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. The values are part of the interface and never change. */
#define NARO_ORDER_OK                     0
#define NARO_ORDER_W_SHORT_RECORD         1      /* Record shorter than twice the filter's settling: no sample is free of the edges. */
#define NARO_ORDER_W_EXTRAPOLATED         2      /* Samples more than one pulse interval outside the pulses: angle extrapolated at constant speed. */
#define NARO_ORDER_W_LOW_PRECISION        3      /* Bandwidth so narrow for the sample rate that the solution loses precision. */
/* Precision: the band holds entries near 4^p r^2 beside the data's 1, so
 * about eps 4^p r^2 of the envelope is lost to rounding (measured errors stay
 * 5 to 50 times below that; joint extraction counts it 100 times, its data
 * term having rank one per sample). Above 1e-2 the result carries warning 3,
 * above 0.5 it is refused (-3014). For p = 2 one by one that is bandwidth /
 * sample rate below about 3e-4 (warned) and 1e-4 (refused); decimate
 * narrow-band work first. */
#define NARO_ORDER_E_NULL_POINTER     (-3001)    /* Null pointer passed. */
#define NARO_ORDER_E_INVALID_PARAMETER (-3002)   /* Invalid parameter value specified. */
#define NARO_ORDER_E_NOT_FINITE       (-3003)    /* A sample, pulse time or speed is NaN or infinite. */
#define NARO_ORDER_E_ANGLE_BACKWARDS  (-3004)    /* Pulse times not increasing, or a negative speed. */
#define NARO_ORDER_E_TOO_FEW_PULSES   (-3005)    /* Fewer than three pulses for a shaft. */
#define NARO_ORDER_E_TOO_SHORT        (-3006)    /* Record too short for the filter order. */
#define NARO_ORDER_E_BANDWIDTH        (-3007)    /* Bandwidth at or above the spacing of two orders of a shaft. */
#define NARO_ORDER_E_ABOVE_NYQUIST    (-3008)    /* An order reaches half the sample rate. */
#define NARO_ORDER_E_FULL             (-3009)    /* Stream full: pull results before pushing more. */
#define NARO_ORDER_E_STATE            (-3010)    /* Call not allowed in the stream's state. */
#define NARO_ORDER_E_SOLVER           (-3011)    /* The banded system is not positive definite. */
#define NARO_ORDER_E_NO_MEMORY        (-3012)    /* Not enough memory available. */
#define NARO_ORDER_E_INTERNAL         (-3013)    /* Internal error. */
#define NARO_ORDER_E_ILL_CONDITIONED  (-3014)    /* Bandwidth too narrow for the sample rate to be solved in double precision. */

#define NARO_ORDER_MAX_SHAFTS 4
#define NARO_ORDER_MAX_ORDERS 16 /* all shafts together */

#define NARO_ORDER_BANDWIDTH_HZ 0       /* bandwidth in Hz, the same for every order */
#define NARO_ORDER_BANDWIDTH_FRACTION 1 /* bandwidth a fraction of each order's frequency */

/*
 * Settings of one extraction. Fill with NAROOrder_default_settings, then set
 * at least sample_rate, the shafts and their orders.
 *  sample_rate        Hz, finite and > 0.
 *  num_shafts         1 to NARO_ORDER_MAX_SHAFTS.
 *  pulses_per_rev     per shaft: > 0, the angle comes from pulse times;
 *                     0, from a speed (RPM) per sample.
 *  num_orders         per shaft, >= 1; all shafts together at most
 *                     NARO_ORDER_MAX_ORDERS.
 *  orders             shaft 0's orders, then shaft 1's ...: finite, > 0,
 *                     all different within a shaft.
 *  filter_order       p, the order of the difference: 1, 2 (default) or 3.
 *  bandwidth_mode     NARO_ORDER_BANDWIDTH_HZ or _FRACTION.
 *  bandwidth          the full -3 dB bandwidth: Hz (default 2), or the
 *                     fraction of the order's frequency (0 < f < 1); below
 *                     half the sample rate.
 *  min_bandwidth_hz   fraction mode: no order's bandwidth falls below it
 *                     (default 1 Hz; > 0). It also sets the stream's overlap.
 *  joint              1 (default): all orders in one system, crossing orders
 *                     separated; 0: each order alone (where two orders cross
 *                     each sees the other as a beat).
 *  segment_samples    streaming: samples handed out per solved segment, 0
 *                     chooses eight times the overlap (at least 1024).
 *  overlap_samples    streaming: samples each window reaches beyond its
 *                     segment on both sides; 0 chooses it from the filter's
 *                     decay (see NAROOrder_stream_open). Orders solved
 *                     jointly that cross are tied to each other for as long
 *                     as they are within a few bandwidths: a window cut
 *                     inside a crossing needs an overlap covering that
 *                     stretch (twice the time the two orders take to move
 *                     five bandwidths apart is ample).
 */
typedef struct NAROOrder_settings {
    double sample_rate;
    int32_t num_shafts;
    int32_t filter_order;
    int32_t pulses_per_rev[NARO_ORDER_MAX_SHAFTS];
    int32_t num_orders[NARO_ORDER_MAX_SHAFTS];
    double orders[NARO_ORDER_MAX_ORDERS];
    int32_t bandwidth_mode;
    int32_t joint;
    double bandwidth;
    double min_bandwidth_hz;
    int64_t segment_samples;
    int64_t overlap_samples;
} NAROOrder_settings;

/*
 * The angle source of every shaft, for one call. For a shaft with
 * pulses_per_rev > 0: pulse_times[s] holds num_pulses[s] times, s; rpm[s] is
 * not read (may be null). For a shaft with pulses_per_rev 0: rpm[s] holds one
 * speed per sample of the call (count of NAROOrder_stream_push, num_samples
 * of NAROOrder_extract); pulse_times[s] is not read.
 * In a stream, each push hands the pulses that arrived since the last push.
 */
typedef struct NAROOrder_shafts {
    const double *pulse_times[NARO_ORDER_MAX_SHAFTS];
    int64_t num_pulses[NARO_ORDER_MAX_SHAFTS];
    const double *rpm[NARO_ORDER_MAX_SHAFTS];
} NAROOrder_shafts;

/* Fill settings with the defaults: one shaft at 1 pulse per revolution, order
 * 1, p = 2, bandwidth 2 Hz, joint, min_bandwidth_hz 1, automatic segments,
 * sample_rate 0. Returns 0 or -3001 (settings null). */
NARO_ORDER_API int32_t NAROOrder_default_settings(NAROOrder_settings *settings);

/*
 * The filter the settings give, for planning: the weight r of the narrowest
 * bandwidth the settings allow (bandwidth in Hz mode, min_bandwidth_hz in
 * fraction mode), the settling (samples for an edge transient to fall to
 * 1e-3 of its size), the stream's overlap on each side of a segment and its
 * segment length, and its latency (segment + overlap samples). Any output
 * pointer may be null.
 * Returns 0, -3001 (settings null) or -3002.
 */
NARO_ORDER_API int32_t NAROOrder_filter_info(const NAROOrder_settings *settings, double *out_r,
                                             int64_t *out_settling, int64_t *out_overlap,
                                             int64_t *out_segment, int64_t *out_latency);

/*
 * The angle (revolutions) and speed (RPM) of one shaft at every sample, by the
 * interpolation stated above. pulses_per_rev > 0: from num_pulses pulse times
 * (rpm not read); 0: from rpm (num_samples values; pulse_times not read).
 * out_revs, out_rpm: num_samples doubles each; either may be null.
 * Returns 0, 2 (extrapolated), -3001, -3002 (sample_rate <= 0 or not finite,
 * num_samples < 1, pulses_per_rev < 0), -3003, -3004 or -3005.
 */
NARO_ORDER_API int32_t NAROOrder_shaft_angle(double sample_rate, int64_t num_samples,
                                             int32_t pulses_per_rev, const double *pulse_times,
                                             int64_t num_pulses, const double *rpm, double *out_revs,
                                             double *out_rpm);

/*
 * Extract the orders of a whole record.
 *  data           num_channels x num_samples doubles, channel after channel.
 *  shafts         the angle source of each shaft (see NAROOrder_shafts).
 *  out_envelope   num_samples x num_channels x K complex values as (re, im)
 *                 pairs (2 doubles each), or null.
 *  out_waveform   num_samples x num_channels x K doubles, or null.
 * Memory: about (p K + 1) K 16 bytes per sample jointly, (p + 1) 16
 * decoupled, besides the outputs; NAROOrder_stream_* bound it by a segment.
 * Returns 0, a warning (1 short record, 2 extrapolated angle, 3 low
 * precision; results written), -3001, -3002 (settings, num_channels < 1,
 * num_samples < 1), -3003, -3004, -3005, -3006 (num_samples <= p),
 * -3007 (bandwidth at or above the spacing of two orders of one shaft at the
 * shaft's highest speed in the record), -3008 (an order at or above half
 * the sample rate at some sample), -3011, -3012, -3013 or -3014.
 */
NARO_ORDER_API int32_t NAROOrder_extract(const NAROOrder_settings *settings, const double *data,
                                         int32_t num_channels, int64_t num_samples,
                                         const NAROOrder_shafts *shafts, double *out_envelope,
                                         double *out_waveform);

/*
 * Streaming: samples are pushed in blocks and results pulled in the same
 * layout as NAROOrder_extract's. The stream solves segments of L =
 * segment_samples samples, each on a window reaching G = overlap samples
 * beyond it on both sides (clipped at the record's start and, after
 * NAROOrder_stream_finish, at its end), and hands out only the segment. The
 * result of sample n is ready once sample (floor(n / L) + 1) L + G - 1 has
 * been pushed (and, for a pulse shaft, two pulses after that sample's time
 * have arrived): a latency of at most L + G samples. G is chosen so that the
 * cut's transient has fallen to 1e-9 of its size; away from the record's own
 * edges the results equal NAROOrder_extract's within 1e-6 of the largest
 * envelope. Memory is a few windows of L + 2 G samples, whatever the length.
 * Checks that need the whole record (-3007) are not made.
 */
typedef struct NAROOrder_stream NAROOrder_stream;

/* Open a stream for num_channels channels. Returns 0, -3001, -3002, -3012,
 * -3014 (the narrowest bandwidth allowed cannot be solved). */
NARO_ORDER_API int32_t NAROOrder_stream_open(const NAROOrder_settings *settings, int32_t num_channels,
                                             NAROOrder_stream **out_stream);

/*
 * Push count samples per channel (channel after channel), and each shaft's
 * new pulses or speeds. count may be 0 (pulses only); at most segment_samples
 * per call. Ready segments are solved during the call.
 * Returns 0, 2 (extrapolated), -3001, -3002 (count < 0 or above the
 * segment), -3003, -3004, -3008, -3009 (results waiting: pull first; nothing
 * taken), -3010 (after finish or an error), -3011, -3012, -3013. After an
 * error other than -3001, -3002, -3003, -3004 and -3009 the stream takes no
 * more data.
 */
NARO_ORDER_API int32_t NAROOrder_stream_push(NAROOrder_stream *stream, const double *data, int64_t count,
                                             const NAROOrder_shafts *shafts);

/*
 * No more data: the rest is solved with the record's true end as its edge
 * and can be pulled. Returns like NAROOrder_stream_push (-3005: a pulse
 * shaft got fewer than three pulses; -3006: fewer samples than p + 1;
 * 1: the record was shorter than twice the settling).
 */
NARO_ORDER_API int32_t NAROOrder_stream_finish(NAROOrder_stream *stream);

/*
 * Take up to capacity solved samples (each num_channels x K envelopes and
 * waveforms; either output may be null). out_count gets the number taken,
 * out_first (may be null) the index of the first. Returns 0, -3001, -3002.
 */
NARO_ORDER_API int32_t NAROOrder_stream_pull(NAROOrder_stream *stream, int64_t capacity, int64_t *out_count,
                                             int64_t *out_first, double *out_envelope, double *out_waveform);

/* Release a stream (null is accepted). Returns 0. */
NARO_ORDER_API int32_t NAROOrder_stream_close(NAROOrder_stream *stream);

/* Write the message of a status code (0, 1 to 3, -3001 to -3014) into
 * message (length characters including the terminator; longer texts are
 * cut). Returns 0, -3001 (message null) or -3002 (length <= 0 or unknown). */
NARO_ORDER_API int32_t NAROOrder_status_message(int32_t code, int32_t length, char *message);

#ifdef __cplusplus
}
#endif

#endif /* NARO_ORDER_H */
