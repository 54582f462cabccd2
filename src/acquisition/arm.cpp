// Arming: the wf_arm handler fixes the arm point (a time and a speed) from
// which the trigger logic searches, at once, on the steps of an RPM ladder, or
// on equal time steps.
#include <algorithm>
#include <cmath>

#include "acquisition/acquisition.h"
#include "common/trace.h"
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

namespace {

// The RPM ladder as it stands: the last step taken (0: none yet), the sweep,
// its mode, and which way the last step of a two-way ladder went.
struct ladder {
    double last_rpm, delta, start, stop;
    arm_mode mode;
    std::int32_t last_direction;
};

// What the speeds s1 and s2 of the triple ending at edge i say about the
// ladder's next step.
enum class step_verdict { reached, passed_over, wait };

step_verdict two_way_step(const ladder &l, const tach_fifo_channel *r, std::uint64_t i, double s1, double s2,
                          double *step, std::int32_t *direction) noexcept {
    const double R = l.last_rpm, D = l.delta, S = l.start, E = l.stop;
    if (R == 0.0) {
        *step = s1 <= S ? S : (s1 >= E ? E : s1);
        if (!((s1 >= S || s2 >= S) && (s1 <= E || s2 <= E))) return step_verdict::passed_over;
        return step_verdict::reached;
    }
    const double up = R + D > E ? 0.0 : R + D;
    const double down = S > R - D ? 0.0 : R - D;
    const double up_g = up > 0.0 ? rising_catch_up(up, s1, s2, D) : 0.0;
    const double down_g = down > 0.0 ? falling_catch_up(down, s1, s2, D) : 0.0;
    if (up > 0.0 && (s1 >= up || s2 >= up) && up_g <= E) {
        *step = up_g;
        *direction = 1;
    } else if (down > 0.0 && (s1 <= down || s2 <= down) && down_g >= S) {
        *step = down_g;
        *direction = -1;
    } else {
        return step_verdict::passed_over;
    }
    // The ladder turns back only once the speed has truly turned: the next
    // triple must reach the step as well.
    if (l.last_direction != 0 && *direction != l.last_direction) {
        if (i + 2 >= r->edge_count) return step_verdict::wait;  // the next triple has not arrived yet
        double n1 = 0.0, n2 = 0.0;
        if (consistent_speeds(r, i + 1, &n1, &n2) != 1) return step_verdict::passed_over;
        const bool again = *direction > 0 ? (n1 >= up || n2 >= up) : (n1 <= down || n2 <= down);
        if (!again) return step_verdict::passed_over;
    }
    return step_verdict::reached;
}

step_verdict ladder_step(const ladder &l, const tach_fifo_channel *r, std::uint64_t i, double s1, double s2,
                         double *step, std::int32_t *direction) noexcept {
    const double R = l.last_rpm, D = l.delta, S = l.start, E = l.stop;
    *direction = 0;
    double g;
    switch (l.mode) {
        case arm_mode::rising:
            if (R > 0.0 && R + D > E) return step_verdict::passed_over;
            g = (R == 0.0 || S > R + D) ? S : R + D;
            if (!(s1 >= g || s2 >= g)) return step_verdict::passed_over;
            g = rising_catch_up(g, s1, s2, D);
            // A shaft beyond the sweep gives no arm point.
            if (g > E) return step_verdict::passed_over;
            *step = g;
            return step_verdict::reached;
        case arm_mode::falling:
            if (R > 0.0 && S > R - D) return step_verdict::passed_over;
            g = (R == 0.0 || R - D > E) ? E : R - D;
            if (!(s1 <= g || s2 <= g)) return step_verdict::passed_over;
            g = falling_catch_up(g, s1, s2, D);
            if (g < S) return step_verdict::passed_over;
            *step = g;
            return step_verdict::reached;
        case arm_mode::both:
            break;
    }
    return two_way_step(l, r, i, s1, s2, step, direction);
}

}  // namespace

std::int32_t find_rpm_arm_point(const machine &m, double *arm_time, double *arm_rpm) noexcept {
    const tach_fifo_channel *r = &m.tach.speed();
    const std::uint64_t n = r->edge_count;
    if (n < 3) {
        m.post_quiet(NARO_E_NO_TACH_DATA);
        return 0;
    }
    double bound = m.acq.last_trigger_time >= 0.0 ? m.acq.last_trigger_time : 0.0;
    if (m.acq.arm_time > bound) bound = m.acq.arm_time;
    const bool has_previous = m.acq.last_trigger_time >= 0.0 || m.acq.arm_rpm != 0.0 || m.acq.arm_time > 0.0;
    const ladder l{m.acq.arm_rpm, m.cfg.arm_delta, m.cfg.arm_start, m.cfg.arm_stop, m.cfg.arm_mode,
                   m.acq.arm_direction};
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
        const step_verdict verdict = ladder_step(l, r, i, s1, s2, &g, &direction);
        if (verdict == step_verdict::wait) break;
        if (verdict == step_verdict::passed_over) continue;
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
        if (has_previous && t < bound + m.cfg.trigger_spacing) continue;
        if (t < bound) t = bound;
        *arm_rpm = g;
        *arm_time = t;
        m.acq.arm_direction = direction;
        return 1;
    }
    return 0;
}

