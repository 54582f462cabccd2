// The vector loops of the filter stage, written once for any vector width.
//
// A per-instruction-set source file defines a traits struct V (vector type,
// width, load/store, broadcast, multiply, add, and split: 2W samples into W
// even and W odd ones; with `quads`, also the helpers of the four-segment
// loop) and includes this header.
// Everything here lives in an unnamed namespace: code compiled for AVX-512 in
// one file must never be the copy that the linker keeps for another file.
//
// Each output is formed exactly as the plain loop forms it: an accumulator
// starting at 0.0, then for k = 0 ... 63 in order one multiply coefs[k] * x
// and one add. The lanes of a vector hold different outputs, never parts of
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

// ---------------------------------------------------------------------------
// The four-segment loop (vector width 8 only). The shifted-weights loop above
// spends (W - 1) * D partial rows on every vector of W consecutive outputs:
// 14 of 78 rows at decimation 2. Here a vector holds two consecutive outputs
// from each of four segments of the run instead, so its lanes' windows start
// at most D samples apart and only 2 * D rows are partial.
//
// A chunk of 4 * L outputs (L a multiple of 8) is cut into four segments of L
// outputs; segment g starts at input g * L * D. Its input is first laid out
// row by row, four samples to a row: row r holds sample r of segments 0, 1,
// 2, 3. Vector u of the chunk (u = 0 ... L/2 - 1) holds, in lanes g and 4 + g,
// outputs 2u and 2u + 1 of segment g. Walking s = 0, 1, ..., one 4-sample row
// (row 2 * D * u + s), broadcast to both halves, times weight row s (lanes
// 0 ... 3: coefs[s], lanes 4 ... 7: coefs[s - D]) advances every lane by one
// tap, in increasing k; rows 0 ... D-1 and 64 ... 63+D add under a lane mask.
template <int D>
struct fir_quad_table {
    alignas(64) double w[(kFirTaps + D) * 8];
};

template <int D>
constexpr fir_quad_table<D> make_quad_table(const double *c) noexcept {
    fir_quad_table<D> t{};
    for (int s = 0; s < kFirTaps + D; ++s)
        for (int l = 0; l < 8; ++l) {
            const int k = l < 4 ? s : s - D;
            t.w[s * 8 + l] = (k >= 0 && k < kFirTaps) ? c[k] : 0.0;
        }
    return t;
}

template <int D>
constexpr fir_quad_table<D> kSharedQuadTable = make_quad_table<D>(decimation_filter_coefs);

// Lanes whose tap lies in 0 ... 63 on row s.
template <int D>
constexpr unsigned quad_lanes(int s) noexcept {
    return (s < kFirTaps ? 0x0Fu : 0u) | (s >= D ? 0xF0u : 0u);
}

// U vectors (U a multiple of 4) from the rows at `rows` (vector 0 of the
// block at its row 0): outputs 0 ... 2U-1 of each segment g, written to
// out[g * seg_len + 0 ... 2U-1].
template <class V, int D, int U>
inline void fir_quad_block(const double *rows, const double *table, double *out,
                           std::int32_t seg_len) noexcept {
    typename V::vec acc[U];
    for (int u = 0; u < U; ++u) acc[u] = V::zero();
#pragma GCC unroll 4
    for (int s = 0; s < D; ++s) {
        const typename V::vec w = V::load(table + s * 8);
        for (int u = 0; u < U; ++u)
            acc[u] = V::add_lanes(acc[u], V::mul(V::bcast4(rows + 4 * (2 * D * u + s)), w), quad_lanes<D>(s));
    }
    // The row pointer is hidden from the optimiser on every tap: otherwise it
    // sees that vector u + 1 reads the rows vector u reads 2D taps later,
    // keeps them in registers for that long, and spills.
    for (int s = D; s < kFirTaps; ++s) {
        const typename V::vec w = V::load(table + s * 8);
        const double *r = rows + 4 * s;
#if defined(__GNUC__)
        __asm__("" : "+r"(r));
#endif
        for (int u = 0; u < U; ++u) acc[u] = V::add(acc[u], V::mul(V::bcast4(r + 4 * 2 * D * u), w));
    }
#pragma GCC unroll 4
    for (int s = kFirTaps; s < kFirTaps + D; ++s) {
        const typename V::vec w = V::load(table + s * 8);
        for (int u = 0; u < U; ++u)
            acc[u] = V::add_lanes(acc[u], V::mul(V::bcast4(rows + 4 * (2 * D * u + s)), w), quad_lanes<D>(s));
    }
    for (int u = 0; u < U; u += 4) V::store_segments(acc + u, out + 2 * u, seg_len);
}

