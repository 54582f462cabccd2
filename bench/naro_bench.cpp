// Speed of the vector loops against the plain reference loops, and of the
// edge look-ups as the tach rings fill, in one run.
//
//   scripts/bench            (builds build/bench and runs this program)
//   naro_bench [--quick] [--part N]
//                            (--quick: shorter runs, rougher figures;
//                             --part N: only section N, 1 to 5)
//
// Prints, for the plain loops and for every vector variant this processor
// runs, absolute figures and the speed-up over plain:
//   1. one filter stage (64 taps, blocks of 1024 inputs), decimation 1 and 2:
//      ns per output and multiply-adds per cycle;
//   2. the whole decimation cascade of the order layout, oversample rates 1
//      and 2, driven through NAROResample_process: ns per input sample;
//   3. the ten-tap interpolation: ns per output point;
//   4. end to end: 16 channels at 51200 Hz, process calls of 1024-sample
//      blocks in order mode (max_order 20, order_resolution 1) on a synthetic
//      run-up with tachometer edges (after an untimed quiet lead-in that
//      brings the session to its steady state): real-time factor and input
//      samples per second, and whether the records of the fast and the plain
//      run are the same bit for bit.
//   5. edge look-ups as the tach rings fill, through NAROResample_process at
//      a constant shaft speed:
//      - per-record cost with a nearly empty tach ring and with 32768 edges
//        held (filled before the first sample), and their ratio: 1 channel at
//        1 pulse per revolution; 16 channels with a 1/rev phase channel that
//        triggers and a 60-pulse speed channel (a record per revolution);
//      - 1 channel, 360 pulses per revolution, a record on every edge (edge
//        mode, order_resolution 360) over 10 s of signal: real-time factor;
//      - one call that writes 15,000 records with a full ring: its time;
//      - N sessions (the 16-channel set-up) on N threads against one thread
//        running them in turn, N the number of cores (at least 2, at most 8):
//        elapsed times, their ratio, and the core count and load average
//        (/proc/loadavg) seen at the start; other work on the machine lowers
//        the ratio.
// Times are the processing time of the benchmark's thread (the time it waited
// for a core while other programs ran is left out; section 5's threads row
// alone measures elapsed time, which is what threads save). Every repetition runs the
// plain loops and a vector variant back to back on the same work, and the
// speed-up printed is the median of those per-pair ratios, with their minimum
// and maximum: one slowed run moves one pair, not the figure. Absolute times
// are medians too. Multiply-adds are given per ns, per cycle (the clock
// measured here with a chain of dependent integer multiplies, three cycles
// each) and as a fraction of this core's peak, measured here with independent
// chains of vector multiplies and adds of the widest variant (and, for
// comparison only, with fused multiply-adds, which the loops cannot use).
// The end-to-end section adds the real-time factor that the cascade's
// multiply-adds alone would reach at that peak.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "naro_resample.h"
#include "resample/resample.h"
#include "sample/fir_stage.h"
#include "simd/dispatch.h"

