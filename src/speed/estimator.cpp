// The speed estimate in five steps, each its own function (spectra,
// find_ridge, refine, smooth, keep_confident):
//  1. short-time spectra (Gaussian window, zero-padded twofold or more): a
//     Gaussian keeps the peak of a steady tone and of a linear sweep a
//     parabola in log magnitude, so a three-bin fit finds its centre far
//     below the bin width. A frame whose window holds a non-finite sample
//     is broken: no spectrum, no speed;
//  2. the ridge: a path through (speed, speed change per frame) states whose
//     change may vary by one step per frame, scored by the signal-to-floor
//     ratio of every order at that speed, discounted where a line stands
//     still all through the recording. The discount keeps a louder fixed
//     resonance from outbidding a moving order, and the bounded change of
//     slope keeps it from bending the ridge where the two cross;
//  3. per order and frame, the peak nearest the ridge refined by the log-
//     parabola fit, with a quality from its ratio to the frame's floor (none
//     for a peak made mostly of a line that stands still where the ridge
//     seldom goes);
//  4. a robust local-linear smoother over all orders' refined speeds; the
//     frame confidence is the share of good observations on its weaker side
//     within half the span, doubled, so short gaps are bridged and the
//     stretch past the last good observation is not; and no more than its
//     own observation, or the weaker of two that close a gap of at most a
//     frame around it, so frames whose windows hold nothing of the order
//     are not vouched for by their neighbours;
//  5. frames under the lost threshold keep no speed; the confidence is first
//     scaled by the order check (check_orders: the ridge read as harmonic
//     neighbours of the order and as the other orders named; a reading that
//     explains the spectrum as well takes the frame's confidence) and set to
//     0 for broken frames. check_orders also judges the range (the ridge
//     against an end of it, or the clearest moving lines outside it).
#include "speed/estimator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include <kissfft/kissfft.hh>

namespace narospeed {
namespace {

constexpr double kPi = 3.14159265358979323846;
// The ridge score of an order grows by one per kScoreUnitDb above
// kScoreZeroDb over the frame's floor (noise maxima in a band reach about
// 8 dB), up to kScoreMax: the order named first should be the most prominent
// moving line in its band.
constexpr double kScoreZeroDb = 6.0;
constexpr double kScoreUnitDb = 20.0;
constexpr double kScoreMax = 4.0;
// Share of its score a line keeps where it stands still for most of the
// recording (see `still` below).
constexpr double kStillShare = 0.1;
// A refined peak counts fully from kQualityFullDb above the floor, not at all
// below kQualityZeroDb.
constexpr double kQualityZeroDb = 10.0;
constexpr double kQualityFullDb = 20.0;
// Small cost of a change of slope, so that of equal paths the straighter wins.
constexpr double kSlopeChangeCost = 0.02;
// Share of the speed under which a deviation from the smoothed curve is
// never rejected (see the bisquare weights below).
constexpr double kRobustFloor = 0.015;
// Longest gap between good observations that is bridged, in frame lengths.
constexpr double kBridgeFrames = 1.0;
// The range check looks for the strongest moving line from a kWideFactor-th
// of the lowest order's band to kWideFactor times the highest's.
constexpr double kWideFactor = 2.0;
// Another reading of the ridge "explains the spectrum as well" when its
// score (every order's at the reading's speed, added) falls short of the
// ridge's by less than kAmbiguousDb of one order's level: the frame keeps no
// confidence. From kClearDb on, it keeps all; linear between.
constexpr double kAmbiguousDb = 2.0;
constexpr double kClearDb = 4.0;
// The order check measures every line against one floor, the first
// order's band's: the same line scores the same in every reading.
// Frames are checked where the ridge is seen clearly: its weight (crest and
// motion of its lines, 1 per order at best) at least kCheckedWeight per order.
constexpr double kCheckedWeight = 0.9;
// The harmonic neighbours of the first order: its ridge read as order k
// times one of these.
constexpr double kNeighbours[] = {1.0 / 2.0, 2.0 / 3.0, 3.0 / 4.0, 4.0 / 5.0, 5.0 / 4.0, 4.0 / 3.0, 3.0 / 2.0, 2.0};
// The range is wrong when the ridge lies at one of its ends in more than
// kPinnedShare of the frames, or when fewer than kHeldShare of the frames'
// clear moving peaks (kQualityZeroDb over the wide band's median, at least
// half of it moving) lie in an order's band.
constexpr double kPinnedShare = 0.5;
constexpr double kHeldShare = 1.0 / 3.0;
// Ridge states kept at most (speeds x slopes x frames, one byte each).
constexpr double kMaxRidgeCells = 3.0e8;

bool finite(double v) { return std::isfinite(v); }

int64_t next_pow2(int64_t n) {
    int64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

double median_of(std::vector<double> &v) {
    if (v.empty()) return 0.0;
    const size_t m = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m), v.end());
    return v[m];
}

// Share of the local maximum over reach bins either side (within the first
// `bins`) that bin b of frame j holds.
double crest_at(const Spectra &sp, int64_t j, int64_t b, int64_t reach_bins, int64_t bins) {
    double top = 0.0;
    for (int64_t q = std::max<int64_t>(0, b - reach_bins); q <= std::min(bins - 1, b + reach_bins); ++q)
        top = std::max(top, sp.at(j, q));
    return top > 0.0 ? sp.at(j, b) / top : 0.0;
}

// The ridge score of a line in frame j at the position b + fr bins (crest
// shares cr0, cr1 of the bins b and b + 1): its level over the floor given,
// sharpened by the crest, discounted where the line stands still.
double order_score(const Spectra &sp, const Ridge &r, double cr0, double cr1, size_t j, double floor_, int64_t b,
                   double fr) {
    const double m = (1.0 - fr) * sp.at(static_cast<int64_t>(j), b) + fr * sp.at(static_cast<int64_t>(j), b + 1);
    const double cr = (1.0 - fr) * cr0 + fr * cr1;
    const double db = 20.0 * std::log10(m / floor_ + 1e-300);
    const double st = (1.0 - fr) * r.still[static_cast<size_t>(b)] + fr * r.still[static_cast<size_t>(b + 1)];
    const double moving = m > 0.0 ? clamp01(1.0 - st / m) : 0.0;
    const double level = std::min(kScoreMax, std::max(0.0, (db - kScoreZeroDb) / kScoreUnitDb));
    return level * cr * cr * (kStillShare + (1.0 - kStillShare) * moving);
}

// The weight order_score gives a line: its score with the level left out.
double order_weight(const Spectra &sp, const Ridge &r, double cr0, double cr1, size_t j, int64_t b, double fr) {
    const double m = (1.0 - fr) * sp.at(static_cast<int64_t>(j), b) + fr * sp.at(static_cast<int64_t>(j), b + 1);
    const double cr = (1.0 - fr) * cr0 + fr * cr1;
    const double st = (1.0 - fr) * r.still[static_cast<size_t>(b)] + fr * r.still[static_cast<size_t>(b + 1)];
    const double moving = m > 0.0 ? clamp01(1.0 - st / m) : 0.0;
    return cr * cr * (kStillShare + (1.0 - kStillShare) * moving);
}

// Ridge path (speed grid index per frame) by dynamic programming over
// (speed, slope) states.
std::vector<int32_t> ridge_path(const std::vector<double> &score, int64_t frames, int32_t speeds,
                                int32_t max_slope) {
    const int32_t slopes = 2 * max_slope + 1;
    const size_t cells = static_cast<size_t>(speeds) * static_cast<size_t>(slopes);
    const double lowest = -std::numeric_limits<double>::infinity();
    std::vector<double> prev(cells), cur(cells);
    std::vector<uint8_t> back(cells * static_cast<size_t>(frames));
    for (int32_t i = 0; i < speeds; ++i)
        for (int32_t d = 0; d < slopes; ++d) prev[static_cast<size_t>(i) * slopes + d] = score[static_cast<size_t>(i)];
    for (int64_t j = 1; j < frames; ++j) {
        const double *obs = &score[static_cast<size_t>(j) * speeds];
        uint8_t *bp = &back[static_cast<size_t>(j) * cells];
        for (int32_t i = 0; i < speeds; ++i) {
            for (int32_t d = 0; d < slopes; ++d) {
                const int32_t from = i - (d - max_slope);
                const size_t at = static_cast<size_t>(i) * slopes + d;
                if (from < 0 || from >= speeds) {
                    cur[at] = lowest;
                    bp[at] = 1;
                    continue;
                }
                double best = lowest;
                uint8_t arg = 1;
                for (int32_t e = -1; e <= 1; ++e) {
                    const int32_t dp = d + e;
                    if (dp < 0 || dp >= slopes) continue;
                    const double v = prev[static_cast<size_t>(from) * slopes + dp] - (e != 0 ? kSlopeChangeCost : 0.0);
                    if (v > best) {
                        best = v;
                        arg = static_cast<uint8_t>(e + 1);
                    }
                }
                cur[at] = best + obs[i];
                bp[at] = arg;
            }
        }
        std::swap(prev, cur);
    }
    size_t best_at = 0;
    for (size_t a = 1; a < cells; ++a)
        if (prev[a] > prev[best_at]) best_at = a;
    std::vector<int32_t> path(static_cast<size_t>(frames));
    int32_t i = static_cast<int32_t>(best_at / static_cast<size_t>(slopes));
    int32_t d = static_cast<int32_t>(best_at % static_cast<size_t>(slopes));
    for (int64_t j = frames - 1; j >= 0; --j) {
        path[static_cast<size_t>(j)] = i;
        if (j == 0) break;
        const uint8_t arg = back[static_cast<size_t>(j) * cells + static_cast<size_t>(i) * slopes + d];
        i -= d - max_slope;
        d += static_cast<int32_t>(arg) - 1;
    }
    return path;
}

}  // namespace