// The same in its load-bound form: vector u + 1 reads at tap s the row vector
// u read at tap s + 2D, so the rows stay in registers and each tap loads one
// weight row and one new row (the one vector U - 1 needs) for U
// multiply-adds; a block (64 + D taps) loads 2 * (64 + D) + 2D * (U - 1)
// vectors for U * (64 + D) multiply-adds. Decimation 1 with U = 8: 23
// registers (14 rows, 8 sums, the weights), 0.28 loads per multiply-add
// (decimation 2 would hold 4 vectors in 17 registers at 0.55, or spill with
// more: the eight-segment loop below serves it). The plain form above loads
// every row again: 1 + 1/U per multiply-add.
template <class V, int D, int U>
__attribute__((always_inline)) inline void fir_quad_reuse_block(const double *rows, const double *table,
                                                                double *out, std::int32_t seg_len) noexcept {
    typename V::vec acc[U];
    for (int u = 0; u < U; ++u) acc[u] = V::zero();
    // held[i]: row s + i, loaded for vector U - 1 at tap s + i - 2D(U - 1).
    constexpr int kHeld = 2 * D * (U - 1) + 1;
    typename V::vec held[kHeld];
#pragma GCC unroll 16
    for (int i = 0; i < kHeld - 1; ++i) held[i] = V::bcast4_here(rows + 4 * i);
#pragma GCC unroll 80
    for (int s = 0; s < kFirTaps + D; ++s) {
        held[kHeld - 1] = V::bcast4_here(rows + 4 * (s + kHeld - 1));
        const typename V::vec w = V::load_here(table + s * 8);
        for (int u = 0; u < U; ++u) {
            const typename V::vec p = V::mul(held[2 * D * u], w);
            acc[u] = (s < D || s >= kFirTaps) ? V::add_lanes(acc[u], p, quad_lanes<D>(s)) : V::add(acc[u], p);
        }
        for (int i = 0; i < kHeld - 1; ++i) held[i] = held[i + 1];
        // At decimation 2 the compiler otherwise spills rows and sums.
        if constexpr (D > 1) V::keep_in_registers(acc, U);
    }
    for (int u = 0; u < U; u += 4) V::store_segments(acc + u, out + 2 * u, seg_len);
}

// ---------------------------------------------------------------------------
// The eight-segment loop (vector width 8, load-bound form only). A chunk of
// 8 * L outputs (L a multiple of 8) is cut into eight segments of L outputs;
// segment g starts at input g * L * D. Its input is laid out row by row,
// eight samples to a row: row r holds sample r of segments 0 ... 7 (an 8 x 8
// transpose per eight rows). Vector u of the chunk holds output u of every
// segment, one per lane, so all lanes are at the same tap: at tap k, row
// D * u + k times coefs[k] (broadcast) advances each lane by one tap, in
// increasing k, with no partial rows and no masks. Vector u + 1 reads at tap
// k the row vector u read at tap k + D, so a block of U vectors keeps its
// rows in registers: each tap loads one coefficient and one new row (the one
// vector U - 1 needs) for U multiply-adds, 2 * 64 + D * (U - 1) loads for
// 64 * U multiply-adds. Decimation 2 with U = 8: 24 registers (15 rows, 8
// sums, the coefficient), 0.28 loads per multiply-add (the four-segment
// block holds two outputs of four segments per vector and needs 0.55);
// decimation 1 with U = 8: 17 registers, 0.26.
template <class V, int D, int U>
__attribute__((always_inline)) inline void fir_oct_reuse_block(const double *rows, const double *c, double *out,
                                                               std::int32_t seg_len) noexcept {
    static_assert(U == 8, "a block is written back as one 8 x 8 transpose");
    typename V::vec acc[U];
    for (int u = 0; u < U; ++u) acc[u] = V::zero();
    // held[i]: row k + i, loaded for vector U - 1 at tap k + i - D(U - 1).
    constexpr int kHeld = D * (U - 1) + 1;
    typename V::vec held[kHeld];
#pragma GCC unroll 16
    for (int i = 0; i < kHeld - 1; ++i) held[i] = V::load_here(rows + 8 * i);
#pragma GCC unroll 64
    for (int k = 0; k < kFirTaps; ++k) {
        held[kHeld - 1] = V::load_here(rows + 8 * (k + kHeld - 1));
        const typename V::vec w = V::bcast1_here(c + k);
        for (int u = 0; u < U; ++u) acc[u] = V::add(acc[u], V::mul(held[D * u], w));
        for (int i = 0; i < kHeld - 1; ++i) held[i] = held[i + 1];
        V::keep_in_registers(acc, U);
    }
    V::store_octs(acc, out, seg_len);
}