namespace {

using naro::kFirTaps;
bool g_quick = false;

// Lines of the closing summary: the automatic choice against the goals.
std::vector<std::string> g_summary;

void note(const char *fmt, double a, double b, double goal, bool reached) {
    char line[200];
    std::snprintf(line, sizeof line, fmt, a, b, goal);
    g_summary.push_back(std::string(line) + (reached ? "   reached" : "   NOT reached"));
}

// Time spent running on a processor by this thread, in seconds: on a machine
// shared with other work, the time this thread waited for a core is left out.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double seconds_since(double t0) { return cpu_now() - t0; }

// Core clock in GHz from a chain of dependent integer multiplies (three
// cycles each on current x86-64 cores; a chain of adds of a constant is no
// clock on cores that fold them), or 0 when unknown.
double measure_clock_ghz() {
#if defined(__x86_64__)
    double best = 0.0;
    for (int rep = 0; rep < 5; ++rep) {
        const long iterations = 2'000'000;  // x 8 multiplies
        std::uint64_t x = 1, y = 3;
        const auto t0 = cpu_now();
        for (long i = 0; i < iterations; ++i) {
            asm volatile(
                "imul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0\n\t"
                "imul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0"
                : "+r"(x)
                : "r"(y));
        }
        const double ns = seconds_since(t0) * 1e9;
        best = std::max(best, iterations * 8.0 * 3.0 / ns);
    }
    return best;
#else
    return 0.0;
#endif
}

// Peak multiply-adds per ns of this core: twelve independent chains of a
// vector multiply (by an opaque 1.0) and a vector add, as wide as the widest
// variant this processor runs. The same separate multiply and add as the
// filter loops, without a single load. The best of 40 short windows: on a
// shared machine a window now and then loses cycles it is charged for, and a
// peak measured low would inflate every fraction of it.
// The same chains with one fused multiply-add per step are measured for
// comparison only: a fused multiply-add rounds once where the filter sums
// round twice, so the loops cannot use it without changing the last bit of
// their results.
#if defined(__x86_64__)
// One function per width and kind of step, each compiled for its instruction
// set; STEP advances chain i (m[i], a[i]) by one multiply-add.
#define NARO_PEAK_CHAINS(NAME, TARGET, VEC, SET1, ADD, LANES, STEP)                                 \
    __attribute__((target(TARGET))) double NAME(int windows = 40, long iterations = 250'000) {     \
        VEC one = SET1(1.0);                                                                       \
        asm volatile("" : "+v"(one));                                                              \
        VEC m[12], a[12];                                                                          \
        for (int i = 0; i < 12; ++i) {                                                             \
            m[i] = SET1(0.5 + i);                                                                  \
            a[i] = SET1(0.0);                                                                      \
        }                                                                                          \
        double best = 0.0;                                                                         \
        for (int rep = 0; rep < windows; ++rep) {                                                  \
            const auto t0 = cpu_now();                                                             \
            for (long k = 0; k < iterations; ++k) {                                                \
                _Pragma("GCC unroll 12") for (int i = 0; i < 12; ++i) { STEP; }                    \
            }                                                                                      \
            best = std::max(best, iterations * 12.0 * LANES / (seconds_since(t0) * 1e9));          \
        }                                                                                          \
        for (int i = 1; i < 12; ++i) a[0] = ADD(a[0], a[i]);                                       \
        asm volatile("" : : "v"(a[0]), "v"(m[0]));                                                 \
        return best;                                                                               \
    }
NARO_PEAK_CHAINS(peak_avx512, "avx512f", __m512d, _mm512_set1_pd, _mm512_add_pd, 8,
                 m[i] = _mm512_mul_pd(m[i], one); a[i] = _mm512_add_pd(a[i], m[i]))
NARO_PEAK_CHAINS(peak_avx2, "avx2", __m256d, _mm256_set1_pd, _mm256_add_pd, 4,
                 m[i] = _mm256_mul_pd(m[i], one); a[i] = _mm256_add_pd(a[i], m[i]))
NARO_PEAK_CHAINS(peak_sse2, "sse2", __m128d, _mm_set1_pd, _mm_add_pd, 2,
                 m[i] = _mm_mul_pd(m[i], one); a[i] = _mm_add_pd(a[i], m[i]))
NARO_PEAK_CHAINS(fused_avx512, "avx512f", __m512d, _mm512_set1_pd, _mm512_add_pd, 8,
                 a[i] = _mm512_fmadd_pd(m[i], one, a[i]))
NARO_PEAK_CHAINS(fused_avx2, "avx2,fma", __m256d, _mm256_set1_pd, _mm256_add_pd, 4,
                 a[i] = _mm256_fmadd_pd(m[i], one, a[i]))
#undef NARO_PEAK_CHAINS
#endif

// The peak: the best of `windows` windows of `iterations` steps (the default:
// 40 windows of about a millisecond; a pair of runs below takes 3 of a tenth).
double measure_peak_macs_per_ns(int windows = 40, long iterations = 250'000) {
#if defined(__x86_64__)
    switch (naro::simd_widest_path()) {
    case naro::kSimdAvx512: return peak_avx512(windows, iterations);
    case naro::kSimdAvx2: return peak_avx2(windows, iterations);
    default: return peak_sse2(windows, iterations);
    }
#else
    (void)windows;
    (void)iterations;
    return 0.0;
#endif
}

// The peak measured right beside a timed run, for the fraction of it that the
// run reached: short enough to repeat for every pair.
double peak_beside() { return measure_peak_macs_per_ns(3, 25'000); }

// 512-bit loads per ns: twelve independent loads per step from a buffer in
// the first-level cache, nothing else.
#if defined(__x86_64__)
__attribute__((target("avx512f"))) double measure_loads_per_ns() {
    alignas(64) static double buf[12 * 8];
    for (int i = 0; i < 12 * 8; ++i) buf[i] = i;
    double best = 0.0;
    for (int rep = 0; rep < 20; ++rep) {
        const long iterations = 100'000;
        const double t0 = cpu_now();
        for (long k = 0; k < iterations; ++k) {
            asm volatile(
                "vmovapd (%0), %%zmm16\n\tvmovapd 64(%0), %%zmm17\n\tvmovapd 128(%0), %%zmm18\n\t"
                "vmovapd 192(%0), %%zmm19\n\tvmovapd 256(%0), %%zmm20\n\tvmovapd 320(%0), %%zmm21\n\t"
                "vmovapd 384(%0), %%zmm22\n\tvmovapd 448(%0), %%zmm23\n\tvmovapd 512(%0), %%zmm24\n\t"
                "vmovapd 576(%0), %%zmm25\n\tvmovapd 640(%0), %%zmm26\n\tvmovapd 704(%0), %%zmm27"
                :
                : "r"(buf)
                : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
                  "xmm26", "xmm27", "memory");
        }
        best = std::max(best, iterations * 12.0 / (seconds_since(t0) * 1e9));
    }
    return best;
}
#endif

// The core's maker, family and model (CPUID), e.g. "AuthenticAMD family 26
// model 2", or "unknown".
std::string core_name() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return "unknown";
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    if (!__get_cpuid(1, &a, &b, &c, &d)) return vendor;
    const unsigned base_family = (a >> 8) & 0xF, base_model = (a >> 4) & 0xF;
    const unsigned family = base_family == 0xF ? base_family + ((a >> 20) & 0xFF) : base_family;
    const unsigned model = (base_family == 0x6 || base_family == 0xF) ? (((a >> 16) & 0xF) << 4) | base_model
                                                                      : base_model;
    char text[80];
    std::snprintf(text, sizeof text, "%s family %u model %u stepping %u", vendor, family, model, a & 0xF);
    return text;
#else
    return "unknown";
#endif
}

// Fused multiply-adds per ns at the same width, or 0 where the widest variant
// has none to compare with.
double measure_fused_macs_per_ns() {
#if defined(__x86_64__)
    switch (naro::simd_widest_path()) {
    case naro::kSimdAvx512: return fused_avx512();
    case naro::kSimdAvx2: return __builtin_cpu_supports("fma") ? fused_avx2() : 0.0;
    default: return 0.0;
    }
#else
    return 0.0;
#endif
}

std::vector<int> paths_to_run() {
    std::vector<int> paths;
    for (int p = naro::kSimdPlain; p < naro::kSimdPathCount; ++p)
        if (naro::simd_path_supported(p)) paths.push_back(p);
    return paths;
}

// Median of a list (the mean of the middle two for an even count).
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The figures of one path: median ns per call, and the speed-up over plain as
// the median (min, max) of the per-pair ratios (1 for plain itself).
struct path_timing {
    double ns = 0;
    double ratio = 1, ratio_min = 1, ratio_max = 1;
    std::vector<double> pair_ns, pair_peak;  // each pair's vector run and the peak measured beside it
};

// The fraction of the peak that `work` multiply-adds per call reached: the
// median over the pairs of each run's rate over the peak measured beside it
// (0 when unknown).
double peak_fraction(const path_timing &t, double work) {
    std::vector<double> f;
    for (std::size_t k = 0; k < t.pair_ns.size() && k < t.pair_peak.size(); ++k)
        if (t.pair_peak[k] > 0) f.push_back(work / t.pair_ns[k] / t.pair_peak[k]);
    return f.empty() ? 0.0 : median(f);
}

std::vector<path_timing> summarise(const std::vector<std::vector<double>> &ns,
                                   const std::vector<std::vector<double>> &ratios,
                                   const std::vector<std::vector<double>> &peaks = {}) {
    std::vector<path_timing> t(ns.size());
    for (std::size_t i = 0; i < ns.size(); ++i) {
        t[i].ns = median(ns[i]);
        t[i].pair_ns = ns[i];
        if (i < peaks.size()) t[i].pair_peak = peaks[i];
        if (i == 0 || ratios[i].empty()) continue;
        t[i].ratio = median(ratios[i]);
        t[i].ratio_min = *std::min_element(ratios[i].begin(), ratios[i].end());
        t[i].ratio_max = *std::max_element(ratios[i].begin(), ratios[i].end());
    }
    return t;
}

// Times fns[i] running on paths[i] (paths[0] is plain). Calls are batched to
// about `batch_s` seconds; each repetition times, for every vector path, one
// plain batch and right after it one batch of that path, and keeps their
// ratio.
std::vector<path_timing> time_paths(const std::vector<int> &paths, const std::vector<std::function<void()>> &fns) {
    const int reps = g_quick ? 5 : 9;
    const double batch_s = g_quick ? 0.01 : 0.03;
    std::vector<long> calls(paths.size(), 1);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        naro::simd_force_path(paths[i]);
        fns[i]();  // warm-up
        for (;;) {
            const double t0 = cpu_now();
            for (long c = 0; c < calls[i]; ++c) fns[i]();
            if (seconds_since(t0) >= batch_s / 4 || calls[i] > (1L << 30)) break;
            calls[i] *= 2;
        }
        calls[i] *= 4;
    }
    auto batch = [&](std::size_t i) {
        naro::simd_force_path(paths[i]);
        const double t0 = cpu_now();
        for (long c = 0; c < calls[i]; ++c) fns[i]();
        return seconds_since(t0) * 1e9 / calls[i];
    };
    std::vector<std::vector<double>> ns(paths.size()), ratios(paths.size()), peaks(paths.size());
    for (int r = 0; r < reps; ++r)
        for (std::size_t i = 1; i < paths.size(); ++i) {
            const double plain = batch(0), fast = batch(i);
            ns[0].push_back(plain);
            ns[i].push_back(fast);
            ratios[i].push_back(plain / fast);
            peaks[i].push_back(peak_beside());
        }
    if (paths.size() == 1)
        for (int r = 0; r < reps; ++r) ns[0].push_back(batch(0));
    naro::simd_force_path(-1);
    return summarise(ns, ratios, peaks);
}

std::vector<double> random_values(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto &v : x) v = u(rng);
    return x;
}

double g_ghz = 0;    // measured clock, 0 when unknown
double g_peak = 0;   // measured peak multiply-adds per ns, 0 when unknown
double g_fused = 0;  // the same with fused multiply-adds, 0 when not measured

// A summary line for a goal set as a fraction of this core's peak: the rate
// (per cycle where the clock is known) and the median over the pairs of the
// fraction of the peak measured beside each run; "reached" only where that
// median reaches the goal.
void note_fraction(const std::string &what, const path_timing &t, double work_per_call, double goal) {
    const double f = peak_fraction(t, work_per_call);
    const double per_ns = work_per_call / t.ns;
    char line[240];
    if (f <= 0) {
        std::snprintf(line, sizeof line, "%s: %.2f MAC/ns; goal %.0f%% of the peak (peak unknown here)",
                      what.c_str(), per_ns, 100.0 * goal);
        g_summary.push_back(line);
        return;
    }
    if (g_ghz > 0)
        std::snprintf(line, sizeof line, "%s: %.2f MAC/cycle = %.0f%% of the peak (median of %zu pairs); goal %.0f%%",
                      what.c_str(), per_ns / g_ghz, 100.0 * f, t.pair_ns.size(), 100.0 * goal);
    else
        std::snprintf(line, sizeof line, "%s: %.2f MAC/ns = %.0f%% of the peak (median of %zu pairs); goal %.0f%%",
                      what.c_str(), per_ns, 100.0 * f, t.pair_ns.size(), 100.0 * goal);
    g_summary.push_back(std::string(line) + (f >= goal ? "   reached" : "   NOT reached"));
}

const char *kRateHeader = "   MAC/ns MAC/cycle of peak";

// The rate, per cycle, and as a fraction of the peak: the median of the
// fractions of the peak measured beside each run (vector paths), or of the
// peak measured at the start (plain).
void print_rate(double macs_per_ns, double fraction = 0) {
    std::printf(" %8.2f", macs_per_ns);
    if (g_ghz > 0)
        std::printf(" %9.2f", macs_per_ns / g_ghz);
    else
        std::printf(" %9s", "-");
    if (fraction <= 0 && g_peak > 0) fraction = macs_per_ns / g_peak;
    if (fraction > 0)
        std::printf(" %6.0f%%", 100.0 * fraction);
    else
        std::printf(" %7s", "-");
}

void print_ratio(const path_timing &t) {
    std::printf(" %7.2fx [%.2f-%.2f]\n", t.ratio, t.ratio_min, t.ratio_max);
}

// 1. One filter stage.
void bench_stage() {
    constexpr std::int32_t kBlock = 1024;
    std::printf("\n[1] one filter stage: 64 taps, blocks of %d inputs, history carried\n", kBlock);
    std::printf("    %-10s %-12s %10s%s %s\n", "decimation", "path", "ns/output", kRateHeader,
                "speed-up [min-max of pairs]");
    const std::vector<double> input = random_values(kBlock, 1);
    const std::vector<int> paths = paths_to_run();
    for (std::int32_t d : {1, 2}) {
        std::vector<std::vector<double>> history(paths.size()), out(paths.size());
        std::vector<naro::fir_stage> stage(paths.size());
        std::vector<std::function<void()>> fns;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            history[i].resize(kBlock + kFirTaps - 1);
            out[i].resize(kBlock / d);
            naro::fir_stage_init(&stage[i], kFirTaps, d, naro::decimation_filter_coefs, history[i].data(), kBlock);
            fns.push_back([&, i] { naro::fir_stage_run(&stage[i], input.data(), out[i].data(), kBlock); });
        }
        const std::vector<path_timing> t = time_paths(paths, fns);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const double per_out = t[i].ns / (kBlock / d);
            const double work = static_cast<double>(kFirTaps) * (kBlock / d);
            std::printf("    %-10d %-12s %10.3f", d, naro::simd_path_name(paths[i]), per_out);
            print_rate(kFirTaps / per_out, peak_fraction(t[i], work));
            print_ratio(t[i]);
            const bool chosen = paths[i] == naro::fir_chosen_path();
            if (paths[i] >= naro::kSimdAvx512 || chosen)
                note_fraction(std::string("filter stage, decimation ") + std::to_string(d) + ", " +
                                  naro::simd_path_name(paths[i]) + (chosen ? " (the measured choice)" : ""),
                              t[i], work, 0.75);
        }
    }
    naro::simd_force_path(-1);
}