int32_t make_plan(const NAROSpeed_settings &s, Plan &p) {
    if (!(finite(s.sample_rate) && s.sample_rate > 0.0)) return NARO_SPEED_E_INVALID_PARAMETER;
    if (!(finite(s.rpm_low) && finite(s.rpm_high) && s.rpm_low > 0.0 && s.rpm_high > s.rpm_low))
        return NARO_SPEED_E_INVALID_PARAMETER;
    if (s.num_orders < 1 || s.num_orders > NARO_SPEED_MAX_ORDERS) return NARO_SPEED_E_INVALID_PARAMETER;
    p = Plan();
    p.sample_rate = s.sample_rate;
    p.rpm_low = s.rpm_low;
    p.rpm_high = s.rpm_high;
    for (int32_t k = 0; k < s.num_orders; ++k) {
        const double o = s.orders[k];
        if (!(finite(o) && o > 0.0)) return NARO_SPEED_E_INVALID_PARAMETER;
        if (std::find(p.orders.begin(), p.orders.end(), o) != p.orders.end()) return NARO_SPEED_E_INVALID_PARAMETER;
        p.orders.push_back(o);
    }
    const double kmin = *std::min_element(p.orders.begin(), p.orders.end());
    const double kmax = *std::max_element(p.orders.begin(), p.orders.end());
    if (!(kmax * s.rpm_high / 60.0 < 0.5 * s.sample_rate)) return NARO_SPEED_E_INVALID_PARAMETER;
    const double checks[] = {s.frame_seconds, s.hop_seconds, s.smooth_seconds, s.max_accel_rpm_per_s};
    for (double v : checks)
        if (!(finite(v) && v >= 0.0)) return NARO_SPEED_E_INVALID_PARAMETER;
    if (!(finite(s.lost_confidence) && s.lost_confidence >= 0.0 && s.lost_confidence <= 1.0))
        return NARO_SPEED_E_INVALID_PARAMETER;
    double frame = s.frame_seconds;
    if (frame == 0.0) frame = std::min(2.0, std::max(0.05, 8.0 / (kmin * s.rpm_low / 60.0)));
    if (frame > 60.0) return NARO_SPEED_E_INVALID_PARAMETER;
    p.frame_samples = static_cast<int64_t>(std::llround(frame * s.sample_rate));
    if (p.frame_samples < 16 || p.frame_samples > (int64_t{1} << 24)) return NARO_SPEED_E_INVALID_PARAMETER;
    const double hop = s.hop_seconds == 0.0 ? frame / 8.0 : s.hop_seconds;
    if (hop > frame) return NARO_SPEED_E_INVALID_PARAMETER;
    p.hop_samples = std::max<int64_t>(1, static_cast<int64_t>(std::llround(hop * s.sample_rate)));
    p.fft_size = next_pow2(2 * p.frame_samples);
    p.smooth_seconds = s.smooth_seconds == 0.0 ? 3.0 * frame : s.smooth_seconds;
    if (p.smooth_seconds < p.hop_seconds()) return NARO_SPEED_E_INVALID_PARAMETER;
    p.max_accel_rpm_per_s = s.max_accel_rpm_per_s == 0.0 ? (s.rpm_high - s.rpm_low) : s.max_accel_rpm_per_s;
    p.lost_confidence = s.lost_confidence;
    return NARO_SPEED_OK;
}