std::int32_t first_edge_after_last_trigger(const machine &m, double *time, double *rpm) noexcept {
    *time = 0.0;
    const tach_fifo_channel *r = &m.tach.speed();
    if (r->edge_count == 0) return 1;
    const std::uint64_t first = oldest_edge(r);
    std::uint64_t k = first;
    if (m.acq.last_trigger_time >= 0.0) {
        k = first_edge_after(r, m.acq.last_trigger_time);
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

void latest_edge_time(const machine &m, double *time) noexcept {
    const tach_fifo_channel *r = &m.tach.speed();
    if (r->edge_count > 0) *time = edge_time(r, r->edge_count - 1);
}

std::int32_t rpm_at_latest_edge(const machine &m, double *rpm) noexcept {
    const tach_fifo_channel *r = &m.tach.speed();
    if (r->edge_count == 0) return NARO_E_NO_TACH_DATA;
    const std::uint64_t n = r->edge_count - 1;
    return rpm_at_time(r, n, edge_time(r, n), rpm);
}

step_result resample_state_wf_arm(const machine &m) noexcept {
    trace_internal(m.cfg.debug_flags, trace_event::resample_state_wf_arm);
    double time = 0.0, rpm = 0.0;
    switch (m.cfg.arm_source) {
        case arm_source::immediate:
            if (!first_edge_after_last_trigger(m, &time, &rpm)) return rest_in(machine_state::wf_arm, step_stop::wait_edges);
            m.acq.arm_time = time;
            m.acq.arm_rpm = rpm;
            break;
        case arm_source::rpm_steps:
            if (find_rpm_arm_point(m, &time, &rpm)) {
                m.acq.arm_time = time;
                m.acq.arm_rpm = rpm;
                break;
            }
            if (m.cfg.arm_mode == arm_mode::rising && m.acq.arm_rpm > 0.0 &&
                m.acq.arm_rpm + m.cfg.arm_delta > m.cfg.arm_stop)
                return rest_in(machine_state::idle, step_stop::finished);
            if (m.cfg.arm_mode == arm_mode::falling && m.acq.arm_rpm > 0.0 &&
                m.cfg.arm_start > m.acq.arm_rpm - m.cfg.arm_delta)
                return rest_in(machine_state::idle, step_stop::finished);
            return rest_in(machine_state::wf_arm, step_stop::wait_edges);
        case arm_source::time_steps: {
            latest_edge_time(m, &time);
            double next = m.acq.arm_time + m.cfg.arm_delta;
            // Triggered at the arm point, the steps before the first sample
            // all trigger at that sample: once one has, the ladder goes on
            // with the first step after that trigger, and no record is made
            // twice. (In a run of samples the next step always lies at least
            // a sample after the last trigger, so nothing changes there.)
            const double after = m.acq.last_trigger_time + m.cfg.trigger_spacing;
            if (m.cfg.trigger_source == trigger_source::at_arm && m.acq.last_trigger_time >= 0.0 && next < after) {
                const double k = std::ceil((after - m.acq.arm_time) / m.cfg.arm_delta);
                if (std::isfinite(k) && k > 1.0) next = m.acq.arm_time + k * m.cfg.arm_delta;
            }
            // A step too short to change a time this large (arm_delta 1 s at
            // 1e17 s, say) would arm at the same point for ever: the setting
            // cannot move the run on, which ends with -1016.
            if (!(next > m.acq.arm_time) || !std::isfinite(next)) {
                m.post(NARO_E_INVALID_PARAMETER);
                return rest_in(machine_state::idle, step_stop::failed);
            }
            if (!(time >= next)) return rest_in(machine_state::wf_arm, step_stop::wait_edges);
            // The speed at the arm point's own time, from the edges around
            // it, so that it does not depend on how the stream is cut.
            const std::int32_t found = rpm_around_time(&m.tach.speed(), next, &rpm);
            if (found == 0) return rest_in(machine_state::wf_arm, step_stop::wait_edges);
            if (found == -1) rpm_at_latest_edge(m, &rpm);
            m.acq.arm_time = next;
            m.acq.arm_rpm = rpm;
            break;
        }
    }
    if (m.cfg.arm_count != 0) m.acq.arm_counter += 1;
    return step_to(machine_state::wf_trigger);
}

}  // namespace naro