struct session_guard {
    std::int32_t handle = 0;
    session_guard() = default;
    session_guard(const session_guard &) = delete;
    session_guard &operator=(const session_guard &) = delete;
    ~session_guard() {
        if (handle) NAROResample_close(handle);
    }
};

std::int32_t open_order_session(std::int32_t channels, std::int32_t oversample, std::int32_t *record_length) {
    std::int32_t h = 0;
    std::int32_t rc = NAROResample_init(channels, 1, 51200.0, oversample, 1024, 1, -1, 0, 0, 0, 0, 1, 0.0, 0, &h);
    if (rc != 0) {
        std::printf("    NAROResample_init failed: %d\n", rc);
        return 0;
    }
    std::int32_t len = 0;
    rc = NAROResample_order_setup(h, 1.0, 20.0, &len);
    if (rc != 0) {
        std::printf("    NAROResample_order_setup failed: %d\n", rc);
        NAROResample_close(h);
        return 0;
    }
    if (record_length) *record_length = len;
    return h;
}

// 2. The cascade of the order layout, through the process call (data only:
// the machine stays idle and only the FIFO works).
void bench_cascade() {
    constexpr std::int32_t kChannels = 4, kBlock = 1024, kBlocks = 32;
    std::printf("\n[2] decimation cascade, order layout (7 levels), %d channels, blocks of %d, through "
                "NAROResample_process\n",
                kChannels, kBlock);
    std::printf("    %-10s %-12s %10s%s %s\n", "oversample", "path", "ns/sample", kRateHeader,
                "speed-up [min-max of pairs]");
    const std::vector<double> data = random_values(static_cast<std::size_t>(kBlocks) * kChannels * kBlock, 2);
    const std::vector<int> paths = paths_to_run();
    for (std::int32_t oversample : {1, 2}) {
        // Multiply-adds per input sample: level 0 (64 with oversample 1, a
        // copy with 2), then 64 per output of each halving level.
        const double macs = (oversample == 1 ? 64.0 : 0.0) + 32 + 16 + 8 + 4 + 2 + 1;
        std::vector<session_guard> sessions(paths.size());
        std::vector<long> block_no(paths.size(), 0);
        std::vector<std::function<void()>> fns;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            sessions[i].handle = open_order_session(kChannels, oversample, nullptr);
            if (!sessions[i].handle) return;
            fns.push_back([&, i] {
                const long b = block_no[i]++;
                const double t = static_cast<double>(b) * kBlock / 51200.0;
                const double whole = std::floor(t);
                const double *blk = data.data() + static_cast<std::size_t>(b % kBlocks) * kChannels * kBlock;
                NAROResample_process(sessions[i].handle, 1, blk, whole, t - whole, nullptr, nullptr, nullptr, 0, 0,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr);
            });
        }
        const std::vector<path_timing> t = time_paths(paths, fns);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const double per_sample = t[i].ns / (kChannels * kBlock);
            const double work = macs * kChannels * kBlock;
            std::printf("    %-10d %-12s %10.3f", oversample, naro::simd_path_name(paths[i]), per_sample);
            print_rate(macs / per_sample, peak_fraction(t[i], work));
            print_ratio(t[i]);
            const bool chosen = paths[i] == naro::fir_chosen_path();
            if (oversample == 1 && (paths[i] >= naro::kSimdAvx512 || chosen))
                note_fraction(std::string("cascade, oversample rate 1, ") + naro::simd_path_name(paths[i]) +
                                  (chosen ? " (the measured choice)" : ""),
                              t[i], work, 0.70);
        }
    }
}