int64_t frame_count(const Plan &p, int64_t num_samples) {
    if (num_samples < p.frame_samples) return 0;
    return (num_samples - p.frame_samples) / p.hop_samples + 1;
}

std::vector<double> frame_times(const Plan &p, int64_t frames) {
    std::vector<double> t(static_cast<size_t>(frames));
    for (int64_t j = 0; j < frames; ++j)
        t[static_cast<size_t>(j)] = (static_cast<double>(j * p.hop_samples) + 0.5 * static_cast<double>(p.frame_samples - 1)) /
                                    p.sample_rate;
    return t;
}

int64_t spectrum_bins(const Plan &p) {
    const double kmax = *std::max_element(p.orders.begin(), p.orders.end());
    return std::min<int64_t>(p.fft_size / 2 + 1, static_cast<int64_t>(std::ceil(kmax * p.rpm_high / 60.0 / p.bin_hz())) + 4);
}

// The range check looks up to kWideFactor times beyond the range.
int64_t wide_bins(const Plan &p) {
    const double kmax = *std::max_element(p.orders.begin(), p.orders.end());
    return std::min<int64_t>(p.fft_size / 2 + 1,
                             static_cast<int64_t>(std::ceil(kWideFactor * kmax * p.rpm_high / 60.0 / p.bin_hz())) + 4);
}

// Step 1.
Spectra spectra(const Plan &p, const double *data, int64_t num_samples, const std::vector<int32_t> &channels) {
    Spectra s;
    s.frames = frame_count(p, num_samples);
    s.core_bins = spectrum_bins(p);
    s.bins = wide_bins(p);
    const int64_t L = p.frame_samples, N = p.fft_size, frames = s.frames, bins = s.bins;
    std::vector<double> win(static_cast<size_t>(L));
    const double centre = 0.5 * static_cast<double>(L - 1), sigma = static_cast<double>(L) / 7.0;
    for (int64_t n = 0; n < L; ++n) {
        const double u = (static_cast<double>(n) - centre) / sigma;
        win[static_cast<size_t>(n)] = std::exp(-0.5 * u * u);
    }
    kissfft<double> fft(static_cast<size_t>(N), false);
    std::vector<std::complex<double>> in(static_cast<size_t>(N)), out(static_cast<size_t>(N));
    s.mag.assign(static_cast<size_t>(frames * bins), 0.0);
    s.broken.assign(static_cast<size_t>(frames), 0);
    for (int64_t j = 0; j < frames; ++j) {
        double *row = &s.mag[static_cast<size_t>(j * bins)];
        for (int32_t c : channels) {
            const double *x = data + static_cast<int64_t>(c) * num_samples + j * p.hop_samples;
            double mean = 0.0;
            for (int64_t n = 0; n < L; ++n) mean += x[n];
            if (!finite(mean)) {
                s.broken[static_cast<size_t>(j)] = 1;
                break;
            }
            mean /= static_cast<double>(L);
            for (int64_t n = 0; n < L; ++n) in[static_cast<size_t>(n)] = {(x[n] - mean) * win[static_cast<size_t>(n)], 0.0};
            for (int64_t n = L; n < N; ++n) in[static_cast<size_t>(n)] = {0.0, 0.0};
            fft.transform(in.data(), out.data());
            for (int64_t b = 0; b < bins; ++b) row[b] += std::norm(out[static_cast<size_t>(b)]);
        }
        if (s.broken[static_cast<size_t>(j)]) {
            std::fill(row, row + bins, 0.0);
            continue;
        }
        for (int64_t b = 0; b < bins; ++b) row[b] = std::sqrt(row[b]);
    }
    return s;
}

