// The filter run loop for this processor, chosen once, on the first call.
//
// Nothing runs at load time: the entry starts out pointing at a resolver that
// takes the path in use (forced, NARO_SIMD_PATH, or the fastest measured
// here), stores its loop in its place and runs it. Sessions may process on
// several threads at once, so the entry is an atomic pointer; the measurement
// runs once per process (a function-local static: threads that arrive while
// it runs wait for it), and threads that resolve the entry together store the
// same loop.
#include <atomic>
#include <cmath>

#include "sample/fir_stage.h"
#include "simd/dispatch.h"

namespace naro {

namespace {

using fir_run_fn = void (*)(fir_stage *, const double *, double *, std::int32_t) noexcept;

void fir_resolve(fir_stage *stage, const double *input, double *output,
                 std::int32_t input_count) noexcept;

std::atomic<fir_run_fn> g_fir_run{fir_resolve};

fir_run_fn fir_loop_for(int path) noexcept {
    switch (path) {
#if defined(NARO_SIMD_X86)
    case kSimdSse2: return fir_stage_run_sse2;
    case kSimdAvx2: return fir_stage_run_avx2;
    case kSimdAvx512: return fir_stage_run_avx512;
    case kSimdAvx512Reuse: return fir_stage_run_avx512_reuse;
#endif
    default: return fir_stage_run_scalar;
    }
}

// The timed work: the cascade of the order layout on one block of 1024
// samples (a stage that keeps the rate, then halving stages of 1024, 512,
// ... 32 inputs), in buffers of static storage (used by the one thread that
// measures).
constexpr std::int32_t kTimedBlock = 1024, kTimedLevels = 7;
double g_timed_input[kTimedBlock];
double g_timed_levels[2][kTimedBlock];
double g_timed_history[kTimedLevels][kTimedBlock + kFirTaps - 1];

void run_timed_cascade(int path, void *) noexcept {
    const fir_run_fn run = fir_loop_for(path);
    std::int32_t n = kTimedBlock;
    for (int level = 0; level < kTimedLevels; ++level) {
        const std::int32_t d = level == 0 ? 1 : 2;
        fir_stage stage{};
        // The history is carried as in a session: only its first 63 entries
        // matter, and init clears them once.
        stage.decimation = d;
        stage.taps = kFirTaps;
        stage.coefs = decimation_filter_coefs;
        stage.history = g_timed_history[level];
        const double *in = level == 0 ? g_timed_input : g_timed_levels[(level + 1) % 2];
        run(&stage, in, g_timed_levels[level % 2], n);
        if (level > 0) n /= 2;
    }
}

int measure_fir_path() noexcept {
    for (std::int32_t i = 0; i < kTimedBlock; ++i) g_timed_input[i] = std::sin(0.01 * i);
    for (auto &h : g_timed_history)
        for (double &v : h) v = 0.0;
    int paths[kSimdPathCount];
    int count = 0;
    for (int path = kSimdSse2; path < kSimdPathCount; ++path)
        if (simd_path_supported(path)) paths[count++] = path;
    if (count == 0) return kSimdPlain;
    return simd_fastest_path(paths, count, run_timed_cascade, nullptr);
}

void fir_resolve(fir_stage *stage, const double *input, double *output,
                 std::int32_t input_count) noexcept {
    const fir_run_fn run = fir_loop_for(fir_active_path());
    g_fir_run.store(run, std::memory_order_relaxed);
    run(stage, input, output, input_count);
}

}  // namespace

int fir_chosen_path() noexcept {
    const int named = simd_environment_path();
    if (named >= 0) return named;
    static const int measured = measure_fir_path();
    return measured;
}

int fir_active_path() noexcept {
    const int forced = simd_forced_path();
    return forced >= 0 ? forced : fir_chosen_path();
}

void fir_dispatch_reset() noexcept { g_fir_run.store(fir_resolve, std::memory_order_relaxed); }

void fir_stage_run(fir_stage *stage, const double *input, double *output,
                   std::int32_t input_count) noexcept {
    g_fir_run.load(std::memory_order_relaxed)(stage, input, output, input_count);
}

}  // namespace naro
