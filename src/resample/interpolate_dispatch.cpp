// Chooses the interpolation loops for this processor, once, on the first call
// (the path itself is chosen in simd/dispatch.cpp, shared with the filter
// stage).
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

void choose() noexcept {
    interpolate_fn one;
    interpolate_many_fn many;
    switch (simd_active_path()) {
#if defined(NARO_SIMD_X86)
    case kSimdSse2:
        one = interpolate_channel_sse2;
        many = interpolate_channels_sse2;
        break;
    case kSimdAvx2:
        one = interpolate_channel_avx2;
        many = interpolate_channels_avx2;
        break;
    case kSimdAvx512:
        one = interpolate_channel_avx512;
        many = interpolate_channels_avx512;
        break;
#endif
    default:
        one = interpolate_channel_scalar;
        many = interpolate_channels_scalar;
        break;
    }
    g_interpolate.store(one, std::memory_order_relaxed);
    g_interpolate_many.store(many, std::memory_order_relaxed);
}

std::int32_t interpolate_resolve(const double *src, std::int64_t src_len, double *out,
                                 std::int32_t count, const std::int64_t *index, const double *frac,
                                 const double *kernel) noexcept {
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

void interpolate_dispatch_reset() noexcept {
    g_interpolate.store(interpolate_resolve, std::memory_order_relaxed);
    g_interpolate_many.store(interpolate_many_resolve, std::memory_order_relaxed);
}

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
