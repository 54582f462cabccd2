// Ten-tap interpolation on SSE2, the x86-64 baseline: 2 points per vector,
// each lane loaded on its own (SSE2 has no gather).
#include "sample/simd_dispatch.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>

namespace naro {
namespace {
struct sse2_lanes {
    using vec = __m128d;
    struct idx64 { std::int64_t lo, hi; };
    struct idx32 { std::int32_t lo, hi; };
    static constexpr int width = 2;
    static vec zero() noexcept { return _mm_setzero_pd(); }
    static void storeu(double *p, vec v) noexcept { _mm_storeu_pd(p, v); }
    static vec mul(vec a, vec b) noexcept { return _mm_mul_pd(a, b); }
    static vec add(vec a, vec b) noexcept { return _mm_add_pd(a, b); }
    static idx64 load_idx64(const std::int64_t *p) noexcept { return {p[0], p[1]}; }
    static idx32 load_idx32(const std::int32_t *p) noexcept { return {p[0], p[1]}; }
    static vec gather(const double *base, idx64 i) noexcept {
        return _mm_loadh_pd(_mm_load_sd(base + i.lo), base + i.hi);
    }
    static vec gather(const double *base, idx32 i) noexcept {
        return _mm_loadh_pd(_mm_load_sd(base + i.lo), base + i.hi);
    }
};
}  // namespace
}  // namespace naro

#include "resample/interpolate_simd_kernels.h"

namespace naro {
std::int32_t interpolate_channel_sse2(const double *src, std::int64_t src_len, double *out,
                                      std::int32_t count, const std::int64_t *index,
                                      const double *frac, const double *kernel) noexcept {
    return interpolate_channel_vector<sse2_lanes>(src, src_len, out, count, index, frac, kernel);
}
}  // namespace naro
#endif
