// Ten-tap interpolation on AVX-512F: 8 points side by side. The weights of a
// group are fetched once into tap-major rows (one aligned load per tap) and
// used for every channel (four channels at a time, so that their sums run
// side by side). A channel's samples for tap m come from one
// two-register permute: when the group's points start within 16 samples of
// the lowest one (the usual spacing of a record's points is one to two
// samples), src[lo + m ... lo + m + 15] holds every lane's sample j + m, at
// index j - lo. Groups spread wider, or too close to the end of the ring for
// those loads, gather their samples instead. Built with -mavx512f, never with
// FMA.
#include "simd/dispatch.h"

#if defined(__x86_64__) && defined(__AVX512F__)
#include <immintrin.h>

#include "resample/interpolate_simd_kernels.h"

namespace naro {
namespace {

struct avx512_oct {
    static constexpr int width = 8;
    struct weights {
        __m512d w[kInterpTaps];
    };
    struct points {
        __m512i idx;      // j - lo (near) or j
        std::int64_t lo;  // the lowest j of the group
        bool near;
    };
    // Tap m's row: the eight points' weights kernel[p + 1024 m], gathered.
    static weights fetch_weights(const double *kernel, const std::int32_t *phase) noexcept {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(phase));
        weights r;
        for (int m = 0; m < kInterpTaps; ++m)
            r.w[m] = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF,
                                              _mm256_add_epi32(p, _mm256_set1_epi32(kInterpPhases * m)), kernel, 8);
        return r;
    }
    static points locate(const std::int64_t *pos, std::int64_t src_len) noexcept {
        std::int64_t lo = pos[0], hi = pos[0];
        for (int l = 1; l < 8; ++l) {
            lo = pos[l] < lo ? pos[l] : lo;
            hi = pos[l] > hi ? pos[l] : hi;
        }
        points p;
        p.lo = lo;
        // The loads reach src[lo + 24]: taps up to 9, windows of 16.
        p.near = hi - lo <= 15 && lo + 25 <= src_len;
        const __m512i j = _mm512_load_si512(pos);
        p.idx = p.near ? _mm512_sub_epi64(j, _mm512_set1_epi64(lo)) : j;
        return p;
    }
    // Channels go four at a time: four independent chains of adds.
    template <int N>
    static void compute_n(const double *const *srcs, const points &at, const weights &w, double *const *outs,
                          std::int32_t i) noexcept {
        __m512d acc[N];
        for (int c = 0; c < N; ++c) acc[c] = _mm512_setzero_pd();
        if (at.near) {
            for (int m = 0; m < kInterpTaps; ++m)
                for (int c = 0; c < N; ++c) {
                    const double *b = srcs[c] + at.lo + m;
                    const __m512d tap = _mm512_permutex2var_pd(_mm512_loadu_pd(b), at.idx, _mm512_loadu_pd(b + 8));
                    acc[c] = _mm512_add_pd(acc[c], _mm512_mul_pd(tap, w.w[m]));
                }
        } else {
            for (int m = 0; m < kInterpTaps; ++m) {
                const __m512i j = _mm512_add_epi64(at.idx, _mm512_set1_epi64(m));
                for (int c = 0; c < N; ++c) {
                    const __m512d tap = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF, j, srcs[c], 8);
                    acc[c] = _mm512_add_pd(acc[c], _mm512_mul_pd(tap, w.w[m]));
                }
            }
        }
        for (int c = 0; c < N; ++c) _mm512_storeu_pd(outs[c] + i, acc[c]);
    }
    static void compute(const double *const *srcs, std::int32_t nch, const points &at, const weights &w,
                        double *const *outs, std::int32_t i) noexcept {
        std::int32_t c = 0;
        for (; c + 4 <= nch; c += 4) compute_n<4>(srcs + c, at, w, outs + c, i);
        for (; c < nch; ++c) compute_n<1>(srcs + c, at, w, outs + c, i);
    }
};

}  // namespace

// Gathering a group's weights costs about as much as interpolating four
// channels with them: fewer channels than that take the AVX2 loop, which
// every processor with AVX-512F has.
constexpr std::int32_t kMinChannels = 4;

std::int32_t interpolate_channel_avx512(const double *src, std::int64_t src_len, double *out,
                                        std::int32_t count, const std::int64_t *index,
                                        const double *frac, const double *kernel) noexcept {
    return interpolate_channels_avx512(&src, 1, src_len, &out, count, index, frac, kernel);
}

std::int32_t interpolate_channels_avx512(const double *const *srcs, std::int32_t nch, std::int64_t src_len,
                                         double *const *outs, std::int32_t count, const std::int64_t *index,
                                         const double *frac, const double *kernel) noexcept {
    if (nch < kMinChannels && simd_path_supported(kSimdAvx2))
        return interpolate_channels_avx2(srcs, nch, src_len, outs, count, index, frac, kernel);
    return interpolate_channels_vector<avx512_oct>(srcs, nch, src_len, outs, count, index, frac, kernel);
}
}  // namespace naro
#endif