// Step 2.
Ridge find_ridge(const Plan &p, const Spectra &sp) {
    const int64_t frames = sp.frames, bins = sp.core_bins;
    const size_t F = static_cast<size_t>(frames);
    const size_t K = p.orders.size();
    const double df = p.bin_hz();
    const double kmax = *std::max_element(p.orders.begin(), p.orders.end());
    auto at = [&](int64_t j, int64_t b) { return sp.at(j, b); };
    Ridge r;
    r.rpm_low = p.rpm_low;

    // Band of each order in bins, and its floor (median magnitude) per frame.
    r.floor.assign(K * F, 0.0);
    for (size_t k = 0; k < K; ++k) {
        const int64_t band_lo = std::max<int64_t>(1, static_cast<int64_t>(std::floor(p.orders[k] * p.rpm_low / 60.0 / df)));
        const int64_t band_hi = std::min<int64_t>(bins - 2, static_cast<int64_t>(std::ceil(p.orders[k] * p.rpm_high / 60.0 / df)));
        // Narrow bands take their floor from a wider neighbourhood.
        const int64_t pad = std::max<int64_t>(0, (32 - (band_hi - band_lo)) / 2);
        const int64_t lo = std::max<int64_t>(1, band_lo - pad), hi = std::min<int64_t>(bins - 1, band_hi + pad);
        std::vector<double> tmp;
        for (size_t j = 0; j < F; ++j) {
            tmp.clear();
            for (int64_t b = lo; b <= hi; ++b) tmp.push_back(at(static_cast<int64_t>(j), b));
            r.floor[k * F + j] = std::max(median_of(tmp), std::numeric_limits<double>::min());
        }
    }

    // Speed grid: half the finest bin step of any order.
    double step_rpm = 60.0 * df / kmax / 2.0;
    int32_t speeds = 0, max_slope = 0;
    for (;;) {
        speeds = static_cast<int32_t>(std::floor((p.rpm_high - p.rpm_low) / step_rpm)) + 1;
        max_slope = std::max<int32_t>(1, static_cast<int32_t>(std::ceil(p.max_accel_rpm_per_s * p.hop_seconds() / step_rpm)));
        const double cells = static_cast<double>(speeds) * (2.0 * max_slope + 1.0) * static_cast<double>(frames);
        if (cells <= kMaxRidgeCells || speeds < 8) break;
        step_rpm *= 1.5;
    }
    r.step_rpm = step_rpm;
    r.speeds = speeds;
    // Share of the local maximum (over about three widths of a peak): the
    // ridge keeps to the crest of a peak instead of anywhere on its shoulders.
    r.reach_bins = static_cast<int64_t>(
        std::ceil(3.0 * 7.0 * static_cast<double>(p.fft_size) / (2.0 * kPi * static_cast<double>(p.frame_samples))));
    const int64_t reach_bins = r.reach_bins;
    std::vector<double> crest(F * static_cast<size_t>(bins));
    for (int64_t j = 0; j < frames; ++j)
        for (int64_t b = 0; b < bins; ++b) crest[static_cast<size_t>(j * bins + b)] = crest_at(sp, j, b, reach_bins, bins);
    // Median over time of every bin: a line that stays at one frequency for
    // most of the recording (a structural resonance, a mains line) stands
    // out of it far less than a ridge that moves. Such a line keeps a tenth
    // of its score, so a moving order wins over a louder fixed line, while a
    // steady order, the only line there is, still leads the ridge.
    r.still.assign(static_cast<size_t>(sp.bins), 0.0);
    {
        std::vector<double> tmp(F);
        for (int64_t b = 0; b < sp.bins; ++b) {
            for (size_t j = 0; j < F; ++j) tmp[j] = at(static_cast<int64_t>(j), b);
            r.still[static_cast<size_t>(b)] = median_of(tmp);
        }
    }
    std::vector<double> score(F * static_cast<size_t>(speeds), 0.0);
    for (size_t j = 0; j < F; ++j)
        for (int32_t i = 0; i < speeds; ++i) {
            const double rpm = p.rpm_low + step_rpm * i;
            double s = 0.0;
            for (size_t k = 0; k < K; ++k) {
                const double pos = p.orders[k] * rpm / 60.0 / df;
                const int64_t b = static_cast<int64_t>(std::floor(pos));
                if (b < 0 || b + 1 >= bins) continue;
                s += order_score(sp, r, crest[j * static_cast<size_t>(bins) + static_cast<size_t>(b)],
                                 crest[j * static_cast<size_t>(bins) + static_cast<size_t>(b + 1)], j, r.floor[k * F + j],
                                 b, pos - static_cast<double>(b));
            }
            score[j * static_cast<size_t>(speeds) + static_cast<size_t>(i)] = s;
        }
    // An anchor keeps the ridge of its frame within a bin of the point given.
    if (p.anchor_hz > 0.0 && frames > 0) {
        const double t0 = 0.5 * static_cast<double>(p.frame_samples - 1) / p.sample_rate;
        const int64_t ja = std::min<int64_t>(
            frames - 1, std::max<int64_t>(0, std::llround((p.anchor_seconds - t0) / p.hop_seconds())));
        const double rpm_a = 60.0 * p.anchor_hz / p.orders[0];
        const double tol = std::max(2.0 * step_rpm, 60.0 * df / p.orders[0]);
        for (int32_t i = 0; i < speeds; ++i)
            if (std::fabs(p.rpm_low + step_rpm * i - rpm_a) > tol)
                score[static_cast<size_t>(ja) * static_cast<size_t>(speeds) + static_cast<size_t>(i)] = -1e9;
    }
    r.path = ridge_path(score, frames, speeds, max_slope);
    return r;
}

