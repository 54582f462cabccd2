// Choice of the vector loops for the filter stage and the interpolation: the
// processor's features, the switches that force a path and the timing that
// picks the fastest, in one place for both (simd/dispatch.cpp); each kind of
// loop keeps its own entry pointer and its own choice
// (sample/fir_dispatch.cpp, resample/interpolate_dispatch.cpp).
//
// The library carries one plain loop and several vector variants of each
// (SSE2, AVX2, AVX-512F on x86-64; the filter stage has two AVX-512F loops,
// one for cores bound by arithmetic and one for cores bound by loads). Every
// variant gives the same results bit for bit, because each output is still
// summed from 0.0 in the same order with separate multiplies and adds: the
// vector loops only compute several independent outputs side by side. Which
// one is fastest depends on the core, not on the width of its vectors: the
// first call of fir_stage_run, interpolate_channel or interpolate_channels
// times the variants this processor runs on a small made-up block (well under
// a millisecond, once per process and kind of loop; threads that arrive
// meanwhile wait for it) and keeps the fastest for the life of the process.
// The environment variable NARO_SIMD_PATH ("plain", "sse2", "avx2", "avx512",
// "avx512-reuse") fixes the path of every loop instead; a value this build or
// processor cannot run is ignored (the interpolation runs "avx512-reuse" on
// its AVX-512F loops).
//
// Internal header: nothing here is part of the library's interface.
#pragma once
#include <cstdint>

namespace naro {

enum : int {
    kSimdPlain = 0,        // the reference loops
    kSimdSse2 = 1,         // 2 doubles per vector (x86-64 baseline)
    kSimdAvx2 = 2,         // 4 doubles per vector
    kSimdAvx512 = 3,       // 8 doubles per vector
    kSimdAvx512Reuse = 4,  // 8 doubles per vector, filter loops that keep loaded inputs in registers
    kSimdPathCount = 5,
};

// True when this build has the variant and this processor can run it.
bool simd_path_supported(int path) noexcept;
// The widest variant this processor runs (kSimdAvx512 where it has AVX-512F).
int simd_widest_path() noexcept;
// For tests and benchmarks only: run every later filter and interpolation call
// on the given variant, or return to the automatic choice with -1. Returns 0,
// or -1 (and changes nothing) for a variant this build or processor lacks.
int simd_force_path(int path) noexcept;
// The variant forced by simd_force_path, or -1.
int simd_forced_path() noexcept;
// The variant NARO_SIMD_PATH names, read now, or -1 when it is unset, unknown
// or not supported here.
int simd_environment_path() noexcept;
// "plain", "sse2", "avx2", "avx512", "avx512-reuse" (or "?" for an unknown number).
const char *simd_path_name(int path) noexcept;
// The number of a name simd_path_name gives, or -1.
int simd_path_from_name(const char *name) noexcept;

// Times run(path, context) for each of the `count` paths, interleaved over a
// few rounds, and returns the path of the shortest time (the first on a tie).
int simd_fastest_path(const int *paths, int count, void (*run)(int path, void *context), void *context) noexcept;

// The variant each kind of loop runs: forced, else its automatic choice
// (NARO_SIMD_PATH, else the fastest measured on first use). The chosen_
// functions give the automatic choice alone.
int fir_active_path() noexcept;
int fir_chosen_path() noexcept;
// shared: interpolate_channels (weights shared by the channels), else
// interpolate_channel.
int interpolate_active_path(bool shared) noexcept;
int interpolate_chosen_path(bool shared) noexcept;

// Let the filter and the interpolation dispatchers drop their cached loops
// (called by simd_force_path).
void fir_dispatch_reset() noexcept;
void interpolate_dispatch_reset() noexcept;

// The interpolation's vector variants (x86-64 only); the filter stage's are
// declared with the stage (sample/fir_stage.h), which this folder lies below.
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
