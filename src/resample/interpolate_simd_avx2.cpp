// Ten-tap interpolation on AVX2: 4 points side by side. Each point's ten
// samples are loaded as a row (4 + 4 + 2) and the rows of the four points are
// transposed into one vector per tap; the weights of the four points, far
// apart in the table, are fetched once per group into tap-major rows and used
// for every channel. Built with -mavx2, never with FMA.
#include "simd/dispatch.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

#include "resample/interpolate_simd_kernels.h"

namespace naro {
namespace {

// Rows a, b, c, d (one point each) become columns (one tap each).
inline void transpose4(__m256d &a, __m256d &b, __m256d &c, __m256d &d) noexcept {
    const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    a = _mm256_permute2f128_pd(t0, t2, 0x20);
    b = _mm256_permute2f128_pd(t1, t3, 0x20);
    c = _mm256_permute2f128_pd(t0, t2, 0x31);
    d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

struct avx2_quad {
    static constexpr int width = 4;
    struct weights {
        __m256d w[kInterpTaps];
    };
    struct points {
        const std::int64_t *pos;
    };
    // Tap-major: row m holds the four points' weights for tap m, one aligned load.
    static weights fetch_weights(const double *kernel, const std::int32_t *phase) noexcept {
        alignas(32) double rows[kInterpTaps * 4];
        for (int m = 0; m < kInterpTaps; ++m)
            for (int l = 0; l < 4; ++l) rows[m * 4 + l] = kernel[phase[l] + kInterpPhases * m];
        weights r;
        for (int m = 0; m < kInterpTaps; ++m) r.w[m] = _mm256_load_pd(rows + m * 4);
        return r;
    }
    static points locate(const std::int64_t *pos, std::int64_t) noexcept { return {pos}; }
    static void compute(const double *const *srcs, std::int32_t nch, const points &at, const weights &w,
                        double *const *outs, std::int32_t i) noexcept {
        for (std::int32_t c = 0; c < nch; ++c) compute_one(srcs[c], at, w, outs[c] + i);
    }
    static void compute_one(const double *src, const points &at, const weights &w, double *out) noexcept {
        const std::int64_t *pos = at.pos;
        const double *s0 = src + pos[0], *s1 = src + pos[1], *s2 = src + pos[2], *s3 = src + pos[3];
        __m256d tap[kInterpTaps];
        tap[0] = _mm256_loadu_pd(s0);
        tap[1] = _mm256_loadu_pd(s1);
        tap[2] = _mm256_loadu_pd(s2);
        tap[3] = _mm256_loadu_pd(s3);
        transpose4(tap[0], tap[1], tap[2], tap[3]);
        tap[4] = _mm256_loadu_pd(s0 + 4);
        tap[5] = _mm256_loadu_pd(s1 + 4);
        tap[6] = _mm256_loadu_pd(s2 + 4);
        tap[7] = _mm256_loadu_pd(s3 + 4);
        transpose4(tap[4], tap[5], tap[6], tap[7]);
        // Taps 8 and 9: pairs of points 0 and 2, and of 1 and 3, interleaved.
        const __m256d r02 =
            _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(s0 + 8)), _mm_loadu_pd(s2 + 8), 1);
        const __m256d r13 =
            _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(s1 + 8)), _mm_loadu_pd(s3 + 8), 1);
        tap[8] = _mm256_unpacklo_pd(r02, r13);
        tap[9] = _mm256_unpackhi_pd(r02, r13);
        __m256d acc = _mm256_setzero_pd();
        for (int m = 0; m < kInterpTaps; ++m) acc = _mm256_add_pd(acc, _mm256_mul_pd(tap[m], w.w[m]));
        _mm256_storeu_pd(out, acc);
    }
};

}  // namespace

std::int32_t interpolate_channel_avx2(const double *src, std::int64_t src_len, double *out,
                                      std::int32_t count, const std::int64_t *index,
                                      const double *frac, const double *kernel) noexcept {
    return interpolate_channel_vector<avx2_quad>(src, src_len, out, count, index, frac, kernel);
}

std::int32_t interpolate_channels_avx2(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                       double *const *outs, std::int32_t count, const std::int64_t *index,
                                       const double *frac, const double *kernel) noexcept {
    return interpolate_channels_vector<avx2_quad>(srcs, nch, src_len, outs, count, index, frac, kernel);
}
}  // namespace naro
#endif