namespace {

// The order check: each frame's ridge read as the first order's harmonic
// neighbours and as the other orders named (see kAmbiguousDb). `checked`
// marks the frames where the ridge was seen clearly enough to judge.
void read_neighbours(const Plan &p, const Spectra &sp, const Ridge &r, OrderCheck &c, std::vector<uint8_t> &checked) {
    const size_t F = static_cast<size_t>(sp.frames);
    const size_t K = p.orders.size();
    const double df = p.bin_hz();
    // The score of every order at a speed, the best within two grid steps,
    // and its weight (the scores' sum with every level 1).
    struct Reading {
        double score = 0.0, weight = 0.0;
    };
    auto score_at = [&](size_t j, double rpm0) {
        Reading best;
        for (int e = -2; e <= 2; ++e) {
            const double rpm = rpm0 + e * r.step_rpm;
            Reading here;
            for (size_t k = 0; k < K; ++k) {
                const double pos = p.orders[k] * rpm / 60.0 / df;
                const int64_t b = static_cast<int64_t>(std::floor(pos));
                if (b < 0 || b + 1 >= sp.bins) continue;
                const double cr0 = crest_at(sp, static_cast<int64_t>(j), b, r.reach_bins, sp.bins);
                const double cr1 = crest_at(sp, static_cast<int64_t>(j), b + 1, r.reach_bins, sp.bins);
                const double fr = pos - static_cast<double>(b);
                here.score += order_score(sp, r, cr0, cr1, j, r.floor[j], b, fr);
                here.weight += order_weight(sp, r, cr0, cr1, j, b, fr);
            }
            if (here.score > best.score) best = here;
        }
        return best;
    };
    const double k0 = p.orders[0];
    std::vector<double> readings;  // orders the first order's ridge may be
    for (double q : kNeighbours) readings.push_back(k0 * q);
    for (size_t k = 1; k < K; ++k) readings.push_back(p.orders[k]);
    for (size_t j = 0; j < F; ++j) {
        if (sp.broken[j]) continue;
        const double ridge = r.rpm(j);
        const Reading own = score_at(j, ridge);
        // Where a line crossing the ridge hides it (its crest or motion
        // spoilt), the frame is left to the bridging of step 4.
        if (!(own.score > 0.0) || own.weight < kCheckedWeight * static_cast<double>(K)) continue;
        checked[j] = 1;
        // How far each reading falls short of the ridge, in dB of one order
        // at the ridge's mean weight per order: inside the range, a reading within
        // kAmbiguousDb takes all the frame's confidence, from kClearDb on none;
        // outside it, only a reading kAmbiguousDb better than the ridge counts
        // (the range rules out the others).
        double worst_share = 1.0, best_order = 0.0;
        for (double a : readings) {
            const double rpm = ridge * k0 / a;
            const Reading other = score_at(j, rpm);
            if (!(other.score > 0.0)) continue;
            const double short_db = (own.score - other.score) / (own.weight / static_cast<double>(K)) * kScoreUnitDb;
            const bool inside = rpm >= p.rpm_low && rpm <= p.rpm_high;
            const double keep = inside ? clamp01((short_db - kAmbiguousDb) / (kClearDb - kAmbiguousDb))
                                       : (short_db <= -kAmbiguousDb ? 0.0 : 1.0);
            if (keep < worst_share) {
                worst_share = keep;
                best_order = a;
            }
        }
        if (best_order != 0.0) {
            c.alternative[j] = best_order;
            c.share[j] = worst_share;
        }
    }
}

// Frames the check could not judge, and short clear stretches inside
// ambiguous ones, take their neighbours' verdict.
void share_with_neighbours(const Spectra &sp, const std::vector<uint8_t> &checked, OrderCheck &c) {
    const size_t F = static_cast<size_t>(sp.frames);
    // A frame left unchecked (the ridge hidden) between checked ones takes
    // the weaker of the nearest checked frames' shares on either side: a line
    // crossing an ambiguous stretch does not vouch for its frames.
    {
        std::vector<int64_t> prev(F, -1), next(F, -1);
        int64_t last = -1;
        for (size_t j = 0; j < F; ++j) {
            if (checked[j]) last = static_cast<int64_t>(j);
            prev[j] = last;
        }
        last = -1;
        for (size_t j = F; j-- > 0;) {
            if (checked[j]) last = static_cast<int64_t>(j);
            next[j] = last;
        }
        for (size_t j = 0; j < F; ++j) {
            if (checked[j] || sp.broken[j]) continue;
            for (int64_t q : {prev[j], next[j]})
                if (q >= 0 && c.share[static_cast<size_t>(q)] < c.share[j]) {
                    c.share[j] = c.share[static_cast<size_t>(q)];
                    c.alternative[j] = c.alternative[static_cast<size_t>(q)];
                }
        }
    }
    // A stretch of clear frames shorter than the ambiguous stretches on both
    // its sides is no evidence of which reading the ridge follows (a line
    // crossing it, a moment where the other reading is hidden): it takes the
    // better share of its neighbours.
    {
        auto flagged = [&](size_t j) { return c.share[j] < 1.0; };
        size_t j = 0;
        std::vector<size_t> starts, ends;  // flagged runs
        while (j < F) {
            if (!flagged(j)) {
                ++j;
                continue;
            }
            size_t e = j;
            while (e + 1 < F && flagged(e + 1)) ++e;
            starts.push_back(j);
            ends.push_back(e);
            j = e + 1;
        }
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            const size_t a = ends[i] + 1, b = starts[i + 1];  // the clear stretch [a, b)
            const size_t left = ends[i] - starts[i] + 1, right = ends[i + 1] - starts[i + 1] + 1;
            if (b - a >= left || b - a >= right) continue;
            const size_t from = c.share[ends[i]] >= c.share[starts[i + 1]] ? ends[i] : starts[i + 1];
            for (size_t q = a; q < b; ++q) {
                if (sp.broken[q]) continue;
                c.share[q] = c.share[from];
                c.alternative[q] = c.alternative[from];
            }
        }
    }
}

// The range check (see kPinnedShare).
void check_range(const Plan &p, const Spectra &sp, const Ridge &r, OrderCheck &c) {
    const size_t F = static_cast<size_t>(sp.frames);
    const size_t K = p.orders.size();
    const double df = p.bin_hz();
    // The range: where the ridge lies, and where the clearest moving line of
    // each frame lies within kWideFactor of the bands.
    const double kmin = *std::min_element(p.orders.begin(), p.orders.end());
    const double kmax = *std::max_element(p.orders.begin(), p.orders.end());
    const int64_t lo = std::max<int64_t>(1, static_cast<int64_t>(std::floor(kmin * p.rpm_low / kWideFactor / 60.0 / df)));
    const int64_t hi = std::min<int64_t>(sp.bins - 2, static_cast<int64_t>(std::ceil(kWideFactor * kmax * p.rpm_high / 60.0 / df)));
    std::vector<double> still(static_cast<size_t>(std::max<int64_t>(0, hi + 1)), 0.0), tmp;
    for (int64_t b = lo; b <= hi; ++b) {
        tmp.clear();
        for (size_t j = 0; j < F; ++j)
            if (!sp.broken[j]) tmp.push_back(sp.at(static_cast<int64_t>(j), b));
        still[static_cast<size_t>(b)] = median_of(tmp);
    }
    for (size_t j = 0; j < F; ++j) {
        if (sp.broken[j]) continue;
        ++c.frames;
        if (r.path[j] == 0 || r.path[j] == r.speeds - 1) ++c.pinned;
        if (hi <= lo) continue;
        tmp.clear();
        int64_t peak = -1;
        double top = 0.0;
        for (int64_t b = lo; b <= hi; ++b) {
            const double m = sp.at(static_cast<int64_t>(j), b);
            tmp.push_back(m);
            const double moving = m - still[static_cast<size_t>(b)];
            if (moving > top) {
                top = moving;
                peak = b;
            }
        }
        const double floor_ = median_of(tmp);
        if (peak < 0 || !(20.0 * std::log10(sp.at(static_cast<int64_t>(j), peak) / (floor_ + 1e-300)) >= kQualityZeroDb) ||
            top < 0.5 * sp.at(static_cast<int64_t>(j), peak))
            continue;
        ++c.peaks;
        for (size_t k = 0; k < K; ++k) {
            const double b_lo = p.orders[k] * p.rpm_low / 60.0 / df - 1.0, b_hi = p.orders[k] * p.rpm_high / 60.0 / df + 1.0;
            if (static_cast<double>(peak) >= b_lo && static_cast<double>(peak) <= b_hi) {
                ++c.peaks_in_range;
                break;
            }
        }
    }
    c.range_wrong = c.frames > 0 && (static_cast<double>(c.pinned) > kPinnedShare * static_cast<double>(c.frames) ||
                                     (c.peaks >= std::max<int64_t>(3, c.frames / 5) &&
                                      static_cast<double>(c.peaks_in_range) < kHeldShare * static_cast<double>(c.peaks)));
}

}  // namespace

