// The filter stage on AVX2: 4 outputs per vector, 4 vectors at a time.
// Built with -mavx2 (never with FMA); called only when the processor has AVX2.
#include "sample/simd_dispatch.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

namespace naro {
namespace {
struct avx2_vec {
    using vec = __m256d;
    static constexpr int width = 4;
    static constexpr int unroll = 4;
    static vec zero() noexcept { return _mm256_setzero_pd(); }
    static vec set1(double x) noexcept { return _mm256_set1_pd(x); }
    static vec loadu(const double *p) noexcept { return _mm256_loadu_pd(p); }
    static void storeu(double *p, vec v) noexcept { _mm256_storeu_pd(p, v); }
    static vec mul(vec a, vec b) noexcept { return _mm256_mul_pd(a, b); }
    static vec add(vec a, vec b) noexcept { return _mm256_add_pd(a, b); }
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
