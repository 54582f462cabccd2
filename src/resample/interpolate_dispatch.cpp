// Chooses the interpolation loop for this processor, once, on the first call
// (the choice itself is made in sample/fir_dispatch.cpp, shared with the
// filter stage).
#include "resample/resample.h"
#include "sample/simd_dispatch.h"

namespace naro {

namespace {

using interpolate_fn = std::int32_t (*)(const double *, std::int64_t, double *, std::int32_t,
                                        const std::int64_t *, const double *, const double *) noexcept;

std::int32_t interpolate_resolve(const double *src, std::int64_t src_len, double *out,
                                 std::int32_t count, const std::int64_t *index, const double *frac,
                                 const double *kernel) noexcept;

interpolate_fn g_interpolate = interpolate_resolve;

std::int32_t interpolate_resolve(const double *src, std::int64_t src_len, double *out,
                                 std::int32_t count, const std::int64_t *index, const double *frac,
                                 const double *kernel) noexcept {
    switch (simd_active_path()) {
#if defined(NARO_SIMD_X86)
    case kSimdSse2: g_interpolate = interpolate_channel_sse2; break;
    case kSimdAvx2:
    case kSimdAvx512:  // eight lanes gain nothing here: see interpolate_simd_avx2.cpp
        g_interpolate = interpolate_channel_avx2;
        break;
#endif
    default: g_interpolate = interpolate_channel_scalar; break;
    }
    return g_interpolate(src, src_len, out, count, index, frac, kernel);
}

}  // namespace

void interpolate_dispatch_reset() noexcept { g_interpolate = interpolate_resolve; }

std::int32_t interpolate_channel(const double *src, std::int64_t src_len, double *out,
                                 std::int32_t count, const std::int64_t *index, const double *frac,
                                 const double *kernel) noexcept {
    return g_interpolate(src, src_len, out, count, index, frac, kernel);
}

}  // namespace naro
