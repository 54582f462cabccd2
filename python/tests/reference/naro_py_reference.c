/*
 * naro_py_reference - drives libnaroresample from C with a scripted sequence of
 * calls read from a file, and writes everything the calls returned to stdout
 * in binary, so the Python tests can check the binding against the library
 * called directly.
 *
 * Input (native byte order):
 *   int32  cfg[16]  num_channels, num_tach_channels, oversample_rate, block_size,
 *                   pulses_per_rev, phase_ref_channel, freq_ref_channel,
 *                   arm_source, arm_count, trigger_source, trigger_count,
 *                   arm_mode, analog_slope, max_records, num_calls, setup_bits
 *                   (1 order setup, 2 arm setup, 4 analog trigger setup,
 *                   8 drain: after every call that filled max_records, call
 *                   again without data until a call delivers fewer, as
 *                   naro-track does; each of those calls is reported too)
 *   double dcfg[9]  sample_rate, trigger_spacing, order_resolution, max_order,
 *                   arm_start, arm_delta, arm_stop, analog_level, analog_hysteresis
 *   per call:
 *     int32  num_blocks, has_edges, counts[max(num_tach_channels, 1)]
 *     double data_seconds, data_fraction
 *     double data[num_blocks * num_channels * block_size]
 *     per tach record c: double seconds[counts[c]], then double fractions[counts[c]]
 * Output:
 *   int32  init status, record_length
 *   per call (in drain mode each report is preceded by int32 1, and the
 *   output ends with int32 0):
 *     int32  status, records_done, state, freq_channel
 *     double rpm, time_seconds, time_fraction
 *     double record_seconds[n], record_fraction[n], record_rpm[n]
 *     double point_seconds[n * L], point_fraction[n * L], data[n * C * L]
 *     int32  error count, codes[error count]
 */
#include <naro_resample.h>

#include <stdio.h>
#include <stdlib.h>

static FILE *in;

static void fail(const char *what)
{
    fprintf(stderr, "naro_py_reference: %s\n", what);
    exit(2);
}

static void *get(void *dst, size_t size, size_t count)
{
    if (count && fread(dst, size, count, in) != count) fail("short input");
    return dst;
}

static void put(const void *src, size_t size, size_t count)
{
    if (count && fwrite(src, size, count, stdout) != count) fail("cannot write output");
}

static void *alloc(size_t count, size_t size)
{
    void *p = calloc(count ? count : 1, size);
    if (!p) fail("out of memory");
    return p;
}


static size_t C, L, R;
static int32_t max_records;
static double *rec_s, *rec_f, *rec_rpm, *pt_s, *pt_f, *out;
static double **edge_s, **edge_f;

/* One process call and its report; returns the records it delivered. */
static int32_t call(int32_t handle, int32_t blocks, const double *data, const double *t0,
                    const int32_t *counts, int drain)
{
    int32_t freq = 0, done = 0, state = 0;
    double rpm = 0.0, ts = 0.0, tf = 0.0;
    int32_t status = NAROResample_process(
        handle, blocks, blocks > 0 ? data : NULL, t0[0], t0[1], counts,
        (const double *const *)edge_s, (const double *const *)edge_f, max_records,
        (int32_t)(R * C * L), &freq, &done, rec_s, rec_f, rec_rpm, pt_s, pt_f, out, &rpm, &ts,
        &tf, &state);
    int32_t codes[64];
    int32_t n_codes = 0;
    char message[80];
    for (int32_t code = -1; n_codes < 64;) {
        if (NAROResample_get_error(handle, &code, (int32_t)sizeof message, message) != 0 ||
            code == 0)
            break;
        codes[n_codes++] = code;
    }
    if (drain) {
        const int32_t more = 1;
        put(&more, sizeof more, 1);
    }
    int32_t ints[4] = {status, done, state, freq};
    double reals[3] = {rpm, ts, tf};
    put(ints, sizeof ints[0], 4);
    put(reals, sizeof reals[0], 3);
    const size_t n = done > 0 ? (size_t)done : 0;
    put(rec_s, sizeof(double), n);
    put(rec_f, sizeof(double), n);
    put(rec_rpm, sizeof(double), n);
    put(pt_s, sizeof(double), n * L);
    put(pt_f, sizeof(double), n * L);
    put(out, sizeof(double), n * C * L);
    put(&n_codes, sizeof n_codes, 1);
    put(codes, sizeof codes[0], (size_t)n_codes);
    return done;
}

