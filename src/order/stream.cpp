// Streaming: samples, speeds and pulses are buffered from the first sample
// the next window needs; a segment of L samples is solved on a window that
// reaches G samples beyond it on both sides once those samples (and the
// pulses that fix their angle) are in, and only the segment is kept for the
// caller. Angles are computed with the same arithmetic as the batch call, so
// the windows see exactly the batch's phasors and weights.
#include "order/stream.h"

#include <algorithm>
#include <cmath>

namespace naroorder {

// Sizes one sample buffer per channel and the per-shaft state; a shaft with pulses per revolution
// above zero fills pulses_, and one without fills revs_ and hz_ from its speed.
Stream::Stream(const Plan &plan, int channels)
    : plan_(plan), C_(channels), K_(plan.num_orders()), L_(plan.segment), G_(plan.overlap) {
    x_.resize(static_cast<size_t>(C_));
    const size_t S = static_cast<size_t>(plan_.num_shafts);
    revs_.resize(S);
    hz_.resize(S);
    last_rpm_.assign(S, 0.0);
    last_revs_.assign(S, 0.0);
    pulses_.resize(S);
    pulse0_.assign(S, 0);
    pulse_count_.assign(S, 0);
    win_revs_.resize(S);
    win_hz_.resize(S);
}

// Validation errors return before any state changes and leave failed_ unset, so the caller can
// push again; count is capped at one segment.
int32_t Stream::push(const double *data, int64_t count, const NAROOrder_shafts *shafts) {
    if (finished_ || failed_) return NARO_ORDER_E_STATE;
    if (count < 0 || count > L_) return NARO_ORDER_E_INVALID_PARAMETER;
    if (count > 0 && !data) return NARO_ORDER_E_NULL_POINTER;
    // Everything is checked before anything is taken.
    for (int s = 0; s < plan_.num_shafts; ++s) {
        if (plan_.ppr[s] > 0) {
            const int64_t m = shafts ? shafts->num_pulses[s] : 0;
            if (m < 0) return NARO_ORDER_E_INVALID_PARAMETER;
            if (m > 0 && !shafts->pulse_times[s]) return NARO_ORDER_E_NULL_POINTER;
            // New pulses must rise strictly past the last kept pulse, so times stay increasing
            // across pushes; the first push accepts any finite times.
            const double after = pulses_[s].empty() ? -INFINITY : pulses_[s].back();
            const int32_t rc = check_pulses(m > 0 ? shafts->pulse_times[s] : nullptr, m, after);
            if (rc) return rc;
        } else if (count > 0) {
            if (!shafts || !shafts->rpm[s]) return NARO_ORDER_E_NULL_POINTER;
            const int32_t rc = check_rpm(shafts->rpm[s], count);
            if (rc) return rc;
        }
    }
    // data is channel-major: channel c fills data[c*count, (c+1)*count).
    for (int64_t i = 0; i < count * C_; ++i)
        if (!std::isfinite(data[i])) return NARO_ORDER_E_NOT_FINITE;
    // Room: a window, one more segment, and nothing waiting beyond a segment.
    if (pushed_ + count - base_ > 2 * L_ + 2 * G_) return NARO_ORDER_E_FULL;
    for (int c = 0; c < C_; ++c) x_[c].insert(x_[c].end(), data + c * count, data + (c + 1) * count);
    // The trapezoid rule: (rpm_a + rpm_b) / 2 / 60 / fs revolutions per step. For example, a
    // steady 600 rpm at fs=1000 gives 1200/120000 = 0.01 rev per sample, or 10 Hz.
    const double step = 1.0 / (120.0 * plan_.sample_rate);
    for (int s = 0; s < plan_.num_shafts; ++s) {
        if (plan_.ppr[s] > 0) {
            const int64_t m = shafts ? shafts->num_pulses[s] : 0;
            if (m > 0) pulses_[s].insert(pulses_[s].end(), shafts->pulse_times[s], shafts->pulse_times[s] + m);
            // This counts every pulse received, including those that drop_before later discards.
            pulse_count_[s] += m;
            continue;
        }
        const double *rpm = count > 0 ? shafts->rpm[s] : nullptr;
        for (int64_t i = 0; i < count; ++i) {
            const int64_t n = pushed_ + i;
            // The record's first sample has angle zero; last_rpm_ and last_revs_ carry the
            // integral across pushes.
            if (n > 0) last_revs_[s] += (last_rpm_[s] + rpm[i]) * step;
            last_rpm_[s] = rpm[i];
            revs_[s].push_back(last_revs_[s]);
            hz_[s].push_back(rpm[i] / 60.0);
        }
    }
    pushed_ += count;
    return solve_ready();
}

int32_t Stream::finish() {
    if (finished_ || failed_) return NARO_ORDER_E_STATE;
    for (int s = 0; s < plan_.num_shafts; ++s)
        if (plan_.ppr[s] > 0 && pulse_count_[s] < 3) {
            failed_ = true;
            return NARO_ORDER_E_TOO_FEW_PULSES;
        }
    // A window needs more samples than the difference order p.
    if (pushed_ <= plan_.p) {
        failed_ = true;
        return NARO_ORDER_E_TOO_SHORT;
    }
    finished_ = true;
    if (pushed_ < 2 * plan_.settling && warning_ == 0) warning_ = NARO_ORDER_W_SHORT_RECORD;
    return solve_ready();
}

// Gives the next segment [next_out_, seg_end) and its window end. After finish both are clipped to
// pushed_. Before finish, the last window sample must lie before the second-to-last pulse, so its
// interval's right pulse and the slope there (which reads the pulse after it) come from received
// pulses.
bool Stream::ready(int64_t &seg_end, int64_t &win_end) const {
    if (next_out_ >= pushed_) return false;
    seg_end = next_out_ + L_;
    win_end = seg_end + G_;
    if (finished_) {
        seg_end = std::min(seg_end, pushed_);
        win_end = std::min(win_end, pushed_);
        return true;
    }
    if (win_end > pushed_) return false;
    for (int s = 0; s < plan_.num_shafts; ++s) {
        if (plan_.ppr[s] == 0) continue;
        const std::vector<double> &t = pulses_[s];
        if (pulse_count_[s] < 3 || t.size() < 3) return false;
        if (!(static_cast<double>(win_end - 1) / plan_.sample_rate < t[t.size() - 2])) return false;
    }
    return true;
}

int32_t Stream::solve_ready() {
    int64_t seg_end = 0, win_end = 0;
    // out_env_ holds one segment, so the next one is solved only after the last is fully pulled.
    while (out_count_ == 0 && ready(seg_end, win_end)) {
        const int32_t rc = solve(seg_end, win_end);
        if (rc < 0) {
            failed_ = true;
            return rc;
        }
    }
    // Returns the first warning recorded, which stays for every later call.
    return warning_;
}

int32_t Stream::solve(int64_t seg_end, int64_t win_end) {
    // The window starts G samples before the segment, clipped to the record start.
    const int64_t win_begin = std::max<int64_t>(0, next_out_ - G_);
    const int64_t M = win_end - win_begin;
    if (M <= plan_.p) return NARO_ORDER_E_TOO_SHORT;
    // The window's pointer lists keep their capacity from segment to segment:
    // nothing is allocated once the buffers have reached their size.
    Window &w = win_;
    w.x.clear();
    w.revs.clear();
    w.hz.clear();
    w.length = M;
    w.out_begin = next_out_ - win_begin;
    w.out_end = seg_end - win_begin;
    // drop_before keeps data from next_out_ - G_, so off is zero except near the record start.
    const int64_t off = win_begin - base_;
    for (int c = 0; c < C_; ++c) w.x.push_back(x_[c].data() + off);
    for (int s = 0; s < plan_.num_shafts; ++s) {
        if (plan_.ppr[s] == 0) {
            w.revs.push_back(revs_[s].data() + off);
            w.hz.push_back(hz_[s].data() + off);
            continue;
        }
        win_revs_[s].resize(static_cast<size_t>(M));
        win_hz_[s].resize(static_cast<size_t>(M));
        const std::vector<double> &t = pulses_[s];
        // pulse0_ keeps pulse numbers absolute, so angles continue from the record's first pulse;
        // finished_ lets the angle extend past the last pulse.
        if (angle_from_pulses(t.data(), static_cast<int64_t>(t.size()), pulse0_[s], finished_, plan_.ppr[s],
                              plan_.sample_rate, win_begin, M, win_revs_[s].data(), win_hz_[s].data()) &&
            warning_ == 0)
            warning_ = NARO_ORDER_W_EXTRAPOLATED;
        w.revs.push_back(win_revs_[s].data());
        w.hz.push_back(win_hz_[s].data());
    }
    const int64_t n_out = seg_end - next_out_;
    // env is complex, so it takes two doubles per sample, channel and order.
    const size_t per = static_cast<size_t>(n_out) * static_cast<size_t>(C_) * static_cast<size_t>(K_);
    out_env_.resize(2 * per);
    out_wave_.resize(per);
    const SolveResult r = solve_window(plan_, w, ws_, out_env_.data(), out_wave_.data());
    if (r.code) return r.code;
    // Only the first warning is kept.
    if (warning_ == 0) warning_ = precision_check(r.r2_max, plan_.p, plan_.joint && K_ > 1);
    out_first_ = next_out_;
    out_count_ = n_out;
    next_out_ = seg_end;
    // The next segment's window reaches G samples back, so those samples stay.
    drop_before(std::max<int64_t>(0, next_out_ - G_));
    return 0;
}

void Stream::drop_before(int64_t first) {
    const int64_t n = first - base_;
    if (n <= 0) return;
    for (auto &v : x_) v.erase(v.begin(), v.begin() + std::min<int64_t>(n, static_cast<int64_t>(v.size())));
    for (int s = 0; s < plan_.num_shafts; ++s) {
        if (plan_.ppr[s] == 0) {
            revs_[s].erase(revs_[s].begin(), revs_[s].begin() + n);
            hz_[s].erase(hz_[s].begin(), hz_[s].begin() + n);
            continue;
        }
        // Keep two pulses before the first sample still needed: the slope at
        // a pulse reads its neighbours.
        std::vector<double> &t = pulses_[s];
        // after counts pulses at or before time, and the last three of them stay. For example,
        // pulses 0.1 to 0.5 s in steps of 0.1 and time 0.45 give after=4 and drop=1, keeping 0.2,
        // 0.3 and 0.4.
        const double time = static_cast<double>(first) / plan_.sample_rate;
        const int64_t after = std::upper_bound(t.begin(), t.end(), time) - t.begin();
        const int64_t drop = std::max<int64_t>(0, after - 3);
        if (drop > 0) {
            t.erase(t.begin(), t.begin() + drop);
            // This keeps t[i] as absolute pulse number pulse0_ + i.
            pulse0_[s] += drop;
        }
    }
    base_ = first;
}

int32_t Stream::pull(int64_t capacity, int64_t *out_count, int64_t *out_first, double *env, double *wave) {
    // A partial pull leaves the rest, and out_first_ moves forward by n.
    const int64_t n = std::min(capacity, out_count_);
    const size_t per = static_cast<size_t>(C_) * static_cast<size_t>(K_);
    // env takes 2*C*K doubles per sample, and wave takes C*K.
    if (env) std::copy(out_env_.begin(), out_env_.begin() + 2 * per * n, env);
    if (wave) std::copy(out_wave_.begin(), out_wave_.begin() + per * n, wave);
    out_env_.erase(out_env_.begin(), out_env_.begin() + 2 * per * n);
    out_wave_.erase(out_wave_.begin(), out_wave_.begin() + per * n);
    *out_count = n;
    if (out_first) *out_first = out_first_;
    out_first_ += n;
    out_count_ -= n;
    // The next segment may have been waiting for the room.
    if (out_count_ > 0 || failed_) return 0;
    return solve_ready();
}

}  // namespace naroorder
