// Speed model: between edges the shaft angle follows the quadratic through
// three consecutive edges (taken as 0, 1 and 2 pulses). Order mode keeps the
// coefficients of every edge's triple up to date as edges arrive; the look-ups
// give the angle past an edge, the RPM at a time or at edges, and the time of
// a given RPM. Every expression is evaluated in the order written, so results
// are reproducible bit for bit.
#include "naro_resample.h"
#include "tach/tach.h"

namespace naro {

void update_speed_coefs(tach_fifo_channel *r, std::int32_t count, std::uint64_t start) noexcept {
    const std::uint64_t mask = static_cast<std::uint64_t>(r->capacity) - 1;
    double *ca = r->coef_a.get();
    double *cb = r->coef_b.get();
    const std::uint64_t last = start + static_cast<std::uint64_t>(count) - 1;
    for (std::uint64_t i = start; i <= last && count > 0; ++i) {
        if (i == 0) {
            ca[0] = 0.0;
            cb[0] = 0.0;
        } else if (i == 1) {
            ca[1] = 0.0;
            const double t0 = r->edges[0], t1 = r->edges[1];
            if (t1 != t0) {
                cb[1] = 1.0 / (t1 - t0);
                cb[0] = cb[1];
            } else {
                cb[1] = 0.0;
                cb[0] = 0.0;
            }
        } else {
            const std::uint64_t k = (i - 2) & mask, m = (i - 1) & mask, n = i & mask;
            const double t0 = r->edges[k], t1 = r->edges[m], t2 = r->edges[n];
            if (t1 == t0 || t2 == t1 || t2 == t0) {
                ca[n] = 0.0;
                cb[n] = 0.0;
                continue;
            }
            const double d = t1 - t0, e = t2 - t1, s = t2 - t0;
            const double f = e * d * s;
            double a = 0.0, b = 0.0;
            if (f != 0.0) {
                a = ((e - d) * (-2.0)) / f;
                b = ((0.0 - 2.0 * d * d) + s * s) / f;
            }
            ca[k] = a;
            cb[k] = b;
            if (i == last) {
                ca[m] = ca[n] = a;
                cb[m] = cb[n] = b;
            }
        }
    }
}

namespace {

// The located edge and the pulses past it, given the first held edge i later
// than x and prev, the edge before it (0 s when i is the oldest held edge).
void located_at(const tach_fifo_channel *r, std::uint64_t i, double ti, double prev, double x,
                std::uint64_t *located_edge, double *pulses_past_edge) noexcept {
    if (r->coef_a && r->coef_b && i > 0) {
        const std::uint64_t j = edge_slot(r, i - 1);
        *located_edge = i - 1;
        *pulses_past_edge = (r->coef_a[j] * 0.5 * (x - prev) + r->coef_b[j]) * (x - prev);
    } else {
        // Nearest edge; a tie goes to the later one.
        *located_edge = (i > 0 && (ti - x) > (x - prev)) ? i - 1 : i;
        *pulses_past_edge = 0.0;
    }
}

}  // namespace

std::int32_t locate_angle_scan(const tach_fifo_channel *r, double x, std::uint64_t *located_edge,
                               double *pulses_past_edge) noexcept {
    double prev = 0.0;
    for (std::uint64_t i = oldest_edge(r); i < r->edge_count && x >= prev; ++i) {
        const double ti = edge_time(r, i);
        if (ti > x) {
            located_at(r, i, ti, prev, x, located_edge, pulses_past_edge);
            return 1;
        }
        prev = ti;
    }
    return 0;
}

std::int32_t locate_angle_on(const tach_fifo_channel *r, double x, std::uint64_t *located_edge,
                             double *pulses_past_edge) noexcept {
    if (!held_edges_in_order(r)) return locate_angle_scan(r, x, located_edge, pulses_past_edge);
    // The walk only passes edges at or before x, so it goes on while x is not
    // before the previous edge once it has started (x not before 0 s); in time
    // order it then reaches the first edge later than x.
    if (!(x >= 0.0)) return 0;
    const std::uint64_t first = oldest_edge(r);
    const std::uint64_t i = first_edge_after(r, x);
    if (i >= r->edge_count) return 0;
    const double prev = i > first ? edge_time(r, i - 1) : 0.0;
    located_at(r, i, edge_time(r, i), prev, x, located_edge, pulses_past_edge);
    return 1;
}

namespace {

struct triple_model {
    double t0, t1, t2;
    double slope, b, d;
    double k;  // pulses per second to RPM
};

// The quadratic through edges n-2, n-1, n as speed = slope * (x - t0) + b,
// b the speed at t0. This is slope * x + intercept with intercept = b - slope *
// t0, but formed from differences of the edge times only: the intercept's
// squares of absolute times, ((t0 t0 - 2 t1 t1) + t2 t2) / d, lose every
// digit once a run has gone on for hours (at 18 hours and 800 rev/s the RPM
// came out 388 % off). With t0 = 0 both forms give the same bits.
std::int32_t triple_speed(const tach_fifo_channel *r, std::uint64_t n, triple_model *m) noexcept {
    if (n < 2 || n >= r->edge_count) return NARO_E_NO_TACH_DATA;
    // The oldest edge of the triple must still be held.
    if (n - 2 < oldest_edge(r)) return NARO_E_NO_TACH_DATA;
    m->t0 = edge_time(r, n - 2);
    m->t1 = edge_time(r, n - 1);
    m->t2 = edge_time(r, n);
    const double t0 = m->t0, t1 = m->t1, t2 = m->t2;
    if (t1 == t0 || t2 == t1 || t2 == t0) return NARO_E_RPM_TOO_HIGH;
    m->d = (t2 - t0) * ((t2 - t1) * (t1 - t0));
    if (m->d == 0.0) {
        m->slope = 0.0;
        m->b = 0.0;
    } else {
        const double d1 = t1 - t0, s2 = t2 - t0;
        m->slope = (((t2 - t1) - (t1 - t0)) * (-2.0)) / m->d;
        m->b = ((0.0 - (d1 * 2.0) * d1) + s2 * s2) / m->d;
    }
    m->k = (r->angle_per_pulse / kTwoPi) * 60.0;
    return 0;
}

}  // namespace

std::int32_t rpm_at_time(const tach_fifo_channel *r, std::uint64_t n, double x, double *rpm) noexcept {
    if (!r) return NARO_E_INTERNAL;
    triple_model m;
    const std::int32_t rc = triple_speed(r, n, &m);
    if (rc != 0) return rc;
    *rpm = (m.slope * (x - m.t0) + m.b) * m.k;
    return 0;
}

std::int32_t rpm_at_segment_edges(const tach_fifo_channel *r, std::uint64_t n, double *rpm_first,
                                  double *rpm_middle) noexcept {
    triple_model m;
    const std::int32_t rc = triple_speed(r, n, &m);
    if (rc != 0) return rc;
    *rpm_first = (m.slope * (m.t0 - m.t0) + m.b) * m.k;
    *rpm_middle = (m.slope * (m.t1 - m.t0) + m.b) * m.k;
    return 0;
}

std::int32_t time_at_rpm(const tach_fifo_channel *r, std::uint64_t n, double rpm, double *time) noexcept {
    triple_model m;
    const std::int32_t rc = triple_speed(r, n, &m);
    if (rc != 0) return rc;
    if (m.d == 0.0 || m.slope == 0.0) {
        *time = m.t2;
    } else {
        double t = (rpm / m.k - m.b) / m.slope + m.t0;
        if (t < 0.0) t = 0.0;
        *time = t;
    }
    return 0;
}

}  // namespace naro