// 3. Interpolation: a record's worth of points walking through one level of
// 16 channels, once with the weights fetched for each channel (one channel
// per call) and once shared by the 16 channels (one call for all).
void bench_interpolation() {
    constexpr std::int64_t kRing = 32768;
    constexpr std::int32_t kPoints = 1024, kChannels = 16;
    std::printf("\n[3] ten-tap interpolation: %d channels, %d points per record, 1.37 samples apart, rings of "
                "%lld\n",
                kChannels, kPoints, static_cast<long long>(kRing));
    std::printf("    %-8s %-22s %12s %s\n", "path", "weights", "ns/point", "speed-up [min-max of pairs]");
    std::vector<std::vector<double>> rings, outs(kChannels, std::vector<double>(kPoints));
    for (int c = 0; c < kChannels; ++c) rings.push_back(random_values(kRing, 3 + c));
    std::vector<const double *> srcs;
    std::vector<double *> dsts;
    for (int c = 0; c < kChannels; ++c) {
        srcs.push_back(rings[c].data());
        dsts.push_back(outs[c].data());
    }
    std::vector<double> kernel(naro::kKernelSize + 1);
    naro::build_kernel_table(kernel.data(), naro::kKernelSize);
    std::vector<std::int64_t> index(kPoints);
    std::vector<double> frac(kPoints);
    for (std::int32_t i = 0; i < kPoints; ++i) {
        const double pos = 70000.25 + 1.37 * i;  // beyond the ring length: the index is reduced
        const double whole = std::trunc(pos);
        index[i] = static_cast<std::int64_t>(whole) - 4;
        frac[i] = (1.0 - pos) + whole;
    }
    auto per_channel = [&] {
        for (int c = 0; c < kChannels; ++c)
            naro::interpolate_channel(srcs[c], kRing, dsts[c], kPoints, index.data(), frac.data(), kernel.data());
    };
    auto shared = [&] {
        naro::interpolate_channels(srcs.data(), kChannels, kRing, dsts.data(), kPoints, index.data(), frac.data(),
                                   kernel.data());
    };
    // Plain first, then every vector path per channel and shared.
    std::vector<int> paths{naro::kSimdPlain};
    std::vector<std::function<void()>> fns{per_channel};
    std::vector<const char *> how{"per channel"};
    for (int p : paths_to_run()) {
        // avx512-reuse runs the interpolation on the avx512 loops.
        if (p == naro::kSimdPlain || p == naro::kSimdAvx512Reuse) continue;
        paths.insert(paths.end(), {p, p});
        fns.insert(fns.end(), {per_channel, shared});
        how.insert(how.end(), {"per channel", "shared by 16 channels"});
    }
    const std::vector<path_timing> t = time_paths(paths, fns);
    double avx2_per_channel = 0;
    const int chosen_one = naro::interpolate_chosen_path(false), chosen_shared = naro::interpolate_chosen_path(true);
    std::string per_path[2];  // per channel, shared
    double fastest[2] = {0, 0};
    int fastest_path[2] = {-1, -1};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const double per_point = t[i].ns / (kPoints * kChannels);
        const bool is_shared = how[i][0] == 's';
        const int chosen = is_shared ? chosen_shared : chosen_one;
        std::printf("    %-8s %-22s %12.3f", naro::simd_path_name(paths[i]), how[i], per_point);
        print_ratio(t[i]);
        if (paths[i] == naro::kSimdAvx2 && !is_shared) avx2_per_channel = t[i].ratio;
        if (paths[i] == naro::kSimdPlain) continue;
        char item[80];
        std::snprintf(item, sizeof item, "%s%s %.2f ns/point (%.2fx plain)", per_path[is_shared].empty() ? "" : ", ",
                      naro::simd_path_name(paths[i]), per_point, t[i].ratio);
        per_path[is_shared] += item;
        if (t[i].ratio > fastest[is_shared]) {
            fastest[is_shared] = t[i].ratio;
            fastest_path[is_shared] = paths[i];
        }
        if (paths[i] == chosen && is_shared && avx2_per_channel > 0)
            note("interpolation, 16 channels, the measured choice: %5.2fx the AVX2 loop with weights per channel "
                 "(%.2f ns/point), goal %.1fx",
                 t[i].ratio / avx2_per_channel, per_point, 2.5, t[i].ratio / avx2_per_channel >= 2.5);
    }
    for (int k = 0; k < 2; ++k) {
        const int chosen = k ? chosen_shared : chosen_one;
        g_summary.push_back(std::string("interpolation, 16 channels, ") +
                            (k ? "weights shared: " : "weights per channel: ") + per_path[k] +
                            "; measured choice " + naro::simd_path_name(chosen) +
                            (chosen == fastest_path[k] ? " (the fastest here)"
                                                       : std::string(" (the fastest here: ") +
                                                             naro::simd_path_name(fastest_path[k]) + ")"));
    }
}

// 4. End to end on a synthetic run-up.
struct run_up {
    static constexpr std::int32_t kChannels = 16, kBlock = 1024;
    static constexpr double kRate = 51200.0;
    double seconds;
    std::int32_t blocks;
    std::vector<double> data;         // blocks x channels x block
    std::vector<double> edge_time;    // seconds after the start
    std::vector<std::size_t> edge_at; // first edge of each block's call (blocks + 1 entries)

    explicit run_up(double duration) {
        blocks = static_cast<std::int32_t>(duration * kRate / kBlock);
        seconds = blocks * kBlock / kRate;
        // Shaft speed rising linearly from 10 to 100 revolutions per second
        // (600 to 6000 RPM); one tachometer pulse per revolution.
        const double f0 = 10.0, f1 = 100.0, a = (f1 - f0) / seconds;
        auto angle = [&](double t) { return f0 * t + 0.5 * a * t * t; };  // revolutions
        for (long k = 1;; ++k) {
            const double t = (-f0 + std::sqrt(f0 * f0 + 2.0 * a * k)) / a;
            if (t >= seconds) break;
            edge_time.push_back(t);
        }
        edge_at.assign(blocks + 1, 0);
        std::size_t e = 0;
        for (std::int32_t b = 0; b <= blocks; ++b) {
            const double t_end = (static_cast<double>(b) * kBlock) / kRate;
            while (e < edge_time.size() && edge_time[e] < t_end) ++e;
            edge_at[b] = e;
        }
        data.resize(static_cast<std::size_t>(blocks) * kChannels * kBlock);
        std::mt19937_64 rng(4);
        std::normal_distribution<double> noise(0.0, 0.01);
        const double two_pi = 6.283185307179586;
        for (std::int32_t b = 0; b < blocks; ++b)
            for (std::int32_t i = 0; i < kBlock; ++i) {
                const double t = (static_cast<double>(b) * kBlock + i) / kRate;
                const double th = two_pi * angle(t);
                for (std::int32_t c = 0; c < kChannels; ++c) {
                    // Orders 1 and 2 on every channel, plus one order of its own.
                    const double v = std::sin(th) + 0.5 * std::sin(2.0 * th + c) +
                                     0.25 * std::sin((3 + c) * th) + noise(rng);
                    data[(static_cast<std::size_t>(b) * kChannels + c) * kBlock + i] = v;
                }
            }
    }
};

struct run_result {
    double seconds = 0;
    long records = 0;
    std::vector<double> values;  // every record's data, then times and speeds
    bool ok = true;
};

