// The vector loop of the ten-tap interpolation, written once for any width.
//
// A per-instruction-set source file defines a group struct G and includes
// this header; everything here has internal linkage, so code built for one
// instruction set is never shared with another file. G::width points are
// computed side by side, one per lane. For each group of points the weights
// kernel[p + 1024 m] are fetched once, tap-major (G::fetch_weights: one
// vector per tap), and reused for every channel; G::compute then receives
// the channels' rings and the lanes' positions j and, for each channel and
// m = 0 ... 9 in order, multiplies the lanes' samples src[j + m] by the tap's
// weights and adds the products to accumulators that start at 0.0; the lanes
// and the channels are never mixed.
//
// Each point's j and p are found exactly as the plain loop finds them. A group
// in which some point's ten samples wrap around the end of the ring (or whose
// phase is out of range) goes to the plain loop, as does the rest of a count
// that does not fill a group, so every point is the same bit for bit.
#pragma once
#include <cstdint>

#include "resample/resample.h"

namespace naro {
namespace {

constexpr int kInterpTaps = 10;
constexpr int kInterpPhases = 1024;

template <class G>
inline std::int32_t interpolate_channels_vector(const double *const *srcs, std::int32_t nch,
                                                std::int64_t src_len, double *const *outs,
                                                std::int32_t count, const std::int64_t *index,
                                                const double *frac, const double *kernel) noexcept {
    if (srcs == nullptr || outs == nullptr || index == nullptr || frac == nullptr || kernel == nullptr)
        return -1011;
    for (std::int32_t c = 0; c < nch; ++c)
        if (srcs[c] == nullptr || outs[c] == nullptr) return -1011;
    constexpr int W = G::width;
    if (src_len < kInterpTaps) {
        for (std::int32_t c = 0; c < nch; ++c)
            interpolate_channel_scalar(srcs[c], src_len, outs[c], count, index, frac, kernel);
        return 0;
    }
    const bool pow2 = (src_len & (src_len - 1)) == 0;
    const std::int64_t mask = src_len - 1;
    const std::int64_t last_start = src_len - kInterpTaps;  // a start beyond this wraps
    std::int32_t i = 0;
    for (; i + W <= count; i += W) {
        alignas(64) std::int64_t pos[W];
        std::int32_t phase[W];
        bool plain = false;
        for (int l = 0; l < W; ++l) {
            const std::int64_t x = index[i + l];
            std::int64_t j;
            if (pow2) {
                j = x & mask;  // the non-negative remainder, also for negative x
            } else {
                j = x % src_len;
                if (j < 0) j += src_len;
            }
            const double f = frac[i + l] * 1024.0 + 0.5;
            const bool ok = j <= last_start && f >= 0.0 && f < kInterpPhases + 1.0;
            pos[l] = j;
            phase[l] = ok ? static_cast<std::int32_t>(f) : 0;
            plain = plain || !ok;
        }
        if (plain) {
            for (std::int32_t c = 0; c < nch; ++c)
                interpolate_channel_scalar(srcs[c], src_len, outs[c] + i, W, index + i, frac + i, kernel);
            continue;
        }
        const typename G::weights w = G::fetch_weights(kernel, phase);
        const typename G::points at = G::locate(pos, src_len);
        G::compute(srcs, nch, at, w, outs, i);
    }
    if (i < count)
        for (std::int32_t c = 0; c < nch; ++c)
            interpolate_channel_scalar(srcs[c], src_len, outs[c] + i, count - i, index + i, frac + i, kernel);
    return 0;
}

template <class G>
inline std::int32_t interpolate_channel_vector(const double *src, std::int64_t src_len, double *out,
                                               std::int32_t count, const std::int64_t *index,
                                               const double *frac, const double *kernel) noexcept {
    return interpolate_channels_vector<G>(&src, 1, src_len, &out, count, index, frac, kernel);
}

}  // namespace
}  // namespace naro
