// The filter stage on AVX-512F: 8 outputs per vector, 16 vectors at a time, on
// the shifted-weights loop (aligned weight rows, one broadcast input sample per
// row; the partial rows add under a lane mask, so infinities and NaN outside a
// lane's window never reach it and no block needs checking). Halving stages
// with 256 outputs or more take the four-segment loop (two outputs of each of
// four segments per vector, one broadcast row of four samples per tap), which
// has fewer partial rows. The load-bound variant keeps its rows in registers
// on the four-segment loop (decimation 1) and the eight-segment loop (one
// output of each of eight segments per vector, no partial rows). Built with
// -mavx512f; called only when the processor has AVX-512F.
#include "simd/dispatch.h"

#if defined(__x86_64__) && defined(__AVX512F__)
#include <immintrin.h>

// The blocks of the load-bound loops, out of line under plain names, so that
// the benchmark can count their loads and multiplies in the compiled code.
extern "C" {
void naro_fir_avx512_quad1_block(const double *rows, const double *table, double *out,
                                 std::int32_t seg_len) noexcept;
void naro_fir_avx512_oct1_block(const double *rows, const double *coefs, double *out,
                                std::int32_t seg_len) noexcept;
void naro_fir_avx512_oct2_block(const double *rows, const double *coefs, double *out,
                                std::int32_t seg_len) noexcept;
}