// Where samples v ... v+7 of the history followed by the block lie: in the
// history, in the block, or (across the seam) in `seam`, which holds the
// history and then the block's first 8 samples.
struct fir_sources {
    const double *hist;
    const double *input;
    const double *seam;
    const double *at(std::int32_t v) const noexcept {
        constexpr std::int32_t H = kFirTaps - 1;
        if (v >= H) return input + (v - H);
        // Negative v (the eight-segment loop, whose seam has 8 zeros in
        // front) reads the seam too.
        return v >= 0 && v + 8 <= H ? hist + v : seam + v;
    }
};

// The four-segment loop over outputs 0 ... 4L-1 of a run, for the largest L
// (a multiple of 8) with 4L <= n, in chunks of at most 512 outputs (1024 in
// the load-bound form); returns 4L. Output j reads samples j * D ... j * D +
// 63 of the history followed by the block.
template <class V, int D, bool Reuse = false>
inline std::int32_t fir_quad_run(const fir_sources &src, const double *table, double *out,
                                 std::int32_t n) noexcept {
    constexpr std::int32_t H = kFirTaps - 1;
    // Longer segments lay out fewer rows twice (at their seams); the
    // load-bound loop, whose blocks are quicker, gains from them.
    constexpr std::int32_t kMaxSeg = Reuse ? 256 : 128;
    alignas(64) double rows[(D * kMaxSeg + kFirTaps) * 4];
    std::int32_t j = 0;
    while (n - j >= 32) {
        const std::int32_t avail = (n - j) / 32 * 8;
        const std::int32_t len = avail < kMaxSeg ? avail : kMaxSeg;
        // Segment g reads its samples 0 ... D * len + 63 - D; rows are laid
        // out 8 at a time, the last group short by D.
        const std::int32_t n_rows = D * len + kFirTaps;
        // Rows before `from_block` may lie in the history (first chunk only).
        const std::int32_t from_block = j * D >= H ? 0 : (H - j * D + 7) / 8 * 8;
        const double *seg[4];
        std::int32_t r = 0;
        for (; r < n_rows && r < from_block; r += 8) {
            for (int g = 0; g < 4; ++g) seg[g] = src.at((j + g * len) * D + r);
            V::interleave4(seg, rows + 4 * r, r + 8 < n_rows ? 8 : 8 - D);
        }
        for (int g = 0; g < 4; ++g) seg[g] = src.at((j + g * len) * D + r);
        for (; r + 8 < n_rows; r += 8) {
            V::interleave4(seg, rows + 4 * r, 8);
            for (int g = 0; g < 4; ++g) seg[g] += 8;
        }
        if (r < n_rows) V::interleave4(seg, rows + 4 * r, 8 - D);
        double *o = out + j;
        std::int32_t u = 0;
        const std::int32_t vectors = len / 2;
        if constexpr (Reuse) {
            constexpr int U = V::template quad_reuse_vectors<D>;
            for (; u + U <= vectors; u += U)
                V::template quad_reuse_block<D>(rows + 4 * 2 * D * u, table, o + 2 * u, len);
            // Vectors come in fours: the rest is 0 or 4.
            if (u < vectors) fir_quad_reuse_block<V, D, 4>(rows + 4 * 2 * D * u, table, o + 2 * u, len);
            j += 4 * len;
            continue;
        }
        for (; u + 16 <= vectors; u += 16)
            fir_quad_block<V, D, 16>(rows + 4 * 2 * D * u, table, o + 2 * u, len);
        // The rest (0, 4, 8 or 12 vectors) in one block: short blocks wait on
        // the latency of their adds.
        const double *rest = rows + 4 * 2 * D * u;
        switch (vectors - u) {
        case 12: fir_quad_block<V, D, 12>(rest, table, o + 2 * u, len); break;
        case 8: fir_quad_block<V, D, 8>(rest, table, o + 2 * u, len); break;
        case 4: fir_quad_block<V, D, 4>(rest, table, o + 2 * u, len); break;
        default: break;
        }
        j += 4 * len;
    }
    return j;
}

