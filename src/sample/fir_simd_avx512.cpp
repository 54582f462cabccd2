// The filter stage on AVX-512F: 8 outputs per vector, 16 vectors at a time, on
// the shifted-weights loop (aligned weight rows, one broadcast input sample per
// row; the partial rows add under a lane mask, so infinities and NaN outside a
// lane's window never reach it and no block needs checking). Built with
// -mavx512f; called only when the processor has AVX-512F.
#include "simd/dispatch.h"

#if defined(__x86_64__) && defined(__AVX512F__)
#include <immintrin.h>

namespace naro {
namespace {
struct avx512_vec {
    using vec = __m512d;
    static constexpr int width = 8;
    static constexpr int unroll = 8;
    static constexpr int shift_unroll = 16;
    static constexpr bool masked = true;
    static vec zero() noexcept { return _mm512_setzero_pd(); }
    static vec load(const double *p) noexcept { return _mm512_load_pd(p); }
    static vec add_lanes(vec acc, vec p, unsigned lanes) noexcept {
        return _mm512_mask_add_pd(acc, static_cast<__mmask8>(lanes), acc, p);
    }
    static bool all_finite(const double *, std::int32_t) noexcept { return true; }
    static vec set1(double x) noexcept { return _mm512_set1_pd(x); }
    static vec loadu(const double *p) noexcept { return _mm512_loadu_pd(p); }
    static void storeu(double *p, vec v) noexcept { _mm512_storeu_pd(p, v); }
    static vec mul(vec a, vec b) noexcept { return _mm512_mul_pd(a, b); }
    static vec add(vec a, vec b) noexcept { return _mm512_add_pd(a, b); }
    static void split(const double *x, double *even, double *odd) noexcept {
        const __m512d a = _mm512_loadu_pd(x), b = _mm512_loadu_pd(x + 8);
        const __m512i ie = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
        const __m512i io = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
        _mm512_storeu_pd(even, _mm512_permutex2var_pd(a, ie, b));
        _mm512_storeu_pd(odd, _mm512_permutex2var_pd(a, io, b));
    }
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