int main(int argc, char **argv)
{
    if (argc != 2) fail("usage: naro_py_reference INPUT");
    in = fopen(argv[1], "rb");
    if (!in) fail("cannot open input");

    int32_t cfg[16];
    double dcfg[9];
    get(cfg, sizeof cfg[0], 16);
    get(dcfg, sizeof dcfg[0], 9);
    const int32_t channels = cfg[0], tach = cfg[1], block = cfg[3];
    const int32_t calls = cfg[14], setup = cfg[15];
    const int drain = (setup & 8) != 0;
    max_records = cfg[13];
    const int32_t records = tach > 0 ? tach : 1;

    int32_t handle = 0;
    int32_t status = NAROResample_init(channels, tach, dcfg[0], cfg[2], block, cfg[4], cfg[5],
                                       cfg[6], cfg[7], cfg[8], cfg[9], cfg[10], dcfg[1], 0u,
                                       &handle);
    int32_t length = cfg[4];
    if (status == 0 && (setup & 1))
        status = NAROResample_order_setup(handle, dcfg[2], dcfg[3], &length);
    if (status == 0 && (setup & 2))
        status = NAROResample_arm_setup(handle, dcfg[4], dcfg[5], dcfg[6], cfg[11]);
    if (status == 0 && (setup & 4))
        status = NAROResample_analog_trigger_setup(handle, dcfg[7], dcfg[8], cfg[12]);
    put(&status, sizeof status, 1);
    put(&length, sizeof length, 1);
    if (status != 0) return 0;

    L = (size_t)length, C = (size_t)channels, R = (size_t)max_records;
    rec_s = alloc(R, sizeof(double)), rec_f = alloc(R, sizeof(double));
    rec_rpm = alloc(R, sizeof(double));
    pt_s = alloc(R * L, sizeof(double)), pt_f = alloc(R * L, sizeof(double));
    out = alloc(R * C * L, sizeof(double));
    int32_t *counts = alloc((size_t)records, sizeof(int32_t));
    edge_s = alloc((size_t)records, sizeof(double *));
    edge_f = alloc((size_t)records, sizeof(double *));

    for (int32_t k = 0; k < calls; ++k) {
        int32_t head[2];
        double t0[2];
        get(head, sizeof head[0], 2);
        get(counts, sizeof counts[0], (size_t)records);
        get(t0, sizeof t0[0], 2);
        size_t samples = (size_t)head[0] * C * (size_t)block;
        double *data = alloc(samples, sizeof(double));
        get(data, sizeof(double), samples);
        for (int32_t c = 0; c < records; ++c) {
            edge_s[c] = alloc((size_t)counts[c], sizeof(double));
            edge_f[c] = alloc((size_t)counts[c], sizeof(double));
            get(edge_s[c], sizeof(double), (size_t)counts[c]);
            get(edge_f[c], sizeof(double), (size_t)counts[c]);
        }
        int32_t done = call(handle, head[0], data, t0, head[1] ? counts : NULL, drain);
        while (drain && done == max_records)
            done = call(handle, 0, NULL, t0, NULL, drain);
        free(data);
        for (int32_t c = 0; c < records; ++c) {
            free(edge_s[c]);
            free(edge_f[c]);
        }
    }
    if (drain) {
        const int32_t end = 0;
        put(&end, sizeof end, 1);
    }
    NAROResample_close(handle);
    free(rec_s); free(rec_f); free(rec_rpm); free(pt_s); free(pt_f); free(out);
    free(counts); free(edge_s); free(edge_f);
    fclose(in);
    return 0;
}