run_result run_end_to_end(const run_up &r, int path) {
    run_result res;
    std::int32_t record_length = 0;
    session_guard s;
    naro::simd_force_path(path);
    s.handle = open_order_session(run_up::kChannels, 1, &record_length);
    if (!s.handle) {
        res.ok = false;
        return res;
    }
    constexpr std::int32_t kMaxRecords = 16;
    const std::int32_t capacity = kMaxRecords * run_up::kChannels * record_length;
    std::vector<double> out(capacity), rec_s(kMaxRecords), rec_f(kMaxRecords), rec_rpm(kMaxRecords);
    std::vector<double> edge_s(r.edge_time.size()), edge_f(r.edge_time.size());
    const double start = 100.0;  // the run starts at 100 s
    for (std::size_t k = 0; k < r.edge_time.size(); ++k) {
        const double whole = std::floor(r.edge_time[k]);
        edge_s[k] = start + whole;
        edge_f[k] = r.edge_time[k] - whole;
    }
    // Room for every record, written once here so that the timed part does not
    // take the first touch of its pages; trimmed to what was kept at the end.
    res.values.assign(static_cast<std::size_t>(r.seconds * 110) * (run_up::kChannels * record_length + 3), 0.0);
    std::size_t kept = 0;
    auto keep = [&](const double *from, std::size_t n) {
        if (kept + n > res.values.size()) res.values.resize(kept + n);
        std::memcpy(res.values.data() + kept, from, n * sizeof(double));
        kept += n;
    };
    // A quiet lead-in of 64 blocks of zeros before the run-up, not timed: it
    // writes every page of the rings once, so that the timed part measures
    // the steady state and not the first touch of fresh memory.
    {
        const std::vector<double> zeros(static_cast<std::size_t>(run_up::kChannels) * run_up::kBlock, 0.0);
        constexpr std::int32_t kLeadIn = 64;
        for (std::int32_t b = -kLeadIn; b < 0; ++b) {
            const double t = (static_cast<double>(b) * run_up::kBlock) / run_up::kRate;
            const double whole = std::floor(t);
            NAROResample_process(s.handle, 1, zeros.data(), start + whole, t - whole, nullptr, nullptr, nullptr,
                                 kMaxRecords, capacity, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, out.data(), nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Only the process calls are timed: copying their records aside for the
    // comparison of paths is the benchmark's own work.
    double busy = 0;
    for (std::int32_t b = 0; b < r.blocks; ++b) {
        const double t = (static_cast<double>(b) * run_up::kBlock) / run_up::kRate;
        const double whole = std::floor(t);
        const std::size_t e0 = r.edge_at[b], e1 = r.edge_at[b + 1];
        const std::int32_t count = static_cast<std::int32_t>(e1 - e0);
        const double *es = edge_s.data() + e0;
        const double *ef = edge_f.data() + e0;
        std::int32_t done = 0;
        const double t0 = cpu_now();
        NAROResample_process(s.handle, 1,
                             r.data.data() + static_cast<std::size_t>(b) * run_up::kChannels * run_up::kBlock,
                             start + whole, t - whole, &count, &es, &ef, kMaxRecords, capacity, nullptr, &done,
                             rec_s.data(), rec_f.data(), rec_rpm.data(), nullptr, nullptr, out.data(), nullptr,
                             nullptr, nullptr, nullptr);
        busy += seconds_since(t0);
        res.records += done;
        keep(out.data(), static_cast<std::size_t>(done) * run_up::kChannels * record_length);
        keep(rec_s.data(), static_cast<std::size_t>(done));
        keep(rec_f.data(), static_cast<std::size_t>(done));
        keep(rec_rpm.data(), static_cast<std::size_t>(done));
    }
    res.seconds = busy;
    res.values.resize(kept);
    naro::simd_force_path(-1);
    return res;
}

void bench_end_to_end() {
    const double duration = g_quick ? 4.0 : 10.0;
    const run_up r(duration);
    std::printf("\n[4] end to end: %d channels at 51200 Hz, blocks of %d, order mode (max_order 20, "
                "order_resolution 1),\n    run-up 600 -> 6000 RPM over %.2f s of signal, %zu tach edges "
                "(after an untimed lead-in of 64 quiet blocks)\n",
                run_up::kChannels, run_up::kBlock, r.seconds, r.edge_time.size());
    std::printf("    %-12s %10s %10s %16s %9s %s\n", "path", "time (s)", "real-time", "input samples/s",
                "records", "speed-up [min-max of pairs]");
    // Each repetition runs plain and then each vector path right after it,
    // and last the automatic choice (-1: each kind of loop on its measured
    // choice), with the peak measured beside each vector run.
    const int reps = g_quick ? 1 : 3;
    std::vector<int> paths = paths_to_run();
    paths.push_back(-1);
    std::vector<std::vector<double>> secs(paths.size()), ratios(paths.size()), peaks(paths.size());
    std::vector<long> records(paths.size(), 0);
    run_result reference;
    bool identical = true;
    auto check = [&](const run_result &res) {
        if (res.values.size() != reference.values.size() ||
            std::memcmp(res.values.data(), reference.values.data(), sizeof(double) * reference.values.size()) != 0)
            identical = false;
    };
    for (int rep = 0; rep < reps; ++rep)
        for (std::size_t i = 1; i < paths.size(); ++i) {
            run_result plain = run_end_to_end(r, naro::kSimdPlain);
            run_result fast = run_end_to_end(r, paths[i]);
            if (!plain.ok || !fast.ok) return;
            if (reference.values.empty()) reference = plain;
            check(plain);
            check(fast);
            secs[0].push_back(plain.seconds);
            secs[i].push_back(fast.seconds);
            ratios[i].push_back(plain.seconds / fast.seconds);
            peaks[i].push_back(peak_beside());
            records[0] = plain.records;
            records[i] = fast.records;
        }
    const std::vector<path_timing> t = summarise(secs, ratios, peaks);
    const double samples = static_cast<double>(run_up::kChannels) * r.blocks * run_up::kBlock;
    // The cascade alone does 127 multiply-adds per input sample (64 at level
    // 0, 64 per output of the six halving levels), whatever the vector loop:
    // at this core's peak that bounds the real-time factor from above. Each
    // run's real-time factor is set against the ceiling at the peak measured
    // beside it; the median of those fractions is the figure.
    const double macs_per_signal_second = run_up::kChannels * run_up::kRate * 127.0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const char *name = paths[i] < 0 ? "measured" : naro::simd_path_name(paths[i]);
        std::printf("    %-12s %10.4f %9.1fx %16.4g %9ld", name, t[i].ns, r.seconds / t[i].ns, samples / t[i].ns,
                    records[i]);
        print_ratio(t[i]);
        if (paths[i] >= 0) continue;
        // The automatic choice: the goal.
        const double fraction = peak_fraction(t[i], macs_per_signal_second * r.seconds * 1e-9);  // times in s
        const double ceiling = g_peak * 1e9 / macs_per_signal_second;
        std::printf("    ceiling at the peak: the cascade's %.4g multiply-adds per second of signal alone would run "
                    "at\n    %.0fx real time (the peak measured at the start); the automatic choice (\"measured\") "
                    "reaches %.0f%% of it\n    (median over the pairs, each against the peak measured beside it)\n",
                    macs_per_signal_second, ceiling, 100.0 * fraction);
        char line[240];
        std::snprintf(line, sizeof line,
                      "end to end, the measured choice: %.0fx real time, %.2fx plain, %.0f%% of the %.0fx real time "
                      "of the cascade alone at the peak (median of %zu pairs); goal 60%%",
                      r.seconds / t[i].ns, t[i].ratio, 100.0 * fraction, ceiling, t[i].pair_ns.size());
        g_summary.push_back(std::string(line) + (fraction >= 0.60 ? "   reached" : "   NOT reached"));
    }
    std::printf("    records of every run identical to the first plain run, bit for bit: %s\n",
                identical ? "yes" : "NO");
    g_summary.push_back(std::string("records identical on every path: ") + (identical ? "yes" : "NO"));
    if (records[0] == 0) std::printf("    WARNING: the run produced no records\n");
}


// 5. Edge look-ups as the tach rings fill: sessions fed at a constant shaft
// speed, the data a fixed cycle of blocks (their content does not change the
// work), every edge supplied in the call of the block it falls in.
struct ring_run {
    std::int32_t channels = 1, tach_channels = 1, ppr = 1, phase_ref = -1;
    double max_order = 20.0, order_resolution = 1.0;  // max_order 0: edge mode
    double rev_per_s = 100.0, seconds = 4.0;
    bool full = false;                  // 32768 edges per tach channel held before the first sample
    std::int32_t blocks_per_call = 1;   // the whole run in one call when >= the run's blocks
    std::int32_t max_records = 256;
};

struct ring_result {
    double cpu = 0, wall = 0;  // seconds: thread processing time and elapsed time
    long records = 0;
    bool ok = true;
};

double wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// One session, opened, filled and given all its inputs before the timed run.
class ring_session {
public:
    static constexpr std::int32_t kBlock = 1024, kCycle = 16;
    static constexpr double kRate = 51200.0, kStart = 100.0;
    static constexpr long kRingEdges = 32768;  // edges a tach ring holds

    explicit ring_session(const ring_run &c) : c_(c) {
        const std::int32_t tach = c.tach_channels > 0 ? c.tach_channels : 1;
        std::int32_t rc = NAROResample_init(c.channels, c.tach_channels, kRate, 1, kBlock, c.ppr, c.phase_ref, 0, 0, 0,
                                            1, 0, 0.0, 0, &s_.handle);
        if (rc == 0) rc = NAROResample_order_setup(s_.handle, c.order_resolution, c.max_order, &length_);
        if (rc != 0) {
            std::printf("    session set-up failed: %d\n", rc);
            ok_ = false;
            return;
        }
        blocks_ = static_cast<std::int32_t>(c.seconds * kRate / kBlock);
        cycle_.resize(static_cast<std::size_t>(kCycle) * c.channels * kBlock);
        for (std::size_t i = 0; i < cycle_.size(); ++i) cycle_[i] = std::sin(0.001 * static_cast<double>(i));
        // Edges of every tach channel: the phase channel once per revolution,
        // the others ppr times.
        const double end = kStart + blocks_ * static_cast<double>(kBlock) / kRate;
        edges_.resize(tach);
        for (std::int32_t j = 0; j < tach; ++j) {
            const double per_rev = (j == c.phase_ref && tach > 1) ? 1.0 : c.ppr;
            const double spacing = 1.0 / (c.rev_per_s * per_rev);
            const long first = c.full ? -kRingEdges : 0;
            for (long k = first;; ++k) {
                const double t = kStart + static_cast<double>(k) * spacing;
                if (t >= end) break;
                edges_[j].push_back(t);
            }
        }
        // Each call's first edge per channel; the filling edges go in one call
        // without samples, before the run.
        const std::int32_t calls = (blocks_ + c.blocks_per_call - 1) / c.blocks_per_call;
        at_.assign(static_cast<std::size_t>(calls + 1) * tach, 0);
        for (std::int32_t j = 0; j < tach; ++j) {
            std::size_t e = 0;
            for (std::int32_t k = 0; k <= calls; ++k) {
                const std::int32_t b = std::min(k * c.blocks_per_call, blocks_);
                const double t_end = kStart + b * static_cast<double>(kBlock) / kRate;
                while (e < edges_[j].size() && edges_[j][e] < t_end) ++e;
                at_[static_cast<std::size_t>(k) * tach + j] = e;
            }
        }
        secs_.resize(tach);
        fracs_.resize(tach);
        for (std::int32_t j = 0; j < tach; ++j)
            for (double t : edges_[j]) {
                secs_[j].push_back(std::floor(t));
                fracs_[j].push_back(t - std::floor(t));
            }
        const std::int32_t room = std::max(c.max_records, 1);
        out_.assign(static_cast<std::size_t>(room) * c.channels * length_, 0.0);
        rec_.assign(static_cast<std::size_t>(room) * 3, 0.0);
        if (c.full) {
            std::vector<std::int32_t> counts(tach);
            std::vector<const double *> es(tach), ef(tach);
            for (std::int32_t j = 0; j < tach; ++j) {
                counts[j] = static_cast<std::int32_t>(at_[j]);
                es[j] = secs_[j].data();
                ef[j] = fracs_[j].data();
            }
            NAROResample_process(s_.handle, 0, nullptr, kStart, 0.0, counts.data(), es.data(), ef.data(), room,
                                 static_cast<std::int32_t>(out_.size()), nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, out_.data(), nullptr, nullptr, nullptr, nullptr);
        }
        // The whole run's data, when one call takes it all.
        if (c.blocks_per_call > kCycle) {
            const std::int32_t n = std::min(c.blocks_per_call, blocks_);
            whole_.resize(static_cast<std::size_t>(n) * c.channels * kBlock);
            for (std::int32_t b = 0; b < n; ++b)
                std::memcpy(whole_.data() + static_cast<std::size_t>(b) * c.channels * kBlock, block(b),
                            sizeof(double) * c.channels * kBlock);
        }
    }

    bool ok() const { return ok_; }
    double signal_seconds() const { return blocks_ * static_cast<double>(kBlock) / kRate; }

    ring_result run() {
        ring_result res;
        res.ok = ok_;
        if (!ok_) return res;
        const std::int32_t tach = static_cast<std::int32_t>(edges_.size());
        std::vector<std::int32_t> counts(tach);
        std::vector<const double *> es(tach), ef(tach);
        const double w0 = wall_now(), t0 = cpu_now();
        for (std::int32_t b = 0, k = 0; b < blocks_; b += c_.blocks_per_call, ++k) {
            const std::int32_t n = std::min(c_.blocks_per_call, blocks_ - b);
            for (std::int32_t j = 0; j < tach; ++j) {
                const std::size_t e0 = at_[static_cast<std::size_t>(k) * tach + j];
                const std::size_t e1 = at_[static_cast<std::size_t>(k + 1) * tach + j];
                counts[j] = static_cast<std::int32_t>(e1 - e0);
                es[j] = secs_[j].data() + e0;
                ef[j] = fracs_[j].data() + e0;
            }
            const double t = kStart + b * static_cast<double>(kBlock) / kRate;
            const double whole = std::floor(t);
            std::int32_t done = 0;
            NAROResample_process(s_.handle, n, n > 1 ? whole_.data() : block(b), whole, t - whole, counts.data(),
                                 es.data(), ef.data(), c_.max_records, static_cast<std::int32_t>(out_.size()), nullptr,
                                 &done, rec_.data(), rec_.data() + c_.max_records,
                                 rec_.data() + 2 * c_.max_records, nullptr, nullptr, out_.data(), nullptr, nullptr,
                                 nullptr, nullptr);
            res.records += done;
        }
        res.cpu = seconds_since(t0);
        res.wall = wall_now() - w0;
        return res;
    }

private:
    const double *block(std::int32_t b) const {
        return cycle_.data() + static_cast<std::size_t>(b % kCycle) * c_.channels * kBlock;
    }
    ring_run c_;
    session_guard s_;
    bool ok_ = true;
    std::int32_t length_ = 0, blocks_ = 0;
    std::vector<double> cycle_, whole_, out_, rec_;
    std::vector<std::vector<double>> edges_, secs_, fracs_;
    std::vector<std::size_t> at_;
};

// A plain compute loop of about 50 ms (on an idle core of a few GHz):
// independent chains of scalar multiplies and adds, no memory.
void plain_compute() {
    double a[8], m[8];
    for (int i = 0; i < 8; ++i) {
        a[i] = 0.0;
        m[i] = 1.0 + 1e-9 * i;
    }
    double one = 1.0;
    asm volatile("" : "+x"(one));
    for (long k = 0; k < 20'000'000; ++k)
        for (int i = 0; i < 8; ++i) {
            m[i] = m[i] * one;
            a[i] = a[i] + m[i];
        }
    double sum = 0.0;
    for (int i = 0; i < 8; ++i) sum += a[i];
    asm volatile("" : : "x"(sum));
}

// Median run of reps fresh sessions.
ring_result median_run(const ring_run &c, int reps) {
    std::vector<double> cpu, wall;
    ring_result last;
    for (int r = 0; r < reps; ++r) {
        ring_session s(c);
        last = s.run();
        if (!last.ok) return last;
        cpu.push_back(last.cpu);
        wall.push_back(last.wall);
    }
    last.cpu = median(cpu);
    last.wall = median(wall);
    return last;
}

void bench_rings() {
    const int reps = g_quick ? 1 : 3;
    std::printf("\n[5] edge look-ups as the tach rings fill (order mode max_order 20 unless said, 51200 Hz, "
                "blocks of 1024, one call per block)\n");
    // Row 1: the same run with a nearly empty ring and with 32768 edges held.
    std::printf("    per-record cost, nearly empty tach ring against a full one (32768 edges held):\n");
    std::printf("    %-50s %9s %12s %12s %9s\n", "set-up", "records", "empty (us)", "full (us)", "full/empty");
    struct Row {
        const char *name;
        ring_run run;
    };
    ring_run one;
    one.rev_per_s = 100.0;
    one.seconds = g_quick ? 4.0 : 10.0;
    ring_run sixteen;
    sixteen.channels = 16;
    sixteen.tach_channels = 2;
    sixteen.phase_ref = 0;
    sixteen.ppr = 60;
    sixteen.rev_per_s = 50.0;
    sixteen.seconds = g_quick ? 2.0 : 4.0;
    const Row rows[] = {{"1 channel, 1 pulse/rev, 100 rev/s", one},
                        {"16 channels, 1/rev phase + 60/rev speed, 50 rev/s", sixteen}};
    for (const Row &row : rows) {
        ring_run empty = row.run, full = row.run;
        full.full = true;
        std::vector<double> e_us, f_us, ratio;
        long records = 0;
        // Pairs of an empty and a full run; more of them than elsewhere,
        // since a run of one channel takes milliseconds only.
        for (int r = 0; r < (g_quick ? 3 : 5); ++r) {
            ring_session se(empty), sf(full);
            const ring_result a = se.run(), b = sf.run();
            if (!a.ok || !b.ok || a.records == 0 || b.records == 0) {
                std::printf("    %-50s no records\n", row.name);
                return;
            }
            records = b.records;
            e_us.push_back(1e6 * a.cpu / a.records);
            f_us.push_back(1e6 * b.cpu / b.records);
            ratio.push_back(f_us.back() / e_us.back());
        }
        const double q = median(ratio);
        std::printf("    %-50s %9ld %12.2f %12.2f %8.2fx\n", row.name, records, median(e_us), median(f_us), q);
        char fmt[160];
        std::snprintf(fmt, sizeof fmt, "full ring, %s: %%.2f us/record, %%.2fx the empty ring; goal within %%.1fx",
                      row.name);
        note(fmt, median(f_us), q, 1.2, q <= 1.2);
    }

    // Row 2: 360 pulses per revolution, a record on every edge (edge mode,
    // one point per record: order_resolution 360).
    ring_run every;
    every.ppr = 360;
    every.max_order = 0.0;
    every.order_resolution = 360.0;
    every.rev_per_s = 10.0;
    every.seconds = 10.0;
    {
        const ring_result r = median_run(every, reps);
        if (!r.ok) return;
        const double signal = ring_session(every).signal_seconds();
        std::printf("    1 channel, 360 pulses/rev at 10 rev/s, a record on every edge (edge mode), %.2f s of signal:\n"
                    "        %ld records, %.4f s, %.1fx real time, %.2f us/record\n",
                    signal, r.records, r.cpu, signal / r.cpu, 1e6 * r.cpu / std::max(r.records, 1L));
        note("360 pulses/rev, a record on every edge: %.0fx real time (%.2f us/record); goal %.0fx", signal / r.cpu,
             1e6 * r.cpu / std::max(r.records, 1L), 100.0, signal / r.cpu >= 100.0);
    }

    // Row 3: one call that writes 15,000 records with a full ring.
    {
        // Every sample of the call must still be held when its records are
        // made (65536 per channel in edge mode): 40 rev/s puts 15,000 edges
        // into 1.06 s of signal.
        ring_run big = every;
        big.full = true;
        big.rev_per_s = 40.0;
        big.seconds = 1.06;
        big.blocks_per_call = 1 << 20;
        big.max_records = 15000;
        const ring_result r = median_run(big, reps);
        if (!r.ok) return;
        std::printf("    one call writing %ld records with a full ring (the set-up above at 40 rev/s, "
                    "32768 edges held): "
                    "%.4f s\n",
                    r.records, r.cpu);
        g_summary.push_back("one call writing " + std::to_string(r.records) + " records with a full ring: " +
                            std::to_string(r.cpu) + " s");
    }

    // Row 4: N sessions on N threads against one thread running them in turn.
    {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        const int n = static_cast<int>(std::max(2L, std::min(cores, 8L)));
        double load = -1.0;
        if (std::FILE *f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
            std::fclose(f);
        }
        // On a machine busier than half its cores, what threads gain says
        // more about the other work than about the library: not measured.
        if (load < 0 || load > 0.5 * static_cast<double>(cores)) {
            char line[160];
            std::snprintf(line, sizeof line, "%d sessions on %d threads: not measured: load %.2f (%ld cores)", n, n,
                          load, cores);
            std::printf("    %s\n", line);
            g_summary.push_back(line);
            return;
        }
        // Long enough that the first touch of each session's fresh rings
        // (page faults, which threads of one process partly take in turn) is
        // a small part; five pairs, since one slowed run moves the ratio a lot.
        ring_run each = sixteen;
        each.seconds = g_quick ? 4.0 : 20.0;
        std::vector<double> ratios, seq_s, par_s, machine, of_machine;
        for (int r = 0; r < (g_quick ? 1 : 5); ++r) {
            std::vector<std::unique_ptr<ring_session>> a, b;
            for (int i = 0; i < n; ++i) {
                a.push_back(std::make_unique<ring_session>(each));
                b.push_back(std::make_unique<ring_session>(each));
            }
            const double s0 = wall_now();
            for (int i = 0; i < n; ++i) a[i]->run();
            const double seq = wall_now() - s0;
            const double p0 = wall_now();
            std::vector<std::thread> threads;
            for (int i = 0; i < n; ++i) threads.emplace_back([&b, i] { b[i]->run(); });
            for (std::thread &t : threads) t.join();
            const double par = wall_now() - p0;
            seq_s.push_back(seq);
            par_s.push_back(par);
            ratios.push_back(seq / par);
            // What the machine itself gives: the same plain compute loop run
            // n times in turn and once on each of n threads, right after.
            const double c0 = wall_now();
            for (int i = 0; i < n; ++i) plain_compute();
            const double cseq = wall_now() - c0;
            const double c1 = wall_now();
            std::vector<std::thread> workers;
            for (int i = 0; i < n; ++i) workers.emplace_back(plain_compute);
            for (std::thread &t : workers) t.join();
            machine.push_back(cseq / (wall_now() - c1));
            of_machine.push_back(ratios.back() / machine.back());
        }
        const double q = median(ratios);
        const double own = median(machine), share = median(of_machine);
        std::printf("    %d sessions (16 channels as above, %.2f s of signal each) on %d threads against one "
                    "thread in turn:\n"
                    "        cores %ld, load average %.2f at the start; elapsed %.4f s in turn, %.4f s on %d threads: "
                    "%.2fx\n",
                    n, ring_session(each).signal_seconds(), n, cores, load, median(seq_s), median(par_s), n, q);
        std::printf("        a plain compute loop on %d threads against one thread in turn, after each pair: %.2fx;\n"
                    "        the sessions reach %.2f of the machine's own scaling (median of the pairs)\n",
                    n, own, share);
        char line[240];
        std::snprintf(line, sizeof line,
                      "%d sessions on %d threads: %.2fx one thread, the machine's own %.2fx: %.2f of it (load %.2f "
                      "on %ld cores); goal 0.90",
                      n, n, q, own, share, load, cores);
        g_summary.push_back(std::string(line) + (share >= 0.9 ? "   reached" : "   NOT reached"));
    }
}
// Vector loads and 8-lane multiplies of one compiled loop block, counted in
// this program's own code (the library is linked in) with objdump: every instruction with a memory
// source operand that writes a vector register counts as a load (broadcasts
// included), every vmulpd on zmm registers as one 8-lane multiply-add (each
// is followed by its add). The blocks are straight-line code (fully
// unrolled), so each instruction runs once per block. False when objdump is
// missing or the block is not found.
bool count_block(const char *symbol, int *loads, int *muls) {
    *loads = *muls = 0;
    char exe[4096];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return false;
    exe[len] = '\0';
    const std::string cmd = std::string("objdump -d --no-show-raw-insn --disassemble=") + symbol + " '" + exe +
                            "' 2>/dev/null";
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[512];
    int branches = 0;
    while (std::fgets(buf, sizeof buf, p)) {
        const char *tab = std::strchr(buf, '\t');
        if (!tab) continue;
        std::string ins(tab + 1);
        while (!ins.empty() && (ins.back() == '\n' || ins.back() == ' ')) ins.pop_back();
        const std::size_t sp = ins.find(' ');
        const std::string op = ins.substr(0, sp);
        const std::string args = sp == std::string::npos ? "" : ins.substr(sp + 1);
        if (!op.empty() && op[0] == 'j') ++branches;
        if (op.empty() || op[0] != 'v') continue;
        if (op == "vmulpd" && args.find("zmm") != std::string::npos) ++*muls;
        // AT&T order: sources first, destination last. A load has a memory
        // operand, "(...)", before the last comma and a register destination.
        const std::size_t last = args.rfind(',');
        if (last == std::string::npos) continue;
        const std::string dest = args.substr(last + 1);
        if (args.substr(0, last).find('(') != std::string::npos && dest.find('(') == std::string::npos) ++*loads;
    }
    pclose(p);
    return *muls > 0 && branches == 0;
}

// The loads per 8-lane multiply-add of the AVX-512 filter loops: counted in
// the compiled blocks of the load-bound ones, from their construction for the
// others (their blocks are inlined into the stage and share its code).
void print_loads_per_mac() {
    if (!naro::simd_path_supported(naro::kSimdAvx512)) return;
    std::printf("\nloads per 8-lane multiply-add of the AVX-512 filter loops (each 8-lane multiply-add: one vector "
                "multiply\nand one add; loads: vector loads and broadcasts)\n");
    std::printf("    avx512        shifted weights (decimation 1; decimation 2 below 256 outputs): one broadcast "
                "sample per\n                  multiply-add and one weight row per 16: 1.06 (by construction; "
                "arithmetic-bound cores)\n");
    std::printf("    avx512        four segments (decimation 2, 256 outputs or more): one row per multiply-add "
                "and one weight\n                  row per 16: 1.06 (by construction)\n");
    struct block {
        const char *symbol, *what, *where;
        int d;
        const char *layout;  // for the summary
    };
    const block blocks[] = {
        {"naro_fir_avx512_oct1_block", "eight segments, rows held in registers, decimation 1",
         "stages that keep the rate, 512 outputs or more (level 0 of the cascade at\n                  blocks of "
         "1024)", 1, "eight segments"},
        {"naro_fir_avx512_quad1_block", "four segments, rows held in registers, decimation 1",
         "stages that keep the rate, 64 to 511 outputs", 1, "four segments"},
        {"naro_fir_avx512_oct2_block", "eight segments, rows held in registers, decimation 2",
         "halving stages of 256 outputs or more (levels 1 and 2 of the cascade at\n                  blocks of "
         "1024; the smaller ones run the shifted loop)",
         2, "eight segments"}};
    for (const block &b : blocks) {
        int loads = 0, muls = 0;
        if (!count_block(b.symbol, &loads, &muls)) {
            std::printf("    avx512-reuse  %s: not counted (objdump missing or block not found)\n", b.what);
            g_summary.push_back(std::string("loads per multiply-add, avx512-reuse, decimation ") +
                                std::to_string(b.d) + ", " + b.layout + ": not counted (objdump missing)");
            continue;
        }
        const double per = static_cast<double>(loads) / muls;
        std::printf("    avx512-reuse  %s: %.2f (counted: %s,\n                  %d loads, %d "
                    "multiply-adds; the loop of the %s)\n",
                    b.what, per, b.symbol, loads, muls, b.where);
        char line[240];
        std::snprintf(line, sizeof line,
                      "loads per multiply-add, avx512-reuse, decimation %d, %s: %.2f (%d loads, %d multiply-adds, "
                      "counted in the compiled block); goal at most 0.70",
                      b.d, b.layout, per, loads, muls);
        g_summary.push_back(std::string(line) + (per <= 0.70 ? "   reached" : "   NOT reached"));
    }
}
}  // namespace

int main(int argc, char **argv) {
    int part = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            g_quick = true;
        } else if (std::strcmp(argv[i], "--part") == 0 && i + 1 < argc) {
            part = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--part 1|2|3|4|5]\n", argv[0]);
            return 2;
        }
    }
    g_ghz = measure_clock_ghz();
    g_peak = measure_peak_macs_per_ns();
    g_fused = measure_fused_macs_per_ns();
    double loads_per_ns = 0;