// The checks of the ridge's order and of the range.
OrderCheck check_orders(const Plan &p, const Spectra &sp, const Ridge &r) {
    const size_t F = static_cast<size_t>(sp.frames);
    OrderCheck c;
    c.alternative.assign(F, 0.0);
    c.share.assign(F, 1.0);
    if (p.anchor_hz <= 0.0) {
        std::vector<uint8_t> checked(F, 0);
        read_neighbours(p, sp, r, c, checked);
        share_with_neighbours(sp, checked, c);
    }
    check_range(p, sp, r, c);
    return c;
}

// Step 3.
std::vector<Observation> refine(const Plan &p, const Spectra &sp, const Ridge &r) {
    const int64_t frames = sp.frames, bins = sp.core_bins;
    const size_t F = static_cast<size_t>(frames);
    const size_t K = p.orders.size();
    const double df = p.bin_hz();
    auto at = [&](int64_t j, int64_t b) { return sp.at(j, b); };
    // Bins the ridge of each order visits in at least half the frames: a line
    // standing still there is the order itself (a steady speed), elsewhere it
    // is something else (a resonance, a line left behind when the order fades).
    std::vector<std::vector<uint8_t>> own(K, std::vector<uint8_t>(static_cast<size_t>(bins), 0));
    for (size_t k = 0; k < K; ++k) {
        std::vector<int64_t> visits(static_cast<size_t>(bins), 0);
        for (size_t j = 0; j < F; ++j) {
            const int64_t centre = std::llround(p.orders[k] * r.rpm(j) / 60.0 / df);
            for (int64_t b = std::max<int64_t>(0, centre - r.reach_bins); b <= std::min(bins - 1, centre + r.reach_bins); ++b)
                ++visits[static_cast<size_t>(b)];
        }
        for (int64_t b = 0; b < bins; ++b) own[k][static_cast<size_t>(b)] = 2 * visits[static_cast<size_t>(b)] >= frames;
    }
    std::vector<Observation> obs(F * K);
    for (size_t j = 0; j < F; ++j) {
        const double ridge = r.rpm(j);
        // A ridge pinned to the end of the range has most likely left it.
        const bool at_edge = r.path[j] == 0 || r.path[j] == r.speeds - 1;
        for (size_t k = 0; k < K; ++k) {
            Observation &o = obs[j * K + k];
            const int64_t centre = std::llround(p.orders[k] * ridge / 60.0 / df);
            // Two bins beyond the grid step: a coarse grid (long recordings)
            // still finds the peak.
            const int64_t look = 2 + static_cast<int64_t>(std::ceil(p.orders[k] * r.step_rpm / 60.0 / df));
            int64_t b = -1;
            for (int64_t q = centre - look; q <= centre + look; ++q) {
                if (q < 1 || q + 1 >= bins) continue;
                if (b < 0 || at(static_cast<int64_t>(j), q) > at(static_cast<int64_t>(j), b)) b = q;
            }
            if (b < 0 || at_edge) continue;
            const double a0 = std::log(at(static_cast<int64_t>(j), b - 1) + 1e-300);
            const double a1 = std::log(at(static_cast<int64_t>(j), b) + 1e-300);
            const double a2 = std::log(at(static_cast<int64_t>(j), b + 1) + 1e-300);
            const double den = a0 - 2.0 * a1 + a2;
            if (!(den < 0.0)) continue;  // not a maximum
            const double delta = 0.5 * (a0 - a2) / den;
            if (std::fabs(delta) > 1.0) continue;
            o.rpm = 60.0 * (static_cast<double>(b) + delta) * df / p.orders[k];
            const double db = 20.0 * std::log10(at(static_cast<int64_t>(j), b) / r.floor[k * F + j] + 1e-300);
            o.quality = clamp01((db - kQualityZeroDb) / (kQualityFullDb - kQualityZeroDb));
            if (o.rpm < p.rpm_low || o.rpm > p.rpm_high) o.quality = 0.0;
            if (!own[k][static_cast<size_t>(b)]) {
                // A peak mostly made of a line that stands still is not the order.
                const double ratio = r.still[static_cast<size_t>(b)] / at(static_cast<int64_t>(j), b);
                o.quality *= clamp01((0.7 - ratio) / 0.4);
            }
        }
    }
    return obs;
}

