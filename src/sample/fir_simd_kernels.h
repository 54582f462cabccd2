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

// ---------------------------------------------------------------------------
// The shifted-weights loop. W consecutive outputs j0 ... j0+W-1 of a stage
// with decimation D read x[(j0 + l) * D + k]. Walking s = 0, 1, ... over the
// input x[j0 * D + s], lane l meets its tap k = s - D * l: every tap once, in
// increasing k. So one broadcast sample times one row of a pre-shifted weight
// table (row s, lane l: coefs[s - D * l]) advances all W sums by one tap, and
// the rows are aligned vectors. The first and last (W - 1) * D rows hold lanes
// outside 0 ... 63: with masks (AVX-512) those lanes skip the add; without
// them their weight is 0.0 and adding the product 0.0 * x leaves the sum as
// it is, as long as x is finite (a sum started at +0.0 is never -0.0, so
// adding a zero of either sign changes nothing). Blocks holding an infinity
// or NaN therefore take the unshifted loop on those variants.
template <int W, int D>
struct fir_shift_shape {
    static constexpr int rows = kFirTaps + (W - 1) * D;
    static constexpr int edge = (W - 1) * D;  // rows 0 ... edge-1 and 64 ... rows-1 are partial
};

template <int W, int D>
struct fir_shift_table {
    alignas(64) double w[fir_shift_shape<W, D>::rows * W];
};

template <int W, int D>
constexpr fir_shift_table<W, D> make_shift_table(const double *c) noexcept {
    fir_shift_table<W, D> t{};
    for (int s = 0; s < fir_shift_shape<W, D>::rows; ++s)
        for (int l = 0; l < W; ++l) {
            const int k = s - D * l;
            t.w[s * W + l] = (k >= 0 && k < kFirTaps) ? c[k] : 0.0;
        }
    return t;
}

// The table of the shared coefficients, made by the compiler.
template <int W, int D>
constexpr fir_shift_table<W, D> kSharedShiftTable = make_shift_table<W, D>(decimation_filter_coefs);

// Lanes whose tap k = s - D * l lies in 0 ... 63, as a bit mask.
template <int W, int D>
constexpr unsigned shift_lanes(int s) noexcept {
    unsigned m = 0;
    for (int l = 0; l < W; ++l) {
        const int k = s - D * l;
        if (k >= 0 && k < kFirTaps) m |= 1u << l;
    }
    return m;
}

// U vectors of W consecutive outputs: output u * W + l reads x[(u * W + l) * D + k].
template <class V, int D, int U>
inline void fir_shift_block(const double *x, const double *table, double *out) noexcept {
    constexpr int W = V::width;
    constexpr int E = fir_shift_shape<W, D>::edge;
    constexpr int R = fir_shift_shape<W, D>::rows;
    typename V::vec acc[U];
    for (int u = 0; u < U; ++u) acc[u] = V::zero();
#pragma GCC unroll 16
    for (int s = 0; s < E; ++s) {
        const typename V::vec w = V::load(table + s * W);
        const unsigned lanes = shift_lanes<W, D>(s);
        for (int u = 0; u < U; ++u)
            acc[u] = V::add_lanes(acc[u], V::mul(V::set1(x[u * W * D + s]), w), lanes);
    }
#pragma GCC unroll 4
    for (int s = E; s < kFirTaps; ++s) {
        const typename V::vec w = V::load(table + s * W);
        for (int u = 0; u < U; ++u) acc[u] = V::add(acc[u], V::mul(V::set1(x[u * W * D + s]), w));
    }
#pragma GCC unroll 16
    for (int s = kFirTaps; s < R; ++s) {
        const typename V::vec w = V::load(table + s * W);
        const unsigned lanes = shift_lanes<W, D>(s);
        for (int u = 0; u < U; ++u)
            acc[u] = V::add_lanes(acc[u], V::mul(V::set1(x[u * W * D + s]), w), lanes);
    }
    for (int u = 0; u < U; ++u) V::storeu(out + u * W, acc[u]);
}