namespace naro {
namespace {
struct avx512_vec {
    using vec = __m512d;
    static constexpr int width = 8;
    static constexpr int unroll = 8;
    static constexpr int shift_unroll = 16;
    static constexpr bool masked = true;
    static constexpr bool quads = true;
    // Four doubles at p (32-byte aligned) in both halves.
    // (The all-lanes mask spares a spurious warning about the unmasked form.)
    static vec bcast4(const double *p) noexcept {
        return _mm512_maskz_broadcast_f64x4(0xFF, _mm256_load_pd(p));
    }
    // Rows 0 ... count-1 (count <= 8) of four segments as 4 * 8 doubles at q
    // (64-byte aligned): q[4 * i + g] = seg[g][i]; rows past count are 0.0
    // and read nothing.
    static void interleave4(const double *const *seg, double *q, std::int32_t count) noexcept {
        const __mmask8 m = static_cast<__mmask8>((1u << count) - 1u);
        const __m512d a = _mm512_maskz_loadu_pd(m, seg[0]), b = _mm512_maskz_loadu_pd(m, seg[1]);
        const __m512d c = _mm512_maskz_loadu_pd(m, seg[2]), d = _mm512_maskz_loadu_pd(m, seg[3]);
        const __m512i lo = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
        const __m512i hi = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
        const __m512d ab_lo = _mm512_permutex2var_pd(a, lo, b), ab_hi = _mm512_permutex2var_pd(a, hi, b);
        const __m512d cd_lo = _mm512_permutex2var_pd(c, lo, d), cd_hi = _mm512_permutex2var_pd(c, hi, d);
        const __m512i first = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
        const __m512i second = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
        _mm512_store_pd(q, _mm512_permutex2var_pd(ab_lo, first, cd_lo));
        _mm512_store_pd(q + 8, _mm512_permutex2var_pd(ab_lo, second, cd_lo));
        _mm512_store_pd(q + 16, _mm512_permutex2var_pd(ab_hi, first, cd_hi));
        _mm512_store_pd(q + 24, _mm512_permutex2var_pd(ab_hi, second, cd_hi));
    }
    // Four vectors, vector i holding outputs 2i and 2i + 1 of segment g in lanes
    // g and 4 + g, to out[g * seg_len + 0 ... 7] for g = 0 ... 3.
    static void store_segments(const vec *r, double *out, std::int32_t seg_len) noexcept {
        const __m512i ab = _mm512_set_epi64(13, 9, 5, 1, 12, 8, 4, 0);
        const __m512i cd = _mm512_set_epi64(15, 11, 7, 3, 14, 10, 6, 2);
        const __m512d t0 = _mm512_permutex2var_pd(r[0], ab, r[1]);
        const __m512d t1 = _mm512_permutex2var_pd(r[0], cd, r[1]);
        const __m512d t2 = _mm512_permutex2var_pd(r[2], ab, r[3]);
        const __m512d t3 = _mm512_permutex2var_pd(r[2], cd, r[3]);
        _mm512_storeu_pd(out, _mm512_maskz_shuffle_f64x2(0xFF, t0, t2, 0x44));
        _mm512_storeu_pd(out + seg_len, _mm512_maskz_shuffle_f64x2(0xFF, t0, t2, 0xEE));
        _mm512_storeu_pd(out + 2 * seg_len, _mm512_maskz_shuffle_f64x2(0xFF, t1, t3, 0x44));
        _mm512_storeu_pd(out + 3 * seg_len, _mm512_maskz_shuffle_f64x2(0xFF, t1, t3, 0xEE));
    }
    // The same loads, issued where they stand: left to itself, the compiler
    // hoists the loads of a long unrolled block far ahead of their use and
    // spills what the load-bound loop means to keep in registers.
    static vec bcast4_here(const double *p) noexcept {
        vec r;
        __asm__ volatile("vbroadcastf64x4 %1, %0" : "=v"(r) : "m"(*reinterpret_cast<const __m256d *>(p)));
        return r;
    }
    static vec load_here(const double *p) noexcept {
        vec r;
        __asm__ volatile("vmovapd %1, %0" : "=v"(r) : "m"(*reinterpret_cast<const __m512d *>(p)));
        return r;
    }
    // Tells the register allocator that the vectors are live here, in
    // registers; emits nothing.
    static void keep_in_registers(vec *v, int count) noexcept {
        for (int i = 0; i < count; ++i) __asm__ volatile("" : "+v"(v[i]));
    }
    // The load-bound four-segment block (decimation 1): vectors per block,
    // and the block.
    template <int D>
    static constexpr int quad_reuse_vectors = 8;
    template <int D>
    static void quad_reuse_block(const double *rows, const double *table, double *out,
                                 std::int32_t seg_len) noexcept {
        static_assert(D == 1, "halving stages take the eight-segment block");
        naro_fir_avx512_quad1_block(rows, table, out, seg_len);
    }
    // One double at p in every lane, issued where it stands.
    static vec bcast1_here(const double *p) noexcept {
        vec r;
        __asm__ volatile("vbroadcastsd %1, %0" : "=v"(r) : "m"(*p));
        return r;
    }
    // The 8 x 8 transpose: out[i] lane g = in[g] lane i.
    static void transpose8x8(const vec *in, vec *out) noexcept {
        vec t[8], m[8];
        for (int i = 0; i < 8; i += 2) {
            t[i] = _mm512_maskz_unpacklo_pd(0xFF, in[i], in[i + 1]);  // columns 0, 2, 4, 6 of rows i, i + 1
            t[i + 1] = _mm512_maskz_unpackhi_pd(0xFF, in[i], in[i + 1]);  // columns 1, 3, 5, 7
        }
        // m[0]: columns 0 and 4 of rows 0 ... 3, m[1]: columns 2 and 6; m[2],
        // m[3]: the same of columns 1, 5 and 3, 7; m[4 ... 7] of rows 4 ... 7.
        for (int h = 0; h < 2; ++h)
            for (int odd = 0; odd < 2; ++odd) {
                const vec a = t[4 * h + odd], b = t[4 * h + 2 + odd];
                m[4 * h + 2 * odd] = _mm512_maskz_shuffle_f64x2(0xFF, a, b, 0x88);
                m[4 * h + 2 * odd + 1] = _mm512_maskz_shuffle_f64x2(0xFF, a, b, 0xDD);
            }
        // Column c: c even from m[c % 4 / 2], c odd from m[2 + c % 4 / 2];
        // columns 4 ... 7 from the upper halves.
        for (int c = 0; c < 4; ++c) {
            const int i = (c & 1) * 2 + (c >> 1);
            out[c] = _mm512_maskz_shuffle_f64x2(0xFF, m[i], m[4 + i], 0x88);
            out[c + 4] = _mm512_maskz_shuffle_f64x2(0xFF, m[i], m[4 + i], 0xDD);
        }
    }
    // Rows 0 ... count-1 (count <= 8) of eight segments as 8 * 8 doubles at
    // q (64-byte aligned): q[8 * i + g] = seg[g][i]; rows past count are 0.0
    // and read nothing.
    static void transpose8(const double *const *seg, double *q, std::int32_t count) noexcept {
        const __mmask8 m = static_cast<__mmask8>((1u << count) - 1u);
        vec in[8], out[8];
        for (int g = 0; g < 8; ++g) in[g] = _mm512_maskz_loadu_pd(m, seg[g]);
        transpose8x8(in, out);
        for (int i = 0; i < 8; ++i) _mm512_store_pd(q + 8 * i, out[i]);
    }
    // The same with segment 0 at first and segments 1 ... 7 at rest, `stride`
    // doubles apart.
    static void transpose8_strided(const double *first, const double *rest, std::int32_t stride, double *q,
                                   std::int32_t count) noexcept {
        vec in[8], out[8];
        if (count == 8) {
            in[0] = _mm512_loadu_pd(first);
            for (int g = 1; g < 8; ++g) in[g] = _mm512_loadu_pd(rest + (g - 1) * stride);
        } else {
            const __mmask8 m = static_cast<__mmask8>((1u << count) - 1u);
            in[0] = _mm512_maskz_loadu_pd(m, first);
            for (int g = 1; g < 8; ++g) in[g] = _mm512_maskz_loadu_pd(m, rest + (g - 1) * stride);
        }
        transpose8x8(in, out);
        for (int i = 0; i < 8; ++i) _mm512_store_pd(q + 8 * i, out[i]);
    }
    // Eight vectors, vector i holding output i of segment g in lane g, to
    // out[g * seg_len + 0 ... 7] for g = 0 ... 7.
    static void store_octs(const vec *r, double *out, std::int32_t seg_len) noexcept {
        vec t[8];
        transpose8x8(r, t);
        for (int g = 0; g < 8; ++g) _mm512_storeu_pd(out + g * seg_len, t[g]);
    }
    // The load-bound eight-segment blocks.
    template <int D>
    static void oct_reuse_block(const double *rows, const double *coefs, double *out,
                                std::int32_t seg_len) noexcept {
        if constexpr (D == 1)
            naro_fir_avx512_oct1_block(rows, coefs, out, seg_len);
        else
            naro_fir_avx512_oct2_block(rows, coefs, out, seg_len);
    }
    static vec zero() noexcept { return _mm512_setzero_pd(); }
    static vec load(const double *p) noexcept { return _mm512_load_pd(p); }
    static vec add_lanes(vec acc, vec p, unsigned lanes) noexcept {
        return _mm512_mask_add_pd(acc, static_cast<__mmask8>(lanes), acc, p);
    }
    static bool all_finite(const double *, std::int32_t) noexcept { return true; }
    static vec set1(double x) noexcept { return _mm512_set1_pd(x); }
    static vec loadu(const double *p) noexcept { return _mm512_loadu_pd(p); }
    static void storeu(double *p, vec v) noexcept { _mm512_storeu_pd(p, v); }
    static vec mul(vec a, vec b) noexcept { return _mm512_mul_pd(a, b); }
    static vec add(vec a, vec b) noexcept { return _mm512_add_pd(a, b); }
    static void split(const double *x, double *even, double *odd) noexcept {
        const __m512d a = _mm512_loadu_pd(x), b = _mm512_loadu_pd(x + 8);
        const __m512i ie = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
        const __m512i io = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
        _mm512_storeu_pd(even, _mm512_permutex2var_pd(a, ie, b));
        _mm512_storeu_pd(odd, _mm512_permutex2var_pd(a, io, b));
    }
};
}  // namespace
}  // namespace naro

