// The order filter: plan, weights, shaft angle and the banded solve. The
// normal equations of the least-squares problem in naro_order.h are assembled
// in LAPACK's Hermitian band storage (lower triangle, column-major) with the
// unknowns interleaved sample by sample, a_0(n) .. a_{K-1}(n), so that the
// p-th differences of one order reach p K columns and the coupling of the
// orders through their phasors stays inside that band; zpbtrf factors it,
// zpbtrs solves every channel at once. An order alone has a real matrix:
// dpbtrf and dpbtrs (solve_real), dpttrf and dpttrs when it is tridiagonal.
//
// The band is the lower triangle: the unblocked Cholesky LAPACK runs at
// these half-bandwidths (dpbtf2, zpbtf2) then updates the trailing block
// from a column of the band, contiguous in memory (increment 1), where the
// upper triangle hands the BLAS a row of the band (increment ldab). The
// arithmetic is the same entry by entry. For the strided row the OpenBLAS
// build this was measured on took a buffer under a lock and handed each
// rank-1 update to its second thread (dsyr_thread_U and blas_memory_alloc in
// the profile); with the contiguous column none of that shows, and the real
// factorisation of 10^6 columns went from 0.36-0.39 s to 0.11-0.14 s
// (docs/order.md).
#include "order/vk.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include <lapacke.h>

