// Ten-tap interpolation on SSE2, the x86-64 baseline: 2 points side by side.
// Each point's ten samples are loaded as pairs and regrouped by tap; the
// weights of the two points are fetched once per pair and used for every
// channel.
#include "simd/dispatch.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>

#include "resample/interpolate_simd_kernels.h"

namespace naro {
namespace {
// Supplies interpolate_channel_vector and interpolate_channels_vector with two points per step: in
// every __m128d, lane 0 belongs to the first point and lane 1 to the second.
struct sse2_pair {
    static constexpr int width = 2;
    struct weights {
        __m128d w[kInterpTaps];
    };
    struct points {
        std::int64_t p0, p1;
    };
    // Tap m of a point at phase p is kernel[p + kInterpPhases * m]. For example, phases 3 and 700
    // give w[2] = {kernel[3 + 2 * kInterpPhases], kernel[700 + 2 * kInterpPhases]}.
    static weights fetch_weights(const double *kernel, const std::int32_t *phase) noexcept {
        weights r;
        const double *k0 = kernel + phase[0], *k1 = kernel + phase[1];
        for (int m = 0; m < kInterpTaps; ++m)
            r.w[m] = _mm_loadh_pd(_mm_load_sd(k0 + kInterpPhases * m), k1 + kInterpPhases * m);
        return r;
    }
    // The second argument is ignored. The positions are already the first sample of each point's
    // ten.
    static points locate(const std::int64_t *pos, std::int64_t) noexcept { return {pos[0], pos[1]}; }
    static void compute(const double *const *srcs, std::int32_t nch, const points &at, const weights &w,
                        double *const *outs, std::int32_t i) noexcept {
        // The weights w are fetched once and reused for every channel, which is why fetch_weights
        // is separate from compute.
        for (std::int32_t c = 0; c < nch; ++c) compute_one(srcs[c], at, w, outs[c] + i);
    }
    static void compute_one(const double *src, const points &at, const weights &w, double *out) noexcept {
        const double *s0 = src + at.p0, *s1 = src + at.p1;
        __m128d acc = _mm_setzero_pd();
        // Taps go two at a time, so kInterpTaps must be even. Each lane adds taps 0, 1, ..., 9
        // from zero in increasing order, the same order as the scalar sum.
        for (int m = 0; m < kInterpTaps; m += 2) {
            // Reads s0[m] and s0[m + 1] directly, with no ring wrap, so ten samples must follow
            // each position in memory.
            const __m128d a = _mm_loadu_pd(s0 + m);  // s0[m], s0[m+1]
            const __m128d b = _mm_loadu_pd(s1 + m);
            // unpacklo regroups the loads as {s0[m], s1[m]}, pairing each point's tap m with its
            // own weight in w.w[m]; unpackhi does the same for tap m + 1.
            acc = _mm_add_pd(acc, _mm_mul_pd(_mm_unpacklo_pd(a, b), w.w[m]));
            acc = _mm_add_pd(acc, _mm_mul_pd(_mm_unpackhi_pd(a, b), w.w[m + 1]));
        }
        // Writes out[0] for the first point and out[1] for the second.
        _mm_storeu_pd(out, acc);
    }
};
}  // namespace

std::int32_t interpolate_channel_sse2(const double *src, std::int64_t src_len, double *out,
                                      std::int32_t count, const std::int64_t *index,
                                      const double *frac, const double *kernel) noexcept {
    return interpolate_channel_vector<sse2_pair>(src, src_len, out, count, index, frac, kernel);
}

std::int32_t interpolate_channels_sse2(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                       double *const *outs, std::int32_t count, const std::int64_t *index,
                                       const double *frac, const double *kernel) noexcept {
    return interpolate_channels_vector<sse2_pair>(srcs, nch, src_len, outs, count, index, frac, kernel);
}
}  // namespace naro
#endif
