// The filter stage on AVX-512F: 8 outputs per vector, 4 vectors at a time.
// Built with -mavx512f; called only when the processor has AVX-512F.
#include "sample/simd_dispatch.h"

#if defined(__x86_64__) && defined(__AVX512F__)
#include <immintrin.h>

namespace naro {
namespace {
struct avx512_vec {
    using vec = __m512d;
    static constexpr int width = 8;
    static constexpr int unroll = 4;
    static vec zero() noexcept { return _mm512_setzero_pd(); }
    static vec set1(double x) noexcept { return _mm512_set1_pd(x); }
    static vec loadu(const double *p) noexcept { return _mm512_loadu_pd(p); }
    static void storeu(double *p, vec v) noexcept { _mm512_storeu_pd(p, v); }
    static vec mul(vec a, vec b) noexcept { return _mm512_mul_pd(a, b); }
    static vec add(vec a, vec b) noexcept { return _mm512_add_pd(a, b); }
};
}  // namespace
}  // namespace naro

#include "sample/fir_simd_kernels.h"

namespace naro {
void fir_stage_run_avx512(fir_stage *stage, const double *input, double *output,
                          std::int32_t input_count) noexcept {
    fir_stage_run_vector<avx512_vec>(stage, input, output, input_count);
}
}  // namespace naro
#endif
