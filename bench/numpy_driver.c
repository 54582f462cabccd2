/* The library driven from C as an acquisition driver drives it, for
 * bench/compare_numpy.py: the same recording, settings and calls as the
 * Python path (Session.track), without Python between the calls.
 *
 *   naro_numpy_driver DATA EDGES CHANNELS PPR BLOCK RATE T0 ORDER_RES MAX_ORDER
 *                     ARM_START ARM_DELTA ARM_STOP BLOCKS_PER_CALL MAX_RECORDS REPEAT
 *
 * DATA: float64 samples in the library's block layout (block after block,
 * each CHANNELS x BLOCK, channel after channel); EDGES: float64 edge times in
 * seconds of the recording's time base (the first sample at T0 seconds).
 * Each process call takes BLOCKS_PER_CALL blocks and the edges before the end
 * of its samples (the last call the rest); a call that fills MAX_RECORDS, or
 * reports records held back, is followed by calls without data until they
 * are out. Prints one line: "records R calls C cpu S", S the process CPU
 * time of the process calls of the fastest of REPEAT runs (fresh sessions;
 * at least two). Memory the process has touched stays with it, as in a
 * driver that runs for long: a session's first touch of its rings (page
 * faults, which would count in the CPU time) falls on the first run only.
 */
#include <malloc.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "naro_resample.h"

static double cpu_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static double *read_doubles(const char *path, long *count) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    const long bytes = ftell(f);
    fseek(f, 0, SEEK_SET);
    double *v = malloc(bytes > 0 ? (size_t)bytes : 1);
    if (v && fread(v, 1, (size_t)bytes, f) != (size_t)bytes) {
        free(v);
        v = NULL;
    }
    fclose(f);
    *count = bytes / (long)sizeof(double);
    return v;
}

/* Posted errors of the latest call: 1 when records were held back (-1021,
 * -1022), 0 otherwise; -1 on an error other than waiting for edges or
 * samples (-1000, -1001) or a trigger left for later. */
static int drain_errors(int32_t h) {
    int held = 0;
    char message[160];
    for (;;) {
        int32_t code = 0;
        if (NAROResample_get_error(h, &code, (int32_t)sizeof message, message) != 0 || code == 0) break;
        if (code == -1021 || code == -1022)
            held = 1;
        else if (code != -1000 && code != -1001) {
            fprintf(stderr, "naro_numpy_driver: %d %s\n", code, message);
            return -1;
        }
    }
    return held;
}

struct settings {
    int32_t channels, ppr, block, blocks_per_call, max_records;
    double rate, t0, order_res, max_order, arm_start, arm_delta, arm_stop;
};

/* One run on a fresh session; returns the CPU seconds of its process calls,
 * or a negative value on failure. */