namespace naroorder {

template <class T>
void *Buffer<T>::allocate(size_t bytes) {
    constexpr size_t kHuge = size_t{2} << 20;
    if (bytes < 2 * kHuge) {
        void *p = std::malloc(bytes ? bytes : 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void *p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
    return p;
}

template <class T>
void Buffer<T>::release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
}

template class Buffer<std::complex<double>>;
template class Buffer<double>;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// Coefficients of the p-th difference, oldest sample first.
const double *difference(int p) {
    static const double d1[] = {-1.0, 1.0};
    static const double d2[] = {1.0, -2.0, 1.0};
    static const double d3[] = {-1.0, 3.0, -3.0, 1.0};
    return p == 1 ? d1 : p == 2 ? d2 : d3;
}

// std::complex<double> has the layout of LAPACK's double complex.
lapack_complex_double *as_lapack(std::complex<double> *z) { return reinterpret_cast<lapack_complex_double *>(z); }

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

double r2_for_bandwidth(double bw_hz, double fs, int p) {
    const double g = 2.0 * std::sin(kPi * bw_hz / (2.0 * fs));
    double g2p = 1.0;
    for (int i = 0; i < p; ++i) g2p *= g * g;
    return (std::sqrt(2.0) - 1.0) / g2p;
}

double decay_rate(double r2, int p) {
    // (2 - z - 1/z)^p = -1/r^2: s = 2 - z - 1/z is one of the p roots of
    // -1/r^2; then z^2 - (2 - s) z + 1 = 0, whose roots are z and 1/z.
    const double mag = std::pow(r2, -1.0 / p);
    double rho = 0.0;
    for (int m = 0; m < p; ++m) {
        const std::complex<double> s = std::polar(mag, kPi * (2 * m + 1) / p);
        const std::complex<double> disc = std::sqrt(s * (s - 4.0));
        const std::complex<double> half = (2.0 - s) / 2.0;
        // The root of larger magnitude without cancellation; the other is its inverse.
        const std::complex<double> big =
            std::abs(half + disc / 2.0) >= std::abs(half - disc / 2.0) ? half + disc / 2.0 : half - disc / 2.0;
        rho = std::max(rho, 1.0 / std::abs(big));
    }
    return rho;
}

int64_t samples_to_decay(double rho, double tol) {
    if (!(rho > 0.0)) return 1;
    if (!(rho < 1.0)) return std::numeric_limits<int32_t>::max();
    const double n = std::ceil(std::log(tol) / std::log(rho));
    return n < 1.0 ? 1 : n > 1e15 ? static_cast<int64_t>(1e15) : static_cast<int64_t>(n);
}

int32_t make_plan(const NAROOrder_settings &s, Plan &out) {
    Plan p;
    if (!finite_positive(s.sample_rate)) return NARO_ORDER_E_INVALID_PARAMETER;
    p.sample_rate = s.sample_rate;
    if (s.filter_order < 1 || s.filter_order > 3) return NARO_ORDER_E_INVALID_PARAMETER;
    p.p = s.filter_order;
    if (s.num_shafts < 1 || s.num_shafts > NARO_ORDER_MAX_SHAFTS) return NARO_ORDER_E_INVALID_PARAMETER;
    p.num_shafts = s.num_shafts;
    int total = 0;
    for (int sh = 0; sh < s.num_shafts; ++sh) {
        if (s.pulses_per_rev[sh] < 0) return NARO_ORDER_E_INVALID_PARAMETER;
        if (s.num_orders[sh] < 1 || total + s.num_orders[sh] > NARO_ORDER_MAX_ORDERS)
            return NARO_ORDER_E_INVALID_PARAMETER;
        p.ppr.push_back(s.pulses_per_rev[sh]);
        for (int i = 0; i < s.num_orders[sh]; ++i) {
            const double k = s.orders[total + i];
            if (!finite_positive(k)) return NARO_ORDER_E_INVALID_PARAMETER;
            for (int j = 0; j < i; ++j)
                if (s.orders[total + j] == k) return NARO_ORDER_E_INVALID_PARAMETER;
            p.order.push_back(k);
            p.shaft_of.push_back(sh);
        }
        total += s.num_orders[sh];
    }
    if (s.bandwidth_mode != NARO_ORDER_BANDWIDTH_HZ && s.bandwidth_mode != NARO_ORDER_BANDWIDTH_FRACTION)
        return NARO_ORDER_E_INVALID_PARAMETER;
    p.fraction = s.bandwidth_mode == NARO_ORDER_BANDWIDTH_FRACTION;
    if (!finite_positive(s.bandwidth)) return NARO_ORDER_E_INVALID_PARAMETER;
    if (p.fraction ? !(s.bandwidth < 1.0) : !(s.bandwidth < s.sample_rate / 2.0))
        return NARO_ORDER_E_INVALID_PARAMETER;
    p.bandwidth = s.bandwidth;
    if (p.fraction) {
        if (!finite_positive(s.min_bandwidth_hz) || !(s.min_bandwidth_hz < s.sample_rate / 2.0))
            return NARO_ORDER_E_INVALID_PARAMETER;
        // A fraction reaching the spacing of two orders of a shaft covers
        // the neighbour at every speed.
        for (size_t a = 0; a < p.order.size(); ++a)
            for (size_t b = 0; b < p.order.size(); ++b)
                if (a != b && p.shaft_of[a] == p.shaft_of[b] &&
                    !(p.bandwidth * p.order[a] < std::fabs(p.order[a] - p.order[b])))
                    return NARO_ORDER_E_BANDWIDTH;
    }
    p.min_bandwidth_hz = s.min_bandwidth_hz;
    if (s.joint != 0 && s.joint != 1) return NARO_ORDER_E_INVALID_PARAMETER;
    p.joint = s.joint == 1;
    if (s.segment_samples < 0 || s.segment_samples > (int64_t{1} << 40)) return NARO_ORDER_E_INVALID_PARAMETER;
    if (s.overlap_samples < 0 || s.overlap_samples > (int64_t{1} << 40)) return NARO_ORDER_E_INVALID_PARAMETER;
    p.r2_narrow = r2_for_bandwidth(p.fraction ? p.min_bandwidth_hz : p.bandwidth, p.sample_rate, p.p);
    const double rho = decay_rate(p.r2_narrow, p.p);
    p.settling = samples_to_decay(rho, 1e-3);
    // Coupled orders that cross decay more slowly than one order alone: the
    // joint overlap reaches 1e-12 of the single order's transient.
    p.overlap = s.overlap_samples > 0 ? s.overlap_samples
                                      : samples_to_decay(rho, p.joint && p.order.size() > 1 ? 1e-12 : 1e-9);
    p.segment = s.segment_samples > 0 ? s.segment_samples : std::max<int64_t>(8 * p.overlap, 1024);
    out = std::move(p);
    return NARO_ORDER_OK;
}

int32_t check_pulses(const double *t, int64_t m, double after) {
    for (int64_t i = 0; i < m; ++i)
        if (!std::isfinite(t[i])) return NARO_ORDER_E_NOT_FINITE;
    for (int64_t i = 0; i < m; ++i) {
        if (!(t[i] > after)) return NARO_ORDER_E_ANGLE_BACKWARDS;
        after = t[i];
    }
    return NARO_ORDER_OK;
}

int32_t check_rpm(const double *rpm, int64_t m) {
    for (int64_t i = 0; i < m; ++i)
        if (!std::isfinite(rpm[i])) return NARO_ORDER_E_NOT_FINITE;
    for (int64_t i = 0; i < m; ++i)
        if (rpm[i] < 0.0) return NARO_ORDER_E_ANGLE_BACKWARDS;
    return NARO_ORDER_OK;
}

double pulse_slope(const double *t, int64_t m, int64_t i, int64_t j0, bool final, double delta) {
    // The three-point end formula, kept from overshooting: h0 and m0 belong to
    // the end interval, h1 and m1 to its neighbour. The secants are all
    // positive, so only the sign test of the shape rule can act.
    auto edge = [](double h0, double h1, double m0, double m1) {
        const double d = ((2.0 * h0 + h1) * m0 - h0 * m1) / (h0 + h1);
        return d > 0.0 ? d : 0.0;
    };
    if (j0 + i == 0) {
        const double h0 = t[1] - t[0], h1 = t[2] - t[1];
        return edge(h0, h1, delta / h0, delta / h1);
    }
    if (final && i == m - 1) {
        const double h0 = t[m - 1] - t[m - 2], h1 = t[m - 2] - t[m - 3];
        return edge(h0, h1, delta / h0, delta / h1);
    }
    const double hl = t[i] - t[i - 1], hr = t[i + 1] - t[i];
    const double ml = delta / hl, mr = delta / hr;
    const double w1 = 2.0 * hr + hl, w2 = hr + 2.0 * hl;
    return (w1 + w2) / (w1 / ml + w2 / mr);
}

bool angle_from_pulses(const double *t, int64_t m, int64_t j0, bool final, int ppr, double fs, int64_t n0,
                       int64_t count, double *revs, double *hz) {
    const double delta = 1.0 / ppr;
    bool extrapolated = false;
    int64_t i = 0;  // interval: t[i] <= time < t[i+1]
    int64_t slopes_of = -1;
    double di = 0.0, di1 = 0.0;
    for (int64_t n = 0; n < count; ++n) {
        const double time = static_cast<double>(n0 + n) / fs;
        if (j0 == 0 && time < t[0]) {
            const double d0 = pulse_slope(t, m, 0, j0, final, delta);
            revs[n] = d0 * (time - t[0]);
            hz[n] = d0;
            if (t[0] - time > t[1] - t[0]) extrapolated = true;
            continue;
        }
        if (final && time >= t[m - 1]) {
            const double dl = pulse_slope(t, m, m - 1, j0, final, delta);
            revs[n] = static_cast<double>(j0 + m - 1) / ppr + dl * (time - t[m - 1]);
            hz[n] = dl;
            if (time - t[m - 1] > t[m - 1] - t[m - 2]) extrapolated = true;
            continue;
        }
        while (i + 2 < m && time >= t[i + 1]) ++i;
        if (slopes_of != i) {
            di = pulse_slope(t, m, i, j0, final, delta);
            di1 = pulse_slope(t, m, i + 1, j0, final, delta);
            slopes_of = i;
        }
        const double h = t[i + 1] - t[i];
        const double s = (time - t[i]) / h;
        const double s2 = s * s, s3 = s2 * s;
        revs[n] = static_cast<double>(j0 + i) / ppr + delta * (3.0 * s2 - 2.0 * s3) +
                  h * (di * (s3 - 2.0 * s2 + s) + di1 * (s3 - s2));
        hz[n] = delta * (6.0 * s - 6.0 * s2) / h + di * (3.0 * s2 - 4.0 * s + 1.0) + di1 * (3.0 * s2 - 2.0 * s);
    }
    return extrapolated;
}

int32_t precision_check(double r2_max, int p, bool joint) {
    // The band's largest entries are about 4^p r^2, the data's 1: rounding
    // them leaves about eps 4^p r^2 of the smooth part unresolved. Measured
    // on steady tones the error stays 5 to 50 times below this estimate; at
    // 1 and beyond the solution is noise. Jointly the data term has rank one
    // per sample and the directions it leaves to the weight are far weaker:
    // two crossing shafts at p = 3 lost positive definiteness at 1e-2, so
    // the joint estimate counts 100 times more.
    const double loss = std::numeric_limits<double>::epsilon() * std::pow(4.0, p) * r2_max * (joint ? 100.0 : 1.0);
    // (joint: more than one order in one system)
    if (loss > 0.5) return NARO_ORDER_E_ILL_CONDITIONED;
    return loss > 1e-2 ? NARO_ORDER_W_LOW_PRECISION : NARO_ORDER_OK;
}

namespace {

// The phasor of order k at every sample of the window, into out[n * stride].
void order_phasors(const Plan &plan, const Window &w, int k, int64_t n0, int64_t n1, std::complex<double> *out,
                   int64_t stride) {
    const double *revs = w.revs[plan.shaft_of[k]];
    const double o = plan.order[k];
    for (int64_t n = n0; n < n1; ++n) {
        double turns = o * revs[n];
        turns -= std::floor(turns);
        const double a = kTwoPi * turns;
        out[(n - n0) * stride] = std::complex<double>(std::cos(a), std::sin(a));
    }
}

// Samples of phasors made at a time where they are needed only once, to
// build the right-hand sides (and the joint band): a block that stays in
// cache instead of a record-long array. Each phasor depends on its sample
// alone, so the block size changes no result.
constexpr int64_t kPhasorBlock = 4096;

// Whether [a, a + na) and [b, b + nb) share a byte.
bool overlaps(const void *a, size_t na, const void *b, size_t nb) {
    const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + nb && pb < pa + na;
}

// The weights of order k's differences (bandwidth a fraction of the order
// frequency; in Hz there is no row, the weight is one constant).
const double *order_weights(const Workspace &ws, int k, int64_t rows) {
    return ws.weight.data() + static_cast<size_t>(k) * static_cast<size_t>(rows);
}

// Solves the orders listed in `group` together. The whole record with one
// channel (the batch call) has the right-hand sides laid out exactly as the
// envelopes it returns, sample by sample, one order after the other: they
// are built and solved in the caller's envelope array, and the record-long
// array of right-hand sides is not needed. The phasors are kept for the
// whole window only when the waveform asks for them again after the solve.
int32_t solve_group(const Plan &plan, const Window &w, const std::vector<int> &group, Workspace &ws, double *env,
                    double *wave) {
    const int64_t M = w.length;
    const int Kg = static_cast<int>(group.size());
    const int K = plan.num_orders();
    const int C = static_cast<int>(w.x.size());
    const int p = plan.p;
    const int64_t kd = static_cast<int64_t>(p) * Kg;
    const int64_t ldab = kd + 1;
    const int64_t nu = M * Kg;
    if (nu > std::numeric_limits<lapack_int>::max() || nu * C > std::numeric_limits<lapack_int>::max())
        return NARO_ORDER_E_INVALID_PARAMETER;
    std::complex<double> *ab = ws.ab.get(static_cast<size_t>(ldab * nu));
    bool in_place = env && C == 1 && Kg == K && w.out_begin == 0 && w.out_end == M;
    for (int g = 0; g < Kg && in_place; ++g) in_place = group[g] == g;
    // Samples read while the envelopes are written must not be among them.
    const size_t env_bytes = static_cast<size_t>(2 * nu) * sizeof(double);
    for (int c = 0; c < C && in_place; ++c)
        in_place = !overlaps(env, env_bytes, w.x[c], static_cast<size_t>(M) * sizeof(double));
    // The right-hand sides as pairs of doubles (real, imaginary): unknown u
    // of channel c at pairs u + c nu.
    double *b = in_place ? env : reinterpret_cast<double *>(ws.b.get(static_cast<size_t>(nu * C)));
    const bool keep = wave != nullptr;
    const int64_t block = keep ? M : std::min<int64_t>(M, kPhasorBlock);
    std::complex<double> *phasor = ws.phasor.get(static_cast<size_t>(block * K));
    const double *d = difference(p);
    const int64_t rows = M - p;  // differences a(m) .. a(m+p), m < rows
    // With the bandwidth in Hz every difference has the weight r2 and
    // solve_window writes no row for it.
    const double r2 = plan.fraction ? 0.0 : r2_for_bandwidth(plan.bandwidth, plan.sample_rate, p);
    const std::complex<double> zero(0.0, 0.0);
    // Column by column of the lower triangle, every entry written once: the
    // diagonal, the coupling of order g to the orders after it at the same
    // sample (entries 1 .. Kg-1-g), the order's own weighted differences s
    // = 1 .. p samples down (entry s Kg), sum over q of w(n-q) d_q d_(q+s)
    // for the differences m = n-q inside the record, and zero elsewhere.
    for (int64_t n0 = 0; n0 < M; n0 += block) {
        const int64_t n1 = std::min(M, n0 + block);
        for (int k = 0; k < K; ++k) order_phasors(plan, w, k, n0, n1, phasor + k, K);
        for (int64_t n = n0; n < n1; ++n) {
            const std::complex<double> *ph = phasor + (n - n0) * K;
            for (int g = 0; g < Kg; ++g) {
                const int k = group[g];
                const double *wk = plan.fraction ? order_weights(ws, k, rows) : nullptr;
                const int64_t u = n * Kg + g;
                std::complex<double> *col = ab + u * ldab;
                for (int64_t e = 0; e <= kd; ++e) {
                    if (e % Kg == 0) {
                        const int s = static_cast<int>(e / Kg);
                        double v = 0.0;
                        for (int q = 0; q + s <= p; ++q) {
                            const int64_t m = n - q;
                            if (m >= 0 && m < rows) v += (wk ? wk[m] : r2) * d[q] * d[q + s];
                        }
                        col[e] = s == 0 ? std::complex<double>(v + 1.0, 0.0) : std::complex<double>(v, 0.0);
                    } else if (e < Kg - g) {
                        col[e] = std::conj(ph[group[g + e]]) * ph[k];
                    } else {
                        col[e] = zero;
                    }
                }
                for (int c = 0; c < C; ++c) {
                    const std::complex<double> v = std::conj(ph[k]) * w.x[c][n];
                    b[2 * (u + c * nu)] = v.real();
                    b[2 * (u + c * nu) + 1] = v.imag();
                }
            }
        }
    }
    lapack_int info = LAPACKE_zpbtrf_work(LAPACK_COL_MAJOR, 'L', static_cast<lapack_int>(nu),
                                          static_cast<lapack_int>(kd), as_lapack(ab),
                                          static_cast<lapack_int>(ldab));
    if (info != 0) return info > 0 ? NARO_ORDER_E_SOLVER : NARO_ORDER_E_INTERNAL;
    info = LAPACKE_zpbtrs_work(LAPACK_COL_MAJOR, 'L', static_cast<lapack_int>(nu), static_cast<lapack_int>(kd), C,
                               as_lapack(ab), static_cast<lapack_int>(ldab),
                               reinterpret_cast<lapack_complex_double *>(b), static_cast<lapack_int>(nu));
    if (info != 0) return NARO_ORDER_E_INTERNAL;
    for (int64_t n = w.out_begin; n < w.out_end; ++n) {
        const int64_t row = (n - w.out_begin) * C;
        for (int g = 0; g < Kg; ++g) {
            const int k = group[g];
            for (int c = 0; c < C; ++c) {
                const int64_t i = n * Kg + g + c * nu;
                const double re = 2.0 * b[2 * i], im = 2.0 * b[2 * i + 1];
                const int64_t o = (row + c) * K + k;
                if (env) {
                    env[2 * o] = re;
                    env[2 * o + 1] = im;
                }
                if (wave) {
                    const std::complex<double> ph = phasor[n * K + k];
                    wave[o] = re * ph.real() - im * ph.imag();
                }
            }
        }
    }
    return NARO_ORDER_OK;
}

// Orders solved one at a time have a real matrix, I + D^T W D (the phasors
// only turn the right-hand side), so LAPACK's real band Cholesky (dpbtrf,
// dpbtrs) solves it, the real and imaginary parts of each right-hand side
// as two columns. The orders listed share the weights of the first (all
// orders alike when the bandwidth is in Hz): one factorization serves them
// all and every channel. The orders go through one after the other, each
// with its phasors and its 2 C right-hand sides in buffers of one order
// (dpbtrs solves every column alone, so the grouping changes no result):
// the memory a call touches, and the page faults of a first touch, stay
// those of one order.
int32_t solve_real(const Plan &plan, const Window &w, const std::vector<int> &orders, Workspace &ws, double *env,
                   double *wave) {
    const int64_t M = w.length;
    const int K = plan.num_orders();
    const int Ks = static_cast<int>(orders.size());
    const int C = static_cast<int>(w.x.size());
    const int p = plan.p;
    const int64_t kd = p, ldab = p + 1, nrhs = 2 * static_cast<int64_t>(C);
    if (M > std::numeric_limits<lapack_int>::max() || M * nrhs > std::numeric_limits<lapack_int>::max())
        return NARO_ORDER_E_INVALID_PARAMETER;
    double *ab = ws.rab.get(static_cast<size_t>(ldab * M));
    double *b = ws.rb.get(static_cast<size_t>(M * nrhs));
    // One order's phasors for the whole window only when the waveform needs
    // them after the solve; else a block at a time.
    const int64_t block = wave ? M : std::min<int64_t>(M, kPhasorBlock);
    std::complex<double> *ph = ws.phasor.get(static_cast<size_t>(block));
    const double *d = difference(p);
    const int64_t rows = M - p;
    // With the bandwidth in Hz the weight is r2 (below) at every difference
    // and solve_window writes no row for it.
    const double *wk = plan.fraction ? order_weights(ws, orders[0], rows) : nullptr;
    // With the bandwidth in Hz every window of one length has the same
    // matrix: the stream's windows between the record's ends reuse the
    // factor of the previous one (the very numbers it would compute again).
    const double r2 = plan.fraction ? 0.0 : r2_for_bandwidth(plan.bandwidth, plan.sample_rate, p);
    const bool same = !plan.fraction && ws.factored_length == M && ws.factored_p == p && ws.factored_r2 == r2;
    ws.factored_length = -1;
    // p = 1 gives a tridiagonal matrix: LAPACK's LDL^T for symmetric positive
    // definite tridiagonal systems (dpttrf, dpttrs) factors and solves it in
    // plain loops, where dpbtf2 makes two BLAS calls per column (measured
    // ten times faster at 10^6 samples). Its diagonal goes in ab[0, M), its
    // off-diagonal in ab[M, 2M - 1): the space of the band.
    const bool tridiagonal = p == 1;
    double *diag = ab, *offdiag = ab + M;
    if (!same) {
        // Column n of the lower triangle: entry s is the weighted differences
        // reaching s samples down, sum over q of w(n-q) d_q d_(q+s) for the
        // differences m = n-q inside the record (zero past the last sample).
        for (int64_t n = 0; n < M; ++n) {
            double band[4];
            double *col = tridiagonal ? band : ab + n * ldab;
            for (int s = 0; s <= p; ++s) {
                double v = 0.0;
                for (int q = 0; q + s <= p; ++q) {
                    const int64_t m = n - q;
                    if (m >= 0 && m < rows) v += (wk ? wk[m] : r2) * d[q] * d[q + s];
                }
                col[s] = s == 0 ? v + 1.0 : v;
            }
            if (tridiagonal) {
                diag[n] = col[0];
                if (n + 1 < M) offdiag[n] = col[1];
            }
        }
        const lapack_int info =
            tridiagonal ? LAPACKE_dpttrf_work(static_cast<lapack_int>(M), diag, offdiag)
                        : LAPACKE_dpbtrf_work(LAPACK_COL_MAJOR, 'L', static_cast<lapack_int>(M),
                                              static_cast<lapack_int>(kd), ab, static_cast<lapack_int>(ldab));
        if (info != 0) return info > 0 ? NARO_ORDER_E_SOLVER : NARO_ORDER_E_INTERNAL;
    }
    if (!plan.fraction) {
        ws.factored_length = M;
        ws.factored_p = p;
        ws.factored_r2 = r2;
    }
    for (int j = 0; j < Ks; ++j) {
        const int k = orders[j];
        for (int64_t n0 = 0; n0 < M; n0 += block) {
            const int64_t n1 = std::min(M, n0 + block);
            order_phasors(plan, w, k, n0, n1, ph, 1);
            for (int c = 0; c < C; ++c) {
                const double *x = w.x[c];
                double *re = b + (2 * c) * M, *im = b + (2 * c + 1) * M;
                for (int64_t n = n0; n < n1; ++n) {
                    const std::complex<double> v = std::conj(ph[n - n0]) * x[n];
                    re[n] = v.real();
                    im[n] = v.imag();
                }
            }
        }
        const lapack_int info =
            tridiagonal ? LAPACKE_dpttrs_work(LAPACK_COL_MAJOR, static_cast<lapack_int>(M),
                                              static_cast<lapack_int>(nrhs), diag, offdiag, b,
                                              static_cast<lapack_int>(M))
                        : LAPACKE_dpbtrs_work(LAPACK_COL_MAJOR, 'L', static_cast<lapack_int>(M),
                                              static_cast<lapack_int>(kd), static_cast<lapack_int>(nrhs), ab,
                                              static_cast<lapack_int>(ldab), b, static_cast<lapack_int>(M));
        if (info != 0) return NARO_ORDER_E_INTERNAL;
        for (int64_t n = w.out_begin; n < w.out_end; ++n) {
            const int64_t row = (n - w.out_begin) * C;
            for (int c = 0; c < C; ++c) {
                const std::complex<double> e(2.0 * b[n + (2 * c) * M], 2.0 * b[n + (2 * c + 1) * M]);
                const int64_t o = (row + c) * K + k;
                if (env) {
                    env[2 * o] = e.real();
                    env[2 * o + 1] = e.imag();
                }
                if (wave) wave[o] = e.real() * ph[n].real() - e.imag() * ph[n].imag();
            }
        }
    }
    return NARO_ORDER_OK;
}

}  // namespace

SolveResult solve_window(const Plan &plan, const Window &w, Workspace &ws, double *env, double *wave) {
    SolveResult res;
    const int64_t M = w.length;
    const int K = plan.num_orders();
    const int p = plan.p;
    const double nyquist = plan.sample_rate / 2.0;
    // The Nyquist check at every sample (solve_group and solve_real make
    // the phasors as they go).
    for (int k = 0; k < K; ++k) {
        const double *hz = w.hz[plan.shaft_of[k]];
        for (int64_t n = 0; n < M; ++n)
            if (!(plan.order[k] * hz[n] < nyquist)) {
                res.code = NARO_ORDER_E_ABOVE_NYQUIST;
                return res;
            }
    }
    // Weights of the differences: difference m (samples m .. m+p) takes the
    // bandwidth at sample m + p/2, a row per order. With the bandwidth in Hz
    // no row is written: solve_group and solve_real take the constant.
    const int64_t rows = M - p;
    const int weight_rows = plan.fraction ? K : 0;
    double *weight =
        weight_rows ? ws.weight.get(static_cast<size_t>(weight_rows) * static_cast<size_t>(rows > 0 ? rows : 1)) : nullptr;
    if (!plan.fraction) res.r2_max = r2_for_bandwidth(plan.bandwidth, plan.sample_rate, p);
    for (int k = 0; k < weight_rows; ++k) {
        double *wk = weight + static_cast<size_t>(k) * static_cast<size_t>(rows);
        const double *hz = w.hz[plan.shaft_of[k]];
        for (int64_t m = 0; m < rows; ++m) {
            const double bw = std::max(plan.bandwidth * plan.order[k] * hz[m + p / 2], plan.min_bandwidth_hz);
            wk[m] = r2_for_bandwidth(bw, plan.sample_rate, p);
            res.r2_max = std::max(res.r2_max, wk[m]);
        }
    }
    res.code = precision_check(res.r2_max, p, plan.joint && K > 1);
    if (res.code < 0) return res;
    res.code = 0;
    std::vector<int> &group = ws.group;
    group.clear();
    if (plan.joint && K > 1) {
        for (int k = 0; k < K; ++k) group.push_back(k);
        res.code = solve_group(plan, w, group, ws, env, wave);
    } else if (!plan.fraction) {
        for (int k = 0; k < K; ++k) group.push_back(k);
        res.code = solve_real(plan, w, group, ws, env, wave);
    } else {
        for (int k = 0; k < K && res.code == 0; ++k) {
            group.assign(1, k);
            res.code = solve_real(plan, w, group, ws, env, wave);
        }
    }
    return res;
}

}  // namespace naroorder
