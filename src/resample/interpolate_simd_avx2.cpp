// Ten-tap interpolation on AVX2: 4 points per vector, by gathers.
// Built with -mavx2 (never with FMA); called only when the processor has AVX2.
#include "sample/simd_dispatch.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

namespace naro {
namespace {
struct avx2_gather {
    using vec = __m256d;
    using idx64 = __m256i;
    using idx32 = __m128i;
    static constexpr int width = 4;
    static vec zero() noexcept { return _mm256_setzero_pd(); }
    static void storeu(double *p, vec v) noexcept { _mm256_storeu_pd(p, v); }
    static vec mul(vec a, vec b) noexcept { return _mm256_mul_pd(a, b); }
    static vec add(vec a, vec b) noexcept { return _mm256_add_pd(a, b); }
    static idx64 load_idx64(const std::int64_t *p) noexcept {
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
    }
    static idx32 load_idx32(const std::int32_t *p) noexcept {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    }
    // Masked forms with a zero source: the plain ones leave their source
    // undefined, which some compilers warn about.
    static vec gather(const double *base, idx64 i) noexcept {
        const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        return _mm256_mask_i64gather_pd(_mm256_setzero_pd(), base, i, all, 8);
    }
    static vec gather(const double *base, idx32 i) noexcept {
        const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, i, all, 8);
    }
};
}  // namespace
}  // namespace naro

#include "resample/interpolate_simd_kernels.h"

namespace naro {
std::int32_t interpolate_channel_avx2(const double *src, std::int64_t src_len, double *out,
                                      std::int32_t count, const std::int64_t *index,
                                      const double *frac, const double *kernel) noexcept {
    return interpolate_channel_vector<avx2_gather>(src, src_len, out, count, index, frac, kernel);
}
}  // namespace naro
#endif
