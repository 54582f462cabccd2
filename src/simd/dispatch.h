// Choice of the vector loops for the filter stage and the interpolation: the
// processor's features, the path in use and the switch that forces one, in
// one place for both (simd/dispatch.cpp); each kind of loop keeps only its own
// entry pointer (sample/fir_dispatch.cpp, resample/interpolate_dispatch.cpp).
//
// The library carries one plain loop and up to three vector variants of each
// (SSE2, AVX2, AVX-512F on x86-64). The first call of fir_stage_run or
// interpolate_channel asks the processor what it supports and fixes the best
// variant for the life of the process; every variant gives the same results
// bit for bit, because each output is still summed from 0.0 in the same order
// with separate multiplies and adds: the vector loops only compute several
// independent outputs side by side.
//
// Internal header: nothing here is part of the library's interface.
#pragma once
#include <cstdint>

#include "sample/fir_stage.h"

namespace naro {

enum : int {
    kSimdPlain = 0,   // the reference loops
    kSimdSse2 = 1,    // 2 doubles per vector (x86-64 baseline)
    kSimdAvx2 = 2,    // 4 doubles per vector
    kSimdAvx512 = 3,  // 8 doubles per vector
    kSimdPathCount = 4,
};

// True when this build has the variant and this processor can run it.
bool simd_path_supported(int path) noexcept;
// The variant the automatic choice takes on this processor.
int simd_best_path() noexcept;
// The variant in use now (making the automatic choice when none is made yet).
int simd_active_path() noexcept;
// For tests and benchmarks only: run every later filter and interpolation call
// on the given variant, or return to the automatic choice with -1. Returns 0,
// or -1 (and changes nothing) for a variant this build or processor lacks.
int simd_force_path(int path) noexcept;
// "plain", "sse2", "avx2", "avx512" (or "?" for an unknown number).
const char *simd_path_name(int path) noexcept;

// Let the filter and the interpolation dispatchers drop their cached loops
// (called by simd_force_path).
void fir_dispatch_reset() noexcept;
void interpolate_dispatch_reset() noexcept;

// The vector variants (x86-64 only). Each takes over the whole call: stages it
// does not vectorise (no coefficients, other tap counts or decimations) and
// points near the ring's wrap go to the reference loops.
void fir_stage_run_sse2(fir_stage *stage, const double *input, double *output,
                        std::int32_t input_count) noexcept;
void fir_stage_run_avx2(fir_stage *stage, const double *input, double *output,
                        std::int32_t input_count) noexcept;
void fir_stage_run_avx512(fir_stage *stage, const double *input, double *output,
                          std::int32_t input_count) noexcept;

std::int32_t interpolate_channel_sse2(const double *src, std::int64_t src_len, double *out,
                                      std::int32_t count, const std::int64_t *index,
                                      const double *frac, const double *kernel) noexcept;
std::int32_t interpolate_channel_avx2(const double *src, std::int64_t src_len, double *out,
                                      std::int32_t count, const std::int64_t *index,
                                      const double *frac, const double *kernel) noexcept;
std::int32_t interpolate_channel_avx512(const double *src, std::int64_t src_len, double *out,
                                        std::int32_t count, const std::int64_t *index,
                                        const double *frac, const double *kernel) noexcept;
std::int32_t interpolate_channels_sse2(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                       double *const *outs, std::int32_t count, const std::int64_t *index,
                                       const double *frac, const double *kernel) noexcept;
std::int32_t interpolate_channels_avx2(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                       double *const *outs, std::int32_t count, const std::int64_t *index,
                                       const double *frac, const double *kernel) noexcept;
std::int32_t interpolate_channels_avx512(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                         double *const *outs, std::int32_t count, const std::int64_t *index,
                                         const double *frac, const double *kernel) noexcept;

}  // namespace naro
