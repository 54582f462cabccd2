// The vector loop of the ten-tap interpolation, written once for any width.
//
// A per-instruction-set source file defines a traits struct V (vector type,
// width, gathers by 64-bit and 32-bit indices, multiply, add, store) and
// includes this header; everything here has internal linkage, so code built
// for one instruction set is never shared with another file.
//
// The lanes of a vector hold W neighbouring output points. For each point the
// ring position j and the kernel phase p are found exactly as the plain loop
// finds them; then, for m = 0 ... 9 in order, the samples src[j + m] and the
// weights kernel[p + 1024 m] of the W points are gathered, multiplied and
// added to accumulators that start at 0.0. A group whose ten samples wrap
// around the end of the ring (or whose phase is out of range) goes to the
// plain loop, so every point is the same bit for bit.
#pragma once
#include <cstdint>

#include "resample/resample.h"

namespace naro {
namespace {

template <class V>
inline std::int32_t interpolate_channel_vector(const double *src, std::int64_t src_len, double *out,
                                               std::int32_t count, const std::int64_t *index,
                                               const double *frac, const double *kernel) noexcept {
    if (src == nullptr || out == nullptr || index == nullptr || frac == nullptr || kernel == nullptr)
        return -1011;
    constexpr int W = V::width;
    constexpr int kTaps = 10;
    constexpr int kPhases = 1024;
    if (src_len < kTaps) return interpolate_channel_scalar(src, src_len, out, count, index, frac, kernel);
    const bool pow2 = (src_len & (src_len - 1)) == 0;
    const std::int64_t mask = src_len - 1;
    const std::int64_t last_start = src_len - kTaps;  // a start beyond this wraps
    std::int32_t i = 0;
    for (; i + W <= count; i += W) {
        alignas(64) std::int64_t pos[W];
        alignas(64) std::int32_t phase[W < 4 ? 4 : W];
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
            const bool ok = j <= last_start && f >= 0.0 && f < kPhases + 1.0;
            pos[l] = j;
            phase[l] = ok ? static_cast<std::int32_t>(f) : 0;
            plain = plain || !ok;
        }
        if (W < 4)
            for (int l = W; l < 4; ++l) phase[l] = 0;
        if (plain) {
            interpolate_channel_scalar(src, src_len, out + i, W, index + i, frac + i, kernel);
            continue;
        }
        const typename V::idx64 vpos = V::load_idx64(pos);
        const typename V::idx32 vphase = V::load_idx32(phase);
        typename V::vec acc = V::zero();
        for (int m = 0; m < kTaps; ++m)
            acc = V::add(acc, V::mul(V::gather(src + m, vpos), V::gather(kernel + kPhases * m, vphase)));
        V::storeu(out + i, acc);
    }
    if (i < count) interpolate_channel_scalar(src, src_len, out + i, count - i, index + i, frac + i, kernel);
    return 0;
}

}  // namespace
}  // namespace naro