namespace {

// The robust local-linear fit of every frame over all orders' observations
// (NaN where none supports it), and the final bisquare weight of each
// observation (frame after frame, order after order).
std::vector<double> robust_fit(const Plan &p, const std::vector<double> &time_seconds,
                               const std::vector<Observation> &obs, std::vector<double> &robust) {
    const size_t F = time_seconds.size();
    const int64_t frames = static_cast<int64_t>(F);
    const size_t K = p.orders.size();
    // Robust local-linear smoothing over every order's observations.
    const double half = 0.5 * p.smooth_seconds;
    const int64_t reach = static_cast<int64_t>(std::floor(half / p.hop_seconds()));
    robust.assign(F * K, 1.0);
    std::vector<double> fit(F, std::numeric_limits<double>::quiet_NaN());
    for (int pass = 0; pass < 4; ++pass) {
        for (size_t j = 0; j < F; ++j) {
            const int64_t m0 = std::max<int64_t>(0, static_cast<int64_t>(j) - reach);
            const int64_t m1 = std::min<int64_t>(frames - 1, static_cast<int64_t>(j) + reach);
            double sw = 0.0, st = 0.0, sv = 0.0, stt = 0.0, stv = 0.0;
            for (int64_t m = m0; m <= m1; ++m) {
                const double dt = time_seconds[static_cast<size_t>(m)] - time_seconds[j];
                const double u = std::fabs(dt) / (half + p.hop_seconds());
                const double kern = std::pow(1.0 - u * u * u, 3.0);
                for (size_t k = 0; k < K; ++k) {
                    const Observation &o = obs[static_cast<size_t>(m) * K + k];
                    const double w = kern * o.quality * robust[static_cast<size_t>(m) * K + k];
                    if (w <= 0.0) continue;
                    sw += w;
                    st += w * dt;
                    sv += w * o.rpm;
                    stt += w * dt * dt;
                    stv += w * dt * o.rpm;
                }
            }
            if (sw <= 0.0) {
                fit[j] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            const double tm = st / sw, vm = sv / sw;
            const double var = stt / sw - tm * tm;
            const double slope = var > 1e-12 ? (stv / sw - tm * vm) / var : 0.0;
            fit[j] = vm - slope * tm;
        }
        if (pass == 3) break;
        // Bisquare weights from the residuals against the fit at each frame.
        std::vector<double> res;
        for (size_t j = 0; j < F; ++j)
            for (size_t k = 0; k < K; ++k)
                if (obs[j * K + k].quality > 0.0 && finite(fit[j])) res.push_back(std::fabs(obs[j * K + k].rpm - fit[j]));
        const double mad = median_of(res);
        for (size_t j = 0; j < F; ++j)
            for (size_t k = 0; k < K; ++k) {
                // Deviations under kRobustFloor are never rejected: they are
                // the estimate's own precision, not a second line. A frame whose
                // window holds the order in part only (where it falls silent or
                // comes back) finds a peak a few percent off; a lower floor let
                // the fit, bent by those, reject the clear frames beside them.
                const double scale = finite(fit[j]) ? std::max(6.0 * mad, kRobustFloor * fit[j]) : 1.0;
                const double r = finite(fit[j]) ? (obs[j * K + k].rpm - fit[j]) / scale : 0.0;
                robust[j * K + k] = std::fabs(r) < 1.0 ? (1.0 - r * r) * (1.0 - r * r) : 0.0;
            }
    }
    return fit;
}

// The confidence of every frame from the weighted observations.
std::vector<double> support_of(const Plan &p, const std::vector<Observation> &obs, const std::vector<double> &robust) {
    const size_t K = p.orders.size();
    const size_t F = obs.size() / K;
    const int64_t frames = static_cast<int64_t>(F);
    const int64_t reach = static_cast<int64_t>(std::floor(0.5 * p.smooth_seconds / p.hop_seconds()));

    // Confidence: the share of frames with a clear, consistent observation on
    // each side of a frame within half the smoothing span; the weaker side
    // counts, doubled, so that a short gap between good stretches (a line
    // crossing the ridge) is bridged, while past the last good observation
    // (the order fading out, leaving the range) the confidence drops to 0.
    std::vector<double> good(F, 0.0);
    for (size_t j = 0; j < F; ++j)
        for (size_t k = 0; k < K; ++k) good[j] = std::max(good[j], obs[j * K + k].quality * robust[j * K + k]);
    std::vector<double> support(F, 0.0);
    for (size_t j = 0; j < F; ++j) {
        const int64_t m0 = std::max<int64_t>(0, static_cast<int64_t>(j) - reach);
        const int64_t m1 = std::min<int64_t>(frames - 1, static_cast<int64_t>(j) + reach);
        double left = 0.0, right = 0.0;
        for (int64_t m = m0; m <= static_cast<int64_t>(j); ++m) left += good[static_cast<size_t>(m)];
        for (int64_t m = static_cast<int64_t>(j); m <= m1; ++m) right += good[static_cast<size_t>(m)];
        left /= static_cast<double>(static_cast<int64_t>(j) - m0 + 1);
        right /= static_cast<double>(m1 - static_cast<int64_t>(j) + 1);
        support[j] = std::min(1.0, 2.0 * std::min(left, right));
    }
    // A frame must also see the order itself, or lie in a gap between two
    // good observations at most `bridge` frames apart: a line crossing the
    // ridge hides it for a few frames and is bridged, while a stretch where
    // the order is absent from whole windows is not, however well the
    // smoothing span reaches over it. The frame keeps the weaker of the two
    // observations that close its gap, the best such pair.
    const int64_t bridge = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(
                                                    kBridgeFrames * static_cast<double>(p.frame_samples) /
                                                    static_cast<double>(p.hop_samples))));
    std::vector<double> before(static_cast<size_t>(bridge) + 1), after(static_cast<size_t>(bridge) + 1);
    for (size_t j = 0; j < F; ++j) {
        // before[d]: best of the frames j-d..j; after[d]: of j..j+d.
        for (int64_t d = 0; d <= bridge; ++d) {
            const int64_t l = static_cast<int64_t>(j) - d, r = static_cast<int64_t>(j) + d;
            const double gl = l >= 0 ? good[static_cast<size_t>(l)] : 0.0;
            const double gr = r < frames ? good[static_cast<size_t>(r)] : 0.0;
            before[static_cast<size_t>(d)] = d == 0 ? gl : std::max(before[static_cast<size_t>(d - 1)], gl);
            after[static_cast<size_t>(d)] = d == 0 ? gr : std::max(after[static_cast<size_t>(d - 1)], gr);
        }
        double own = 0.0;
        for (int64_t d = 0; d <= bridge; ++d)
            own = std::max(own, std::min(before[static_cast<size_t>(d)], after[static_cast<size_t>(bridge - d)]));
        support[j] = std::min(support[j], own);
    }
    return support;
}

}  // namespace

