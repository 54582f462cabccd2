// Ten-tap interpolation on SSE2, the x86-64 baseline: 2 points side by side.
// Each point's ten samples are loaded as pairs and regrouped by tap; the
// weights of the two points lie far apart in the table and are loaded one by
// one.
#include "sample/simd_dispatch.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>

#include "resample/interpolate_simd_kernels.h"

namespace naro {
namespace {
struct sse2_pair {
    static constexpr int width = 2;
    static void compute(const double *src, const std::int64_t *pos, const double *kernel,
                        const std::int32_t *phase, double *out) noexcept {
        const double *s0 = src + pos[0], *s1 = src + pos[1];
        const double *k0 = kernel + phase[0], *k1 = kernel + phase[1];
        __m128d acc = _mm_setzero_pd();
        for (int m = 0; m < kInterpTaps; m += 2) {
            const __m128d a = _mm_loadu_pd(s0 + m);  // s0[m], s0[m+1]
            const __m128d b = _mm_loadu_pd(s1 + m);
            const __m128d w0 = _mm_loadh_pd(_mm_load_sd(k0 + kInterpPhases * m), k1 + kInterpPhases * m);
            const __m128d w1 =
                _mm_loadh_pd(_mm_load_sd(k0 + kInterpPhases * (m + 1)), k1 + kInterpPhases * (m + 1));
            acc = _mm_add_pd(acc, _mm_mul_pd(_mm_unpacklo_pd(a, b), w0));
            acc = _mm_add_pd(acc, _mm_mul_pd(_mm_unpackhi_pd(a, b), w1));
        }
        _mm_storeu_pd(out, acc);
    }
};
}  // namespace

std::int32_t interpolate_channel_sse2(const double *src, std::int64_t src_len, double *out,
                                      std::int32_t count, const std::int64_t *index,
                                      const double *frac, const double *kernel) noexcept {
    return interpolate_channel_vector<sse2_pair>(src, src_len, out, count, index, frac, kernel);
}
}  // namespace naro
#endif