// Outputs 0 ... n-1 (output j reads x[j * D ... j * D + 63]) on the shifted table.
template <class V, int D>
inline void fir_shift_run(const double *x, const double *c, const double *table, double *out,
                          std::int32_t n) noexcept {
    constexpr int W = V::width;
    constexpr int U = V::shift_unroll;
    std::int32_t j = 0;
    for (; j + U * W <= n; j += U * W) fir_shift_block<V, D, U>(x + j * D, table, out + j);
    for (; j + 4 * W <= n; j += 4 * W) fir_shift_block<V, D, 4>(x + j * D, table, out + j);
    for (; j + W <= n; j += W) fir_shift_block<V, D, 1>(x + j * D, table, out + j);
    for (; j < n; ++j) out[j] = fir_dot_plain(x + j * D, c);
}

// The shifted-weight loop for decimation D: the built-in coefficients use
// the table made at compile time, other coefficients one built here.
template <class V, int D>
inline void fir_shift_outputs(const double *x, const double *c, double *out, std::int32_t n) noexcept {
    constexpr int W = V::width;
    if (c == decimation_filter_coefs) {
        fir_shift_run<V, D>(x, c, kSharedShiftTable<W, D>.w, out, n);
    } else {
        fir_shift_table<W, D> t;
        t = make_shift_table<W, D>(c);
        fir_shift_run<V, D>(x, c, t.w, out, n);
    }
}

// Outputs 0 ... n-1 of a stage with decimation d, output j reading x[j * d ...
// j * d + 63]: on the shifted table when `shifted`, else on the unshifted loop.
template <class V>
inline void fir_outputs(const double *x, const double *c, std::int32_t d, bool shifted, double *out,
                        std::int32_t n) noexcept {
    if (n <= 0) return;
    if constexpr (V::shift_unroll > 0) {
        if (shifted) {
            if (d == 1) {
                fir_shift_outputs<V, 1>(x, c, out, n);
            } else {
                fir_shift_outputs<V, 2>(x, c, out, n);
            }
            return;
        }
    }
    if (d == 1)
        fir_keep_rate<V>(x, c, out, n);
    else
        fir_halve_rate<V>(x, c, out, n);
}

// The whole run of one stage. The input is read where it lies: only the
// outputs whose windows reach back into the 63 carried samples read from a
// small joined copy (history, then the head of the block); the rest read the
// block itself. Afterwards the last 63 samples of history and block become the
// new history (the first 63 entries of the history buffer, as in the plain
// loop; the plain loop's workspace behind them is not used here). Stages
// without coefficients and unusual shapes go to the plain loop.
template <class V>
inline void fir_stage_run_vector(fir_stage *stage, const double *input, double *output,
                                 std::int32_t input_count) noexcept {
    const std::int32_t d = stage->decimation;
    if (stage->coefs == nullptr || stage->history == nullptr || stage->taps != kFirTaps ||
        (d != 1 && d != 2) || input_count < d) {
        fir_stage_run_scalar(stage, input, output, input_count);
        return;
    }
    constexpr std::int32_t H = kFirTaps - 1;
    constexpr std::int32_t W = V::width;
    const double *c = stage->coefs;
    double *hist = stage->history;
    const std::int32_t n = input_count / d;
    const std::int32_t used = n * d;
    bool shifted = V::shift_unroll > 0;
    if (shifted && !V::masked) shifted = V::all_finite(hist, H) && V::all_finite(input, used);

    // Outputs 0 ... head-1 start inside the history: head = ceil(63 / d),
    // rounded up to whole vectors (64 for d = 1, 32 for d = 2), and they read
    // at most the block's first (head - 1) * d + 1 samples.
    constexpr std::int32_t kHead1 = (H + W - 1) / W * W, kHead2 = ((H + 1) / 2 + W - 1) / W * W;
    const std::int32_t head_full = d == 1 ? kHead1 : kHead2;
    const std::int32_t head = n < head_full ? n : head_full;
    alignas(64) double joined[H + kHead1 + 1];
    const std::int32_t from_block = (head - 1) * d + 1;
    std::memcpy(joined, hist, H * sizeof(double));
    std::memcpy(joined + H, input, static_cast<std::size_t>(from_block) * sizeof(double));
    fir_outputs<V>(joined, c, d, shifted, output, head);
    if (n > head) fir_outputs<V>(input + (head * d - H), c, d, shifted, output + head, n - head);

    if (used >= H) {
        std::memcpy(hist, input + (used - H), H * sizeof(double));
    } else {
        std::memmove(hist, hist + used, static_cast<std::size_t>(H - used) * sizeof(double));
        std::memcpy(hist + (H - used), input, static_cast<std::size_t>(used) * sizeof(double));
    }
}

}  // namespace
}  // namespace naro
