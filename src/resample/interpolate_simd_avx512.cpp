// Ten-tap interpolation on AVX-512F: 8 points per vector, by gathers.
// Built with -mavx512f; called only when the processor has AVX-512F.
#include "sample/simd_dispatch.h"

#if defined(__x86_64__) && defined(__AVX512F__)
#include <immintrin.h>

namespace naro {
namespace {
struct avx512_gather {
    using vec = __m512d;
    using idx64 = __m512i;
    using idx32 = __m256i;
    static constexpr int width = 8;
    static vec zero() noexcept { return _mm512_setzero_pd(); }
    static void storeu(double *p, vec v) noexcept { _mm512_storeu_pd(p, v); }
    static vec mul(vec a, vec b) noexcept { return _mm512_mul_pd(a, b); }
    static vec add(vec a, vec b) noexcept { return _mm512_add_pd(a, b); }
    static idx64 load_idx64(const std::int64_t *p) noexcept { return _mm512_load_si512(p); }
    static idx32 load_idx32(const std::int32_t *p) noexcept {
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
    }
    // Masked forms with a zero source: the plain ones leave their source
    // undefined, which some compilers warn about.
    static vec gather(const double *base, idx64 i) noexcept {
        return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF, i, base, 8);
    }
    static vec gather(const double *base, idx32 i) noexcept {
        return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF, i, base, 8);
    }
};
}  // namespace
}  // namespace naro

#include "resample/interpolate_simd_kernels.h"

namespace naro {
std::int32_t interpolate_channel_avx512(const double *src, std::int64_t src_len, double *out,
                                        std::int32_t count, const std::int64_t *index,
                                        const double *frac, const double *kernel) noexcept {
    return interpolate_channel_vector<avx512_gather>(src, src_len, out, count, index, frac, kernel);
}
}  // namespace naro
#endif
