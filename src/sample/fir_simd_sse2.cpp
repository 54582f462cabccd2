// The filter stage on SSE2, the x86-64 baseline: 2 outputs per vector,
// 4 vectors at a time.
#include "simd/dispatch.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>

namespace naro {
namespace {
// The trait set that fir_stage_run_vector is built on: it reads the constants and the thin
// wrappers over the SSE2 double-precision intrinsics below to lay out its loops for this
// instruction set.
struct sse2_vec {
    using vec = __m128d;
    static constexpr int width = 2;
    static constexpr int unroll = 4;
    static constexpr int shift_unroll = 0;  // the unshifted loop only
    static constexpr bool masked = false;
    static constexpr bool quads = false;
    // Returns true without reading the pointer or the count.
    static bool all_finite(const double *, std::int32_t) noexcept { return true; }
    static vec zero() noexcept { return _mm_setzero_pd(); }
    static vec set1(double x) noexcept { return _mm_set1_pd(x); }
    static vec loadu(const double *p) noexcept { return _mm_loadu_pd(p); }
    static void storeu(double *p, vec v) noexcept { _mm_storeu_pd(p, v); }
    static vec mul(vec a, vec b) noexcept { return _mm_mul_pd(a, b); }
    static vec add(vec a, vec b) noexcept { return _mm_add_pd(a, b); }
    // Deinterleaves four doubles: with x = {x0, x1, x2, x3}, a = (x0, x1) and b = (x2, x3), so
    // unpacklo stores {x0, x2} to even and unpackhi stores {x1, x3} to odd.
    static void split(const double *x, double *even, double *odd) noexcept {
        const __m128d a = _mm_loadu_pd(x), b = _mm_loadu_pd(x + 2);
        _mm_storeu_pd(even, _mm_unpacklo_pd(a, b));
        _mm_storeu_pd(odd, _mm_unpackhi_pd(a, b));
    }
};
}  // namespace
}  // namespace naro

#include "sample/fir_simd_kernels.h"

namespace naro {
// Hands the whole call to the shared kernel with the SSE2 traits; any fallback to the reference
// loop happens inside that kernel.
void fir_stage_run_sse2(fir_stage *stage, const double *input, double *output,
                        std::int32_t input_count) noexcept {
    fir_stage_run_vector<sse2_vec>(stage, input, output, input_count);
}
}  // namespace naro
#endif