#if defined(__x86_64__)
    if (naro::simd_path_supported(naro::kSimdAvx512)) loads_per_ns = measure_loads_per_ns();
#endif
    const std::string core = core_name();
    std::printf("naro_bench: vector loops against the plain reference loops (\"plain\")\n");
    std::printf("core: %s\n", core.c_str());
    std::printf("widest variant on this processor: %s; measured choice (fastest on a small block, once per "
                "process):\n    filter stage %s, interpolation per channel %s, shared by channels %s\n",
                naro::simd_path_name(naro::simd_widest_path()), naro::simd_path_name(naro::fir_chosen_path()),
                naro::simd_path_name(naro::interpolate_chosen_path(false)),
                naro::simd_path_name(naro::interpolate_chosen_path(true)));
    if (g_ghz > 0)
        std::printf("core clock: %.2f GHz (measured: chain of dependent integer multiplies, 3 cycles each)\n", g_ghz);
    else
        std::printf("core clock: unknown here; multiply-adds are given per ns\n");
    if (g_peak > 0)
        std::printf("peak: %.2f MAC/ns = %.2f MAC/cycle (measured: 12 independent %s multiply and add chains)\n",
                    g_peak, g_ghz > 0 ? g_peak / g_ghz : 0.0, naro::simd_path_name(naro::simd_widest_path()));
    if (g_fused > 0)
        std::printf("fused multiply-add: %.2f MAC/ns = %.2f MAC/cycle (the same chains with one fused "
                    "multiply-add each;\n    not used: it rounds once where the filter sums round twice)\n",
                    g_fused, g_ghz > 0 ? g_fused / g_ghz : 0.0);
    if (loads_per_ns > 0)
        std::printf("loads: %.2f 512-bit loads/ns = %.2f per cycle (measured: 12 independent loads per step)\n",
                    loads_per_ns, g_ghz > 0 ? loads_per_ns / g_ghz : 0.0);
    {
        char line[300];
        std::snprintf(line, sizeof line,
                      "core %s at %.2f GHz: peak %.2f MAC/cycle (separate multiply and add; fused %.2f), %.2f "
                      "512-bit loads per cycle",
                      core.c_str(), g_ghz, g_ghz > 0 ? g_peak / g_ghz : 0.0, g_ghz > 0 ? g_fused / g_ghz : 0.0,
                      g_ghz > 0 ? loads_per_ns / g_ghz : 0.0);
        g_summary.push_back(line);
        double load = -1.0;
        if (std::FILE *f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
            std::fclose(f);
        }
        std::snprintf(line, sizeof line, "load average at the start: %.2f on %ld cores", load,
                      sysconf(_SC_NPROCESSORS_ONLN));
        g_summary.push_back(line);
        std::printf("%s\n", line);
    }
    print_loads_per_mac();
    std::printf("MAC = one multiply and one add of a filter sum; times: thread CPU time, medians; speed-ups:\n"
                "median [min-max] of the ratios of plain and vector runs made back to back\n");
    if (part == 0 || part == 1) bench_stage();
    if (part == 0 || part == 2) bench_cascade();
    if (part == 0 || part == 3) bench_interpolation();
    if (part == 0 || part == 4) bench_end_to_end();
    if (part == 0 || part == 5) bench_rings();
    std::printf("\nsummary against the goals (fractions: median over pairs, each run against the peak measured "
                "beside it)\n");
    for (const std::string &line : g_summary) std::printf("    %s\n", line.c_str());
    return 0;
}
