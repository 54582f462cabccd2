// The filter stage on AVX2: 4 outputs per vector, 8 vectors at a time, on the
// shifted-weights loop (aligned weight rows, one broadcast input sample per
// row). The partial rows carry 0.0 weights, so a block holding an infinity or
// NaN takes the unshifted loop.
// Built with -mavx2 (never with FMA); called only when the processor has AVX2.
#include "simd/dispatch.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

namespace naro {
namespace {
struct avx2_vec {
    using vec = __m256d;
    static constexpr int width = 4;
    static constexpr int unroll = 8;
    static constexpr int shift_unroll = 8;
    static constexpr bool masked = false;
    static constexpr bool quads = false;
    static vec zero() noexcept { return _mm256_setzero_pd(); }
    static vec load(const double *p) noexcept { return _mm256_load_pd(p); }
    static vec add_lanes(vec acc, vec p, unsigned) noexcept { return _mm256_add_pd(acc, p); }
    // x - x is +0.0 (all bits clear) for every finite x and NaN otherwise.
    static bool all_finite(const double *x, std::int32_t n) noexcept {
        __m256d bits = _mm256_setzero_pd();
        std::int32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m256d v = _mm256_loadu_pd(x + i);
            bits = _mm256_or_pd(bits, _mm256_sub_pd(v, v));
        }
        bool ok = _mm256_testz_si256(_mm256_castpd_si256(bits), _mm256_castpd_si256(bits)) != 0;
        for (; i < n; ++i) ok = ok && x[i] - x[i] == 0.0;
        return ok;
    }
    static vec set1(double x) noexcept { return _mm256_set1_pd(x); }
    static vec loadu(const double *p) noexcept { return _mm256_loadu_pd(p); }
    static void storeu(double *p, vec v) noexcept { _mm256_storeu_pd(p, v); }
    static vec mul(vec a, vec b) noexcept { return _mm256_mul_pd(a, b); }
    static vec add(vec a, vec b) noexcept { return _mm256_add_pd(a, b); }
    static void split(const double *x, double *even, double *odd) noexcept {
        const __m256d a = _mm256_loadu_pd(x), b = _mm256_loadu_pd(x + 4);
        // a0 b0 a2 b2 and a1 b1 a3 b3, then lanes 0 2 1 3 of each.
        _mm256_storeu_pd(even, _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8));
        _mm256_storeu_pd(odd, _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8));
    }
};
}  // namespace
}  // namespace naro

#include "sample/fir_simd_kernels.h"

namespace naro {
void fir_stage_run_avx2(fir_stage *stage, const double *input, double *output,
                        std::int32_t input_count) noexcept {
    fir_stage_run_vector<avx2_vec>(stage, input, output, input_count);
}
}  // namespace naro
#endif