// Step 4.
Smoothed smooth(const Plan &p, const std::vector<double> &time_seconds, const std::vector<Observation> &obs) {
    std::vector<double> robust;
    Smoothed out;
    out.fit = robust_fit(p, time_seconds, obs, robust);
    out.confidence = support_of(p, obs, robust);
    return out;
}


// Step 5.
void keep_confident(const Plan &p, const Smoothed &sm, const Spectra &sp, const OrderCheck &check, Curve &c) {
    const size_t F = sm.fit.size();
    c.rpm.resize(F);
    c.confidence.resize(F);
    c.alternative = check.alternative;
    c.range_wrong = check.range_wrong;
    for (size_t j = 0; j < F; ++j) {
        double conf = sm.confidence[j] * check.share[j];
        if (!finite(sm.fit[j]) || sm.fit[j] < p.rpm_low || sm.fit[j] > p.rpm_high || sp.broken[j]) conf = 0.0;
        c.confidence[j] = conf;
        c.rpm[j] = conf >= p.lost_confidence && conf > 0.0 ? sm.fit[j] : std::numeric_limits<double>::quiet_NaN();
    }
}

Curve estimate(const Plan &p, const double *data, int64_t num_samples, const std::vector<int32_t> &channels) {
    const Spectra sp = spectra(p, data, num_samples, channels);
    const Ridge r = find_ridge(p, sp);
    const std::vector<Observation> obs = refine(p, sp, r);
    Curve c;
    c.time_seconds = frame_times(p, sp.frames);
    c.ridge_rpm.resize(c.time_seconds.size());
    for (size_t j = 0; j < c.ridge_rpm.size(); ++j) c.ridge_rpm[j] = r.rpm(j);
    const Smoothed sm = smooth(p, c.time_seconds, obs);
    keep_confident(p, sm, sp, check_orders(p, sp, r), c);
    return c;
}

namespace {

// Walks the confident stretches of a curve; `stretch(j, end)` is called for
// each stretch of at least two usable frames j..end.
template <class Stretch>
void each_stretch(const double *rpm, const double *confidence, int64_t num_frames, double min_confidence,
                  Stretch &&stretch) {
    auto usable = [&](int64_t j) { return confidence[j] >= min_confidence && finite(rpm[j]) && rpm[j] > 0.0; };
    int64_t j = 0;
    while (j < num_frames) {
        if (!usable(j)) {
            ++j;
            continue;
        }
        int64_t end = j;
        while (end + 1 < num_frames && usable(end + 1)) ++end;
        if (end > j) stretch(j, end);
        j = end + 1;
    }
}

// Revolutions of a stretch from its start to the end of frame m + 1's
// segment, summed in the order the pulses are placed in.
double segment_end(const double *time_seconds, const double *rpm, int64_t m, double theta) {
    const double dt = time_seconds[m + 1] - time_seconds[m];
    return theta + 0.5 * (rpm[m] / 60.0 + rpm[m + 1] / 60.0) * dt;
}

}  // namespace

double pulse_count(const double *time_seconds, const double *rpm, const double *confidence, int64_t num_frames,
                   int32_t pulses_per_rev, double min_confidence) {
    const double step = 1.0 / static_cast<double>(pulses_per_rev);
    double total = 0.0;
    each_stretch(rpm, confidence, num_frames, min_confidence, [&](int64_t j, int64_t end) {
        double theta = 0.0;
        for (int64_t m = j; m < end; ++m) theta = segment_end(time_seconds, rpm, m, theta);
        // The pulses after the first are the whole steps k with k * step
        // within the stretch's angle, compared exactly as place_pulses does.
        const double limit = theta + 1e-9 * step;
        if (!(limit / step < 4.0e15)) {  // far beyond any count a caller can take
            total = INFINITY;
            return;
        }
        double k = std::floor(limit / step);
        while (k > 0.0 && k * step > limit) k -= 1.0;
        while ((k + 1.0) * step <= limit && k < 1e18) k += 1.0;
        total += 1.0 + k;
    });
    return total;
}

void place_pulses(const double *time_seconds, const double *rpm, const double *confidence, int64_t num_frames,
                  int32_t pulses_per_rev, double min_confidence, double *out, int64_t room) {
    const double step = 1.0 / static_cast<double>(pulses_per_rev);
    int64_t n = 0;
    each_stretch(rpm, confidence, num_frames, min_confidence, [&](int64_t j, int64_t end) {
        if (n < room) out[n++] = time_seconds[j];
        double theta = 0.0;    // revolutions since the stretch began
        int64_t count = 1;     // pulses placed
        for (int64_t m = j; m < end; ++m) {
            const double t0 = time_seconds[m], dt = time_seconds[m + 1] - t0;
            const double r0 = rpm[m] / 60.0, r1 = rpm[m + 1] / 60.0;
            const double A = 0.5 * (r1 - r0) / dt;   // theta(tau) = theta + r0 tau + A tau^2
            const double theta_end = segment_end(time_seconds, rpm, m, theta);
            for (;;) {
                const double target = static_cast<double>(count) * step;
                // A pulse due at the very end of a stretch is not lost
                // to the rounding of the sums.
                if (target > theta_end + 1e-9 * step) break;
                const double need = target - theta;  // >= 0
                const double disc = std::sqrt(std::max(0.0, r0 * r0 + 4.0 * A * need));
                double tau = (r0 + disc) > 0.0 ? 2.0 * need / (r0 + disc) : dt;
                tau = std::min(std::max(tau, 0.0), dt);
                if (n < room) out[n++] = t0 + tau;
                ++count;
            }
            theta = theta_end;
        }
    });
}

}  // namespace narospeed