static double run(const struct settings *s, const double *data, long blocks, const double *edges, long n_edges,
                  long *records, long *calls) {
    int32_t h = 0, length = 0;
    if (NAROResample_init(s->channels, 1, s->rate, NARO_OVERSAMPLE_1, s->block, s->ppr, 0, 0, NARO_ARM_RPM_STEPS,
                          0, 0, 1, 0.0, 0, &h) != 0)
        return -1;
    if (NAROResample_order_setup(h, s->order_res, s->max_order, &length) != 0 ||
        NAROResample_arm_setup(h, s->arm_start, s->arm_delta, s->arm_stop, NARO_ARM_RISING) != 0) {
        NAROResample_close(h);
        return -1;
    }
    const int32_t capacity = s->max_records * s->channels * length;
    double *out = malloc(sizeof(double) * (size_t)capacity);
    double *rec = malloc(sizeof(double) * 3 * (size_t)s->max_records);
    double *edge_s = malloc(sizeof(double) * (size_t)(n_edges + 1));
    double *edge_f = malloc(sizeof(double) * (size_t)(n_edges + 1));
    if (!out || !rec || !edge_s || !edge_f) {
        free(out), free(rec), free(edge_s), free(edge_f);
        NAROResample_close(h);
        return -1;
    }
    for (long k = 0; k < n_edges; ++k) {
        edge_s[k] = floor(edges[k]);
        edge_f[k] = edges[k] - edge_s[k];
    }
    const double t0_s = floor(s->t0), t0_f = s->t0 - t0_s;
    const long n_calls = blocks > 0 ? (blocks + s->blocks_per_call - 1) / s->blocks_per_call : 1;
    long next_edge = 0;
    double busy = 0.0;
    int failed = 0;
    *records = 0;
    *calls = 0;
    for (long k = 0; k < n_calls && !failed; ++k) {
        const long first = k * s->blocks_per_call;
        const long count = (blocks - first < s->blocks_per_call) ? blocks - first : s->blocks_per_call;
        const double end_time = (double)((first + count) * s->block) / s->rate;
        long stop = next_edge;
        if (k == n_calls - 1)
            stop = n_edges;
        else
            while (stop < n_edges && (edge_s[stop] - t0_s) + (edge_f[stop] - t0_f) < end_time) ++stop;
        const int32_t n_new = (int32_t)(stop - next_edge);
        const double *es = edge_s + next_edge, *ef = edge_f + next_edge;
        int32_t done = 0;
        const double t = cpu_now();
        NAROResample_process(h, (int32_t)count, data + first * (long)s->channels * s->block, t0_s,
                             t0_f + (double)(first * s->block) / s->rate, &n_new, &es, &ef, s->max_records, capacity,
                             NULL, &done, rec, rec + s->max_records, rec + 2 * s->max_records, NULL, NULL, out, NULL,
                             NULL, NULL, NULL);
        int held = drain_errors(h);
        busy += cpu_now() - t;
        ++*calls;
        *records += done;
        next_edge = stop;
        if (held < 0) failed = 1;
        /* Records held back: calls without data until they are out. */
        while (!failed && (held > 0 || done >= s->max_records)) {
            const double t1 = cpu_now();
            NAROResample_process(h, 0, NULL, 0.0, 0.0, NULL, NULL, NULL, s->max_records, capacity, NULL, &done, rec,
                                 rec + s->max_records, rec + 2 * s->max_records, NULL, NULL, out, NULL, NULL, NULL,
                                 NULL);
            held = drain_errors(h);
            busy += cpu_now() - t1;
            ++*calls;
            *records += done;
            if (held < 0) failed = 1;
            if (done == 0 && held == 0) break;
        }
    }
    free(out), free(rec), free(edge_s), free(edge_f);
    NAROResample_close(h);
    return failed ? -1.0 : busy;
}

int main(int argc, char **argv) {
    if (argc != 16) {
        fprintf(stderr,
                "usage: %s DATA EDGES CHANNELS PPR BLOCK RATE T0 ORDER_RES MAX_ORDER ARM_START ARM_DELTA "
                "ARM_STOP BLOCKS_PER_CALL MAX_RECORDS REPEAT\n",
                argv[0]);
        return 2;
    }
    struct settings s;
    s.channels = atoi(argv[3]);
    s.ppr = atoi(argv[4]);
    s.block = atoi(argv[5]);
    s.rate = atof(argv[6]);
    s.t0 = atof(argv[7]);
    s.order_res = atof(argv[8]);
    s.max_order = atof(argv[9]);
    s.arm_start = atof(argv[10]);
    s.arm_delta = atof(argv[11]);
    s.arm_stop = atof(argv[12]);
    s.blocks_per_call = atoi(argv[13]);
    s.max_records = atoi(argv[14]);
    const int repeat = atoi(argv[15]);
    long n_data = 0, n_edges = 0;
    double *data = read_doubles(argv[1], &n_data);
    double *edges = read_doubles(argv[2], &n_edges);
    if (!data || !edges || s.channels < 1 || s.block < 1 || s.blocks_per_call < 1 || s.max_records < 1) {
        fprintf(stderr, "%s: cannot read the recording or bad settings\n", argv[0]);
        return 1;
    }
    /* Freed sessions stay in the heap, for the next run to reuse. */
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    const long blocks = n_data / ((long)s.channels * s.block);
    double best = -1.0;
    long records = 0, calls = 0;
    for (int r = 0; r < (repeat > 2 ? repeat : 2); ++r) {
        const double secs = run(&s, data, blocks, edges, n_edges, &records, &calls);
        if (secs < 0) {
            fprintf(stderr, "%s: the run failed\n", argv[0]);
            return 1;
        }
        if (best < 0 || secs < best) best = secs;
    }
    printf("records %ld calls %ld cpu %.6f\n", records, calls, best);
    free(data);
    free(edges);
    return 0;
}
