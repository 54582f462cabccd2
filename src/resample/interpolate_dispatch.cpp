// Chooses the interpolation loops for this processor, once, on the first call:
// the path forced, or named by NARO_SIMD_PATH, or else the fastest of the
// variants timed here once per process, for one channel and for channels
// sharing their weights apart (simd/dispatch.cpp holds the switches and the
// timing, shared with the filter stage).
#include <atomic>

#include "resample/resample.h"
#include "simd/dispatch.h"

namespace naro {

namespace {

using interpolate_fn = std::int32_t (*)(const double *, std::int64_t, double *, std::int32_t,
                                        const std::int64_t *, const double *, const double *) noexcept;
using interpolate_many_fn = std::int32_t (*)(const double *const *, std::int32_t, std::int64_t, double *const *,
                                             std::int32_t, const std::int64_t *, const double *,
                                             const double *) noexcept;

// Declared ahead so the two atomic entries can start out pointing at the resolvers. The first call
// through an entry lands in its resolver, which chooses the loop, stores it and forwards the call.
std::int32_t interpolate_resolve(const double *src, std::int64_t src_len, double *out,
                                 std::int32_t count, const std::int64_t *index, const double *frac,
                                 const double *kernel) noexcept;
std::int32_t interpolate_many_resolve(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                      double *const *outs, std::int32_t count, const std::int64_t *index,
                                      const double *frac, const double *kernel) noexcept;

// Atomic entries: sessions may process on several threads at once, and
// threads that resolve them together store the same loops.
std::atomic<interpolate_fn> g_interpolate{interpolate_resolve};
std::atomic<interpolate_many_fn> g_interpolate_many{interpolate_many_resolve};

// Both AVX-512 paths map to the same loop. Any path not listed, and every path when NARO_SIMD_X86
// is undefined, gets the scalar loop, so a path number always yields a callable function.
interpolate_fn one_for(int path) noexcept {
    switch (path) {
#if defined(NARO_SIMD_X86)
    case kSimdSse2: return interpolate_channel_sse2;
    case kSimdAvx2: return interpolate_channel_avx2;
    case kSimdAvx512:
    case kSimdAvx512Reuse: return interpolate_channel_avx512;
#endif
    default: return interpolate_channel_scalar;
    }
}

// Same mapping as one_for, for the loops where channels share their weights.
interpolate_many_fn many_for(int path) noexcept {
    switch (path) {
#if defined(NARO_SIMD_X86)
    case kSimdSse2: return interpolate_channels_sse2;
    case kSimdAvx2: return interpolate_channels_avx2;
    case kSimdAvx512:
    case kSimdAvx512Reuse: return interpolate_channels_avx512;
#endif
    default: return interpolate_channels_scalar;
    }
}

// The timed work: 256 points 1.37 samples apart from rings of 1024 samples,
// one channel for interpolate_channel and 16 sharing the weights for
// interpolate_channels, in buffers of static storage (used by the one thread
// that measures). The weights are the library's table as it stands (its
// values do not change the time).
constexpr std::int32_t kTimedRing = 1024, kTimedPoints = 256, kTimedChannels = 16;
double g_timed_rings[kTimedChannels][kTimedRing];
double g_timed_out[kTimedChannels][kTimedPoints];
std::int64_t g_timed_index[kTimedPoints];
double g_timed_frac[kTimedPoints];

// Worked example for point 0: pos 100.25, whole 100, index 96 (whole - 4), frac 0.75 (one minus
// the fractional part). The last point, i = 255, has pos 449.6 and index 445, so its taps end near
// 454, well inside the ring of 1024. No point wraps, and the vector paths are timed rather than
// falling back to the plain loop.
void fill_timed_work() noexcept {
    for (std::int32_t c = 0; c < kTimedChannels; ++c)
        for (std::int32_t i = 0; i < kTimedRing; ++i) g_timed_rings[c][i] = 0.001 * ((i * 37 + c) % 1000) - 0.5;
    for (std::int32_t i = 0; i < kTimedPoints; ++i) {
        const double pos = 100.25 + 1.37 * i;
        const double whole = static_cast<double>(static_cast<std::int64_t>(pos));
        g_timed_index[i] = static_cast<std::int64_t>(whole) - 4;
        g_timed_frac[i] = (1.0 - pos) + whole;
    }
}

// The void pointer is the context argument of simd_fastest_path. These runs need none, and
// measure_interpolate_path passes nullptr.
void run_timed_one(int path, void *) noexcept {
    one_for(path)(g_timed_rings[0], kTimedRing, g_timed_out[0], kTimedPoints, g_timed_index, g_timed_frac,
                  resample_kernel_table);
}

void run_timed_many(int path, void *) noexcept {
    const double *srcs[kTimedChannels];
    double *outs[kTimedChannels];
    for (std::int32_t c = 0; c < kTimedChannels; ++c) {
        srcs[c] = g_timed_rings[c];
        outs[c] = g_timed_out[c];
    }
    many_for(path)(srcs, kTimedChannels, kTimedRing, outs, kTimedPoints, g_timed_index, g_timed_frac,
                   resample_kernel_table);
}

// Candidates are the path numbers from kSimdSse2 through kSimdAvx512 that this processor supports,
// in that order. With none supported, the plain path is returned without timing anything.
int measure_interpolate_path(bool shared) noexcept {
    int paths[kSimdPathCount];
    int count = 0;
    for (int path = kSimdSse2; path <= kSimdAvx512; ++path)
        if (simd_path_supported(path)) paths[count++] = path;
    if (count == 0) return kSimdPlain;
    return simd_fastest_path(paths, count, shared ? run_timed_many : run_timed_one, nullptr);
}

// Both kinds measured together, once per process.
struct interpolate_paths {
    int one, many;
};

// The buffers must be filled before either timing, because every timed run reads g_timed_rings,
// g_timed_index and g_timed_frac.
interpolate_paths measure_both() noexcept {
    fill_timed_work();
    interpolate_paths p;
    p.one = measure_interpolate_path(false);
    p.many = measure_interpolate_path(true);
    return p;
}

// The function-local static is initialised by exactly one thread, and any other callers wait for
// it. Asking for either kind therefore measures both, once per process, and later calls just read
// the result.
int measured_path(bool shared) noexcept {
    static const interpolate_paths measured = measure_both();
    return shared ? measured.many : measured.one;
}

// Called again after interpolate_dispatch_reset, this picks up a changed forced path. Threads that
// race here store identical pointers, so the order of their relaxed stores does not matter.
void choose() noexcept {
    g_interpolate.store(one_for(interpolate_active_path(false)), std::memory_order_relaxed);
    g_interpolate_many.store(many_for(interpolate_active_path(true)), std::memory_order_relaxed);
}

std::int32_t interpolate_resolve(const double *src, std::int64_t src_len, double *out,
                                 std::int32_t count, const std::int64_t *index, const double *frac,
                                 const double *kernel) noexcept {
    // After choose, the entry holds the chosen loop, so this call and every later one go straight
    // to it.
    choose();
    return g_interpolate.load(std::memory_order_relaxed)(src, src_len, out, count, index, frac, kernel);
}

std::int32_t interpolate_many_resolve(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                      double *const *outs, std::int32_t count, const std::int64_t *index,
                                      const double *frac, const double *kernel) noexcept {
    choose();
    return g_interpolate_many.load(std::memory_order_relaxed)(srcs, nch, src_len, outs, count, index, frac, kernel);
}

}  // namespace

// A path named in the environment (zero or more) wins, and no timing ever runs. A negative value
// means no path was named, and the path is measured instead.
int interpolate_chosen_path(bool shared) noexcept {
    const int named = simd_environment_path();
    return named >= 0 ? named : measured_path(shared);
}

// A forced path takes precedence over both the environment and the measurement.
int interpolate_active_path(bool shared) noexcept {
    const int forced = simd_forced_path();
    return forced >= 0 ? forced : interpolate_chosen_path(shared);
}

// Restores the resolvers, so the next call chooses again. The measured paths stay in their static
// and are not timed a second time.
void interpolate_dispatch_reset() noexcept {
    g_interpolate.store(interpolate_resolve, std::memory_order_relaxed);
    g_interpolate_many.store(interpolate_many_resolve, std::memory_order_relaxed);
}

// One relaxed load per call: either a resolver on the first use after start or a reset, or the
// chosen loop afterwards.
std::int32_t interpolate_channel(const double *src, std::int64_t src_len, double *out,
                                 std::int32_t count, const std::int64_t *index, const double *frac,
                                 const double *kernel) noexcept {
    return g_interpolate.load(std::memory_order_relaxed)(src, src_len, out, count, index, frac, kernel);
}

std::int32_t interpolate_channels(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                  double *const *outs, std::int32_t count, const std::int64_t *index,
                                  const double *frac, const double *kernel) noexcept {
    return g_interpolate_many.load(std::memory_order_relaxed)(srcs, nch, src_len, outs, count, index, frac, kernel);
}

// Every pointer is checked before any channel is written, so a null one returns -1011 with no
// output produced. With nch zero or less, nothing is checked per channel and the function returns
// 0.
std::int32_t interpolate_channels_scalar(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                         double *const *outs, std::int32_t count, const std::int64_t *index,
                                         const double *frac, const double *kernel) noexcept {
    if (!srcs || !outs || !index || !frac || !kernel) return -1011;
    for (std::int32_t c = 0; c < nch; ++c)
        if (!srcs[c] || !outs[c]) return -1011;
    for (std::int32_t c = 0; c < nch; ++c)
        interpolate_channel_scalar(srcs[c], src_len, outs[c], count, index, frac, kernel);
    return 0;
}

}  // namespace naro
