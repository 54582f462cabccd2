// Arming: the wf_arm handler fixes the arm point (a time and a speed) from
// which the trigger logic searches, at once, on the steps of an RPM ladder, or
// on equal time steps.
#include <algorithm>
#include <cmath>

#include "acquisition/acquisition.h"
#include "session/session.h"
#include "tach/tach.h"

namespace naro {

namespace {

constexpr std::int64_t kMaxCatchUpSteps = 1000000;

// Moves the step value up the ladder while both speeds lie more than one step
// above it. Ladders with absurdly many steps to skip finish in closed form.
double rising_catch_up(double g, double s1, double s2, double d) noexcept {
    for (std::int64_t steps = 0; g < s1 - d && g < s2 - d; ++steps) {
        if (steps == kMaxCatchUpSteps) {
            const double k = std::ceil((std::min(s1, s2) - d - g) / d);
            if (std::isfinite(k) && k > 0.0) g += k * d;
            break;
        }
        g += d;
    }
    return g;
}

double falling_catch_up(double g, double s1, double s2, double d) noexcept {
    for (std::int64_t steps = 0; g > s1 + d && g > s2 + d; ++steps) {
        if (steps == kMaxCatchUpSteps) {
            const double k = std::ceil((g - std::max(s1, s2) - d) / d);
            if (std::isfinite(k) && k > 0.0) g -= k * d;
            break;
        }
        g -= d;
    }
    return g;
}

}  // namespace

namespace {

// The speeds at edges i - 2 and i - 1 from the triple ending at edge i, when
// no edge of that triple is odd (a missing or an extra pulse): 1; 0 when it
// may not be used; -1 when that cannot be told until more edges arrive.
std::int32_t consistent_speeds(const tach_fifo_channel *r, std::uint64_t i, double *s1, double *s2) noexcept {
    if (i + 1 >= r->edge_count) return -1;
    const std::int32_t state = span_state(r, i >= 2 ? i - 2 : 0, i);
    if (state < 0) return -1;
    if (rpm_at_segment_edges(r, i, s1, s2) != 0) return 0;
    return state;
}

}  // namespace

std::int32_t find_rpm_arm_point(session_info *s, double *arm_time, double *arm_rpm) noexcept {
    const tach_fifo_channel *r = &s->tach_fifo[freq_tach_index(s)];
    const std::uint64_t n = r->edge_count;
    if (n < 3) {
        post_error_quiet(s, NARO_E_NO_TACH_DATA);
        return 0;
    }
    double bound = s->acq.last_trigger_time >= 0.0 ? s->acq.last_trigger_time : 0.0;
    if (s->acq.arm_time > bound) bound = s->acq.arm_time;
    const bool has_previous = s->acq.last_trigger_time >= 0.0 || s->acq.arm_rpm != 0.0 || s->acq.arm_time > 0.0;
    const double R = s->acq.arm_rpm, D = s->settings.arm_delta, S = s->settings.arm_start, E = s->settings.arm_stop;
    for (std::uint64_t i = first_edge_after(r, bound); i < n; ++i) {
        if (!(edge_time(r, i) > bound)) continue;
        double s1 = 0.0, s2 = 0.0;
        // Edges without a usable triple (too few edges, two equal times, or
        // intervals that betray a missing or an extra pulse) are passed over;
        // the newest edge waits for the next one.
        const std::int32_t usable = consistent_speeds(r, i, &s1, &s2);
        if (usable < 0) break;
        if (usable == 0) continue;
        double g = 0.0;
        std::int32_t direction = 0;
        bool wait = false;
        switch (s->settings.arm_mode) {
            case arm_mode::rising:
                if (R > 0.0 && R + D > E) continue;
                g = (R == 0.0 || S > R + D) ? S : R + D;
                if (!(s1 >= g || s2 >= g)) continue;
                g = rising_catch_up(g, s1, s2, D);
                // A shaft beyond the sweep gives no arm point.
                if (g > E) continue;
                break;
            case arm_mode::falling:
                if (R > 0.0 && S > R - D) continue;
                g = (R == 0.0 || R - D > E) ? E : R - D;
                if (!(s1 <= g || s2 <= g)) continue;
                g = falling_catch_up(g, s1, s2, D);
                if (g < S) continue;
                break;
            case arm_mode::both:
                if (R == 0.0) {
                    g = s1 <= S ? S : (s1 >= E ? E : s1);
                    if (!((s1 >= S || s2 >= S) && (s1 <= E || s2 <= E))) continue;
                } else {
                    const double up = R + D > E ? 0.0 : R + D;
                    const double down = S > R - D ? 0.0 : R - D;
                    const double up_g = up > 0.0 ? rising_catch_up(up, s1, s2, D) : 0.0;
                    const double down_g = down > 0.0 ? falling_catch_up(down, s1, s2, D) : 0.0;
                    if (up > 0.0 && (s1 >= up || s2 >= up) && up_g <= E) {
                        g = up_g;
                        direction = 1;
                    } else if (down > 0.0 && (s1 <= down || s2 <= down) && down_g >= S) {
                        g = down_g;
                        direction = -1;
                    } else {
                        continue;
                    }
                    // The ladder turns back only once the speed has truly
                    // turned: the next triple must reach the step as well.
                    if (s->acq.arm_direction != 0 && direction != s->acq.arm_direction) {
                        if (i + 2 >= n) {
                            wait = true;  // the next triple has not arrived yet
                            break;
                        }
                        double n1 = 0.0, n2 = 0.0;
                        if (consistent_speeds(r, i + 1, &n1, &n2) != 1) continue;
                        const bool again = direction > 0 ? (n1 >= up || n2 >= up) : (n1 <= down || n2 <= down);
                        if (!again) continue;
                    }
                }
                break;
        }
        if (wait) break;
        double t = 0.0;
        time_at_rpm(r, i, g, &t);
        // The speeds that armed were measured before edge i, so the step was
        // reached by then; a triple whose fitted acceleration is off (jittery
        // edges) must not put the arm point into the future, where no record
        // could ever be completed.
        if (t > edge_time(r, i)) t = edge_time(r, i);
        // Nor before the previous arm point or the last trigger: arm points
        // move forward. One that would fall within a sample of them (steps
        // finer than the edges can tell apart) would only repeat that record:
        // the step is passed over, and the ladder catches up at a later edge.
        if (has_previous && t < bound + s->settings.trigger_spacing) continue;
        if (t < bound) t = bound;
        *arm_rpm = g;
        *arm_time = t;
        s->acq.arm_direction = direction;
        return 1;
    }
    return 0;
}

std::int32_t first_edge_after_last_trigger(session_info *s, double *time, double *rpm) noexcept {
    *time = 0.0;
    const tach_fifo_channel *r = &s->tach_fifo[freq_tach_index(s)];
    if (r->edge_count == 0) return 1;
    const std::uint64_t first = oldest_edge(r);
    std::uint64_t k = first;
    if (s->acq.last_trigger_time >= 0.0) {
        k = first_edge_after(r, s->acq.last_trigger_time);
        if (k >= r->edge_count) k = r->edge_count - 1;
    }
    *time = edge_time(r, k);
    if (rpm) {
        // The triple around the edge, or the nearest one held when that is
        // not (the oldest edge held, or the newest edge).
        const std::uint64_t n = std::min(std::max(k + 1, first + 2), r->edge_count - 1);
        // A triple that holds an odd edge gives no speed: then the nearest
        // one that does not (none: the speed stays 0.0). Whether it holds
        // one is known once the edges after it have arrived.
        const std::int32_t state = span_state(r, n >= 2 ? n - 2 : 0, n);
        if (state < 0 && n + 1 < r->edge_count) return 0;
        if (state != 0) {
            rpm_at_time(r, n, *time, rpm);
        } else if (rpm_around_time(r, *time, rpm) == 0) {
            return 0;
        }
    }
    return 1;
}

void latest_edge_time(session_info *s, double *time) noexcept {
    const tach_fifo_channel *r = &s->tach_fifo[freq_tach_index(s)];
    if (r->edge_count > 0) *time = edge_time(r, r->edge_count - 1);
}

std::int32_t rpm_at_latest_edge(session_info *s, double *rpm) noexcept {
    const tach_fifo_channel *r = &s->tach_fifo[freq_tach_index(s)];
    if (r->edge_count == 0) return NARO_E_NO_TACH_DATA;
    const std::uint64_t n = r->edge_count - 1;
    return rpm_at_time(r, n, edge_time(r, n), rpm);
}

step_result resample_state_wf_arm(session_info *s) noexcept {
    trace_internal(s, "resample_state_wf_arm");
    double time = 0.0, rpm = 0.0;
    switch (s->cfg.arm_source) {
        case arm_source::immediate:
            if (!first_edge_after_last_trigger(s, &time, &rpm)) return rest_in(machine_state::wf_arm, step_stop::wait_edges);
            s->acq.arm_time = time;
            s->acq.arm_rpm = rpm;
            break;
        case arm_source::rpm_steps:
            if (find_rpm_arm_point(s, &time, &rpm)) {
                s->acq.arm_time = time;
                s->acq.arm_rpm = rpm;
                break;
            }
            if (s->settings.arm_mode == arm_mode::rising && s->acq.arm_rpm > 0.0 &&
                s->acq.arm_rpm + s->settings.arm_delta > s->settings.arm_stop)
                return rest_in(machine_state::idle, step_stop::finished);
            if (s->settings.arm_mode == arm_mode::falling && s->acq.arm_rpm > 0.0 &&
                s->settings.arm_start > s->acq.arm_rpm - s->settings.arm_delta)
                return rest_in(machine_state::idle, step_stop::finished);
            return rest_in(machine_state::wf_arm, step_stop::wait_edges);
        case arm_source::time_steps: {
            latest_edge_time(s, &time);
            double next = s->acq.arm_time + s->settings.arm_delta;
            // Triggered at the arm point, the steps before the first sample
            // all trigger at that sample: once one has, the ladder goes on
            // with the first step after that trigger, and no record is made
            // twice. (In a run of samples the next step always lies at least
            // a sample after the last trigger, so nothing changes there.)
            const double after = s->acq.last_trigger_time + s->settings.trigger_spacing;
            if (s->cfg.trigger_source == trigger_source::at_arm && s->acq.last_trigger_time >= 0.0 && next < after) {
                const double k = std::ceil((after - s->acq.arm_time) / s->settings.arm_delta);
                if (std::isfinite(k) && k > 1.0) next = s->acq.arm_time + k * s->settings.arm_delta;
            }
            if (!(time >= next)) return rest_in(machine_state::wf_arm, step_stop::wait_edges);
            // The speed at the arm point's own time, from the edges around
            // it, so that it does not depend on how the stream is cut.
            const std::int32_t found = rpm_around_time(&s->tach_fifo[freq_tach_index(s)], next, &rpm);
            if (found == 0) return rest_in(machine_state::wf_arm, step_stop::wait_edges);
            if (found == -1) rpm_at_latest_edge(s, &rpm);
            s->acq.arm_time = next;
            s->acq.arm_rpm = rpm;
            break;
        }
    }
    if (s->cfg.arm_count != 0) s->acq.arm_counter += 1;
    return step_to(machine_state::wf_trigger);
}

}  // namespace naro