// The eight-segment loop over outputs 0 ... 8L-1 of a run, for the largest L
// (a multiple of 8) with 8L <= n, in chunks of at most 1024 outputs; returns
// 8L. Output j reads samples j * D ... j * D + 63 of the history followed by
// the block. The rows start `a` samples before the segments (0 <= a < 8), so
// that the eight samples of each row group lie on one 64-byte line of the
// block: the segments start on an odd sample (63 carried ones come first),
// and loads across two lines cost about twice as much. `src.seam` must hold 8
// zeros before the history (rows before a run's first sample are never read).
template <class V, int D>
inline std::int32_t fir_oct_run(const fir_sources &src, const double *c, double *out, std::int32_t n) noexcept {
    constexpr std::int32_t H = kFirTaps - 1;
    constexpr std::int32_t kMaxSeg = 128;
    alignas(64) double rows[(D * kMaxSeg + kFirTaps + 8) * 8];
    const std::uintptr_t line = reinterpret_cast<std::uintptr_t>(src.input) / sizeof(double);
    std::int32_t j = 0;
    while (n - j >= 64) {
        const std::int32_t avail = (n - j) / 64 * 8;
        const std::int32_t len = avail < kMaxSeg ? avail : kMaxSeg;
        // Row i holds sample i - a of each segment; segment g reads its
        // samples 0 ... D * len + 63 - D, so rows a ... n_rows-1.
        const std::int32_t a = static_cast<std::int32_t>((line + static_cast<std::uintptr_t>(j * D) - H) & 7u);
        const std::int32_t n_rows = a + D * len + kFirTaps - D;
        // Rows before `from_block` may lie in the history (first chunk only).
        const std::int32_t need = H + a - j * D;
        const std::int32_t from_block = need <= 0 ? 0 : (need + 7) / 8 * 8;
        const double *seg[8];
        std::int32_t r = 0;
        const std::int32_t stride = D * len;  // from one segment to the next
        for (; r < n_rows && r < from_block; r += 8) {
            const std::int32_t count = n_rows - r < 8 ? n_rows - r : 8;
            const std::int32_t v1 = (j + len) * D + r - a;  // segment 1's first sample here
            if (v1 >= H) {
                // Only segment 0 reaches back into the history.
                V::transpose8_strided(src.at(v1 - stride), src.input + (v1 - H), stride, rows + 8 * r, count);
            } else {
                for (int g = 0; g < 8; ++g) seg[g] = src.at((j + g * len) * D + r - a);
                V::transpose8(seg, rows + 8 * r, count);
            }
        }
        // From here on every segment reads the block.
        const double *base = src.at(j * D + r - a);
        for (; r + 8 <= n_rows; r += 8, base += 8) V::transpose8_strided(base, base + stride, stride, rows + 8 * r, 8);
        if (r < n_rows) V::transpose8_strided(base, base + stride, stride, rows + 8 * r, n_rows - r);
        double *o = out + j;
        const double *first = rows + 8 * a;
        for (std::int32_t u = 0; u < len; u += 8) V::template oct_reuse_block<D>(first + 8 * D * u, c, o + u, len);
        j += 8 * len;
    }
    return j;
}

