// The vector loop of the ten-tap interpolation, written once for any width.
//
// A per-instruction-set source file defines a group struct G and includes
// this header; everything here has internal linkage, so code built for one
// instruction set is never shared with another file. G::width points are
// computed side by side, one per lane: G::compute receives their ring
// positions j and kernel phases p and, for m = 0 ... 9 in order, multiplies
// the lanes' samples src[j + m] by their weights kernel[p + 1024 m] and adds
// the products to accumulators that start at 0.0; the lanes are never mixed.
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
inline std::int32_t interpolate_channel_vector(const double *src, std::int64_t src_len, double *out,
                                               std::int32_t count, const std::int64_t *index,
                                               const double *frac, const double *kernel) noexcept {
    if (src == nullptr || out == nullptr || index == nullptr || frac == nullptr || kernel == nullptr)
        return -1011;
    constexpr int W = G::width;
    if (src_len < kInterpTaps) return interpolate_channel_scalar(src, src_len, out, count, index, frac, kernel);
    const bool pow2 = (src_len & (src_len - 1)) == 0;
    const std::int64_t mask = src_len - 1;
    const std::int64_t last_start = src_len - kInterpTaps;  // a start beyond this wraps
    std::int32_t i = 0;
    for (; i + W <= count; i += W) {
        std::int64_t pos[W];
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
        if (plain)
            interpolate_channel_scalar(src, src_len, out + i, W, index + i, frac + i, kernel);
        else
            G::compute(src, pos, kernel, phase, out + i);
    }
    if (i < count) interpolate_channel_scalar(src, src_len, out + i, count - i, index + i, frac + i, kernel);
    return 0;
}

}  // namespace
}  // namespace naro
