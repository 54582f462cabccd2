// The filter run loop for this processor, chosen once, on the first call.
//
// Nothing runs at load time: the entry starts out pointing at a resolver that
// takes the path in use (simd/dispatch.cpp), stores its loop in its place and
// runs it. Sessions may process on several threads at once, so the entry is
// an atomic pointer; threads that resolve it together store the same loop.
#include <atomic>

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
#endif
    default: return fir_stage_run_scalar;
    }
}

void fir_resolve(fir_stage *stage, const double *input, double *output,
                 std::int32_t input_count) noexcept {
    const fir_run_fn run = fir_loop_for(simd_active_path());
    g_fir_run.store(run, std::memory_order_relaxed);
    run(stage, input, output, input_count);
}

}  // namespace

void fir_dispatch_reset() noexcept { g_fir_run.store(fir_resolve, std::memory_order_relaxed); }

void fir_stage_run(fir_stage *stage, const double *input, double *output,
                   std::int32_t input_count) noexcept {
    g_fir_run.load(std::memory_order_relaxed)(stage, input, output, input_count);
}

}  // namespace naro