#include "sample/fir_simd_kernels.h"

extern "C" {
__attribute__((noinline, visibility("hidden"))) void naro_fir_avx512_quad1_block(const double *rows,
                                                                                 const double *table, double *out,
                                                                                 std::int32_t seg_len) noexcept {
    naro::fir_quad_reuse_block<naro::avx512_vec, 1, 8>(rows, table, out, seg_len);
}
}

extern "C" __attribute__((noinline, visibility("hidden"))) void naro_fir_avx512_oct1_block(
    const double *rows, const double *coefs, double *out, std::int32_t seg_len) noexcept {
    naro::fir_oct_reuse_block<naro::avx512_vec, 1, 8>(rows, coefs, out, seg_len);
}
extern "C" __attribute__((noinline, visibility("hidden"))) void naro_fir_avx512_oct2_block(
    const double *rows, const double *coefs, double *out, std::int32_t seg_len) noexcept {
    naro::fir_oct_reuse_block<naro::avx512_vec, 2, 8>(rows, coefs, out, seg_len);
}

namespace naro {
void fir_stage_run_avx512(fir_stage *stage, const double *input, double *output,
                          std::int32_t input_count) noexcept {
    fir_stage_run_vector<avx512_vec>(stage, input, output, input_count);
}
void fir_stage_run_avx512_reuse(fir_stage *stage, const double *input, double *output,
                                std::int32_t input_count) noexcept {
    fir_stage_run_vector<avx512_vec, true>(stage, input, output, input_count);
}
}  // namespace naro
#endif