// The four-segment loop for decimation D on the built-in or other coefficients.
template <class V, int D, bool Reuse = false>
inline std::int32_t fir_quad_outputs(const fir_sources &src, const double *c, double *out,
                                     std::int32_t n) noexcept {
    if (c == decimation_filter_coefs) return fir_quad_run<V, D, Reuse>(src, kSharedQuadTable<D>.w, out, n);
    fir_quad_table<D> q;
    q = make_quad_table<D>(c);
    return fir_quad_run<V, D, Reuse>(src, q.w, out, n);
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

// The last 63 samples of history and block (`used` samples) become the history.
inline void fir_carry_history(double *hist, const double *input, std::int32_t used) noexcept {
    constexpr std::int32_t H = kFirTaps - 1;
    if (used >= H) {
        std::memcpy(hist, input + (used - H), H * sizeof(double));
    } else {
        std::memmove(hist, hist + used, static_cast<std::size_t>(H - used) * sizeof(double));
        std::memcpy(hist + (H - used), input, static_cast<std::size_t>(used) * sizeof(double));
    }
}

// In the load-bound form, stages that keep the rate with 64 outputs or more
// (and fewer than the eight-segment loop below takes) run the four-segment
// loop (each segment then holds at least 16 outputs, and the outputs the
// segments leave start in the block). Halving stages below 256 outputs run
// the shifted loop, faster there (the rows laid out twice at the seams cost
// more).
constexpr std::int32_t kQuadReuseMin1 = 64;
// In the load-bound form, stages that keep the rate with 512 outputs or more
// and halving stages with 256 or more take the eight-segment loop instead
// (faster there than the four-segment one; below, the rows laid out twice at
// the seams of shorter segments cost more than it saves).
constexpr std::int32_t kOctReuseMin1 = 512, kOctReuseMin2 = 256;

// The whole run of one stage. The input is read where it lies: only the
// outputs whose windows reach back into the 63 carried samples read from a
// small joined copy (history, then the head of the block; in the four-segment
// loop only the 8 samples across the seam); the rest read the history or the
// block itself. Afterwards the last 63 samples of history and block become the
// new history (the first 63 entries of the history buffer, as in the plain
// loop; the plain loop's workspace behind them is not used here). Stages
// without coefficients and unusual shapes go to the plain loop.
template <class V, bool Reuse = false>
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

    if constexpr (V::quads) {
        // The load-bound form: the eight-segment loop, else (decimation 1)
        // the four-segment one. The outputs the segments leave start in the
        // block.
        if (Reuse && n >= (d == 1 ? kOctReuseMin1 : kOctReuseMin2)) {
            alignas(64) double seam[8 + H + 8] = {};
            std::memcpy(seam + 8, hist, H * sizeof(double));
            std::memcpy(seam + 8 + H, input, 8 * sizeof(double));
            const fir_sources src{hist, input, seam + 8};
            const std::int32_t done =
                d == 1 ? fir_oct_run<V, 1>(src, c, output, n) : fir_oct_run<V, 2>(src, c, output, n);
            if (done < n) fir_outputs<V>(input + (done * d - H), c, d, shifted, output + done, n - done);
            fir_carry_history(hist, input, used);
            return;
        }
        // The other form: halving stages with at least 256 outputs (below
        // that, the rows laid out twice at the segments' seams cost about
        // what the partial rows save; at decimation 1 the shifted loop
        // wastes only 7 of 71 rows and the segments gain nothing measurable).
        if (Reuse ? (d == 1 && n >= kQuadReuseMin1) : (d == 2 && n >= 256)) {
            alignas(64) double seam[H + 8];
            std::memcpy(seam, hist, H * sizeof(double));
            std::memcpy(seam + H, input, 8 * sizeof(double));
            const fir_sources src{hist, input, seam};
            const std::int32_t done = d == 1 ? fir_quad_outputs<V, 1, Reuse>(src, c, output, n)
                                             : fir_quad_outputs<V, 2, false>(src, c, output, n);
            if (done < n) fir_outputs<V>(input + (done * d - H), c, d, shifted, output + done, n - done);
            fir_carry_history(hist, input, used);
            return;
        }
    }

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

    fir_carry_history(hist, input, used);
}

}  // namespace
}  // namespace naro
