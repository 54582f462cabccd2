// The vector loops of the filter stage, written once for any vector width.
//
// A per-instruction-set source file defines a traits struct V (vector type,
// width, load/store, broadcast, multiply, add, and split: 2W samples into W
// even and W odd ones) and includes this header.
// Everything here lives in an unnamed namespace: code compiled for AVX-512 in
// one file must never be the copy that the linker keeps for another file.
//
// Each output is formed exactly as the plain loop forms it: an accumulator
// starting at 0.0, then for k = 0 ... 63 in order one multiply coefs[k] * x
// and one add. The lanes of a vector hold consecutive outputs, never parts of
// one sum, so the results are the same bit for bit.
#pragma once
#include <cstdint>
#include <cstring>

#include "sample/fir_stage.h"

namespace naro {
namespace {

// One output from x[0] ... x[63] (x[k] weighted by c[k]), in the plain order.
inline double fir_dot_plain(const double *x, const double *c) noexcept {
    double acc = 0.0;
    for (int k = 0; k < kFirTaps; ++k) acc += c[k] * x[k];
    return acc;
}

// U vectors of consecutive outputs. Output u * W + l (W the width, l the lane)
// reads lo[k / 2 + u * W + l] for even k and hi[...] for odd k when the stage
// halves (lo and hi then hold the even and odd history samples), and
// lo[k + u * W + l] for every k when it does not (hi unused).
template <class V, int U, bool Halve>
inline void fir_vector_block(const double *lo, const double *hi, const double *c,
                             double *out) noexcept {
    typename V::vec acc[U];
    for (int u = 0; u < U; ++u) acc[u] = V::zero();
    if (Halve) {
        // Taps k = 2i (even samples) and k = 2i + 1 (odd samples), in that order.
#pragma GCC unroll 4
        for (int i = 0; i < kFirTaps / 2; ++i) {
            const typename V::vec ce = V::set1(c[2 * i]);
            for (int u = 0; u < U; ++u) acc[u] = V::add(acc[u], V::mul(ce, V::loadu(lo + i + u * V::width)));
            const typename V::vec co = V::set1(c[2 * i + 1]);
            for (int u = 0; u < U; ++u) acc[u] = V::add(acc[u], V::mul(co, V::loadu(hi + i + u * V::width)));
        }
    } else {
#pragma GCC unroll 8
        for (int k = 0; k < kFirTaps; ++k) {
            const typename V::vec ck = V::set1(c[k]);
            for (int u = 0; u < U; ++u) acc[u] = V::add(acc[u], V::mul(ck, V::loadu(lo + k + u * V::width)));
        }
    }
    for (int u = 0; u < U; ++u) V::storeu(out + u * V::width, acc[u]);
}

// Outputs 0 ... n-1 of a stage that keeps the rate: output j reads h[j ... j+63].
template <class V>
inline void fir_keep_rate(const double *h, const double *c, double *out, std::int32_t n) noexcept {
    constexpr int W = V::width;
    constexpr int B = V::unroll * W;
    std::int32_t j = 0;
    for (; j + B <= n; j += B) fir_vector_block<V, V::unroll, false>(h + j, nullptr, c, out + j);
    for (; j + W <= n; j += W) fir_vector_block<V, 1, false>(h + j, nullptr, c, out + j);
    for (; j < n; ++j) out[j] = fir_dot_plain(h + j, c);
}

// Outputs 0 ... n-1 of a halving stage: output j reads h[2j ... 2j+63]. The
// history is split into its even and odd samples, a chunk at a time in two
// small buffers on the stack, so that each tap of W consecutive outputs is one
// contiguous load.
template <class V>
inline void fir_halve_rate(const double *h, const double *c, double *out, std::int32_t n) noexcept {
    constexpr int W = V::width;
    constexpr int B = V::unroll * W;
    constexpr int kChunk = 1024;  // outputs per chunk: 17 KB of stack in all
    static_assert(kChunk % B == 0, "a chunk holds whole blocks");
    constexpr int kHalfTaps = kFirTaps / 2;
    alignas(64) double even[kChunk + kHalfTaps];
    alignas(64) double odd[kChunk + kHalfTaps];
    for (std::int32_t j0 = 0; j0 < n; j0 += kChunk) {
        const std::int32_t m = (n - j0 < kChunk) ? n - j0 : kChunk;
        const double *x = h + 2 * static_cast<std::int64_t>(j0);
        // Outputs j0 ... j0+m-1 read x[0 ... 2m+61]: even[0 ... m+30] and odd[0 ... m+30].
        const std::int32_t split = m + kHalfTaps - 1;
        std::int32_t i = 0;
        for (; i + W <= split; i += W) V::split(x + 2 * i, even + i, odd + i);
        for (; i < split; ++i) {
            even[i] = x[2 * i];
            odd[i] = x[2 * i + 1];
        }
        double *o = out + j0;
        std::int32_t j = 0;
        for (; j + B <= m; j += B) fir_vector_block<V, V::unroll, true>(even + j, odd + j, c, o + j);
        for (; j + W <= m; j += W) fir_vector_block<V, 1, true>(even + j, odd + j, c, o + j);
        for (; j < m; ++j) o[j] = fir_dot_plain(x + 2 * j, c);
    }
}

// The whole run of one stage, with the same history handling as the plain
// loop: the block goes behind the 63 old samples, the outputs are computed,
// and the last 63 samples move to the front. Stages without coefficients and
// unusual shapes go to the plain loop.
template <class V>
inline void fir_stage_run_vector(fir_stage *stage, const double *input, double *output,
                                 std::int32_t input_count) noexcept {
    const std::int32_t d = stage->decimation;
    if (stage->coefs == nullptr || stage->history == nullptr || stage->taps != kFirTaps ||
        (d != 1 && d != 2) || input_count < d) {
        fir_stage_run_scalar(stage, input, output, input_count);
        return;
    }
    const std::int32_t n = input_count / d;
    const std::size_t used = static_cast<std::size_t>(n) * static_cast<std::size_t>(d);
    double *h = stage->history;
    std::memcpy(h + (kFirTaps - 1), input, used * sizeof(double));
    if (d == 1)
        fir_keep_rate<V>(h, stage->coefs, output, n);
    else
        fir_halve_rate<V>(h, stage->coefs, output, n);
    std::memmove(h, h + used, (kFirTaps - 1) * sizeof(double));
}

}  // namespace
}  // namespace naro
