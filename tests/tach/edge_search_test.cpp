// Searches over the held edges: on every ring, whatever order its edges came
// in, the bisecting look-ups give exactly what the walk from the oldest held
// edge gives, and the ring only claims time order when its held edges have it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tach/tach.h"

namespace {

using naro::tach_fifo_channel;

// A channel of its own with capacity slots; edges go in through store_edge,
// as the tachometer path stores them. With a model every slot gets its own
// coefficient pair, so a look-up that read the wrong slot shows.
struct Ring {
    tach_fifo_channel r{};
    Ring(std::uint32_t capacity, bool with_model) {
        r.capacity = capacity;
        r.edges = naro::make_owned_array<double>(capacity);
        for (std::uint32_t k = 0; k < capacity; ++k) r.edges[k] = -1.0;
        r.angle_per_pulse = naro::kTwoPi;
        if (with_model) {
            r.coef_a = naro::make_owned_array<double>(capacity);
            r.coef_b = naro::make_owned_array<double>(capacity);
            for (std::uint32_t k = 0; k < capacity; ++k) {
                r.coef_a[k] = 0.125 + 0.03125 * k;
                r.coef_b[k] = 3.0 - 0.0625 * k;
            }
        }
    }
    void store(const std::vector<double> &times) {
        for (double t : times) ASSERT_TRUE(naro::store_edge(&r, t)) << t;
    }
    // Whether the held edges really are in time order.
    bool really_in_order() const {
        for (std::uint64_t k = naro::oldest_edge(&r) + 1; k < r.edge_count; ++k)
            if (naro::edge_time(&r, k) < naro::edge_time(&r, k - 1)) return false;
        return true;
    }
};

std::vector<double> steps(double start, double step, int count) {
    std::vector<double> t;
    for (int k = 0; k < count; ++k) t.push_back(start + step * k);
    return t;
}

std::vector<double> join(std::vector<double> a, const std::vector<double> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every held edge, its neighbouring doubles, the midpoints, and times before
// the first and after the last edge.
std::vector<double> queries(const tach_fifo_channel &r, std::uint64_t stride) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> q = {-inf, -1.0, -0.0, 0.0, 1e-300, 0.5, 1e9, inf};
    const std::uint64_t first = naro::oldest_edge(&r);
    for (std::uint64_t k = first; k < r.edge_count; k += stride) {
        const double t = naro::edge_time(&r, k);
        q.push_back(t);
        q.push_back(std::nextafter(t, -inf));
        q.push_back(std::nextafter(t, inf));
        if (k + 1 < r.edge_count) q.push_back(0.5 * (t + naro::edge_time(&r, k + 1)));
    }
    if (r.edge_count > 0) {
        const double last = naro::edge_time(&r, r.edge_count - 1);
        q.push_back(last);
        q.push_back(std::nextafter(last, inf));
        q.push_back(last + 1.0);
    }
    return q;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(EdgeSearch, BisectionFindsWhatTheScanFinds) {
    // Stored at index 5 an edge earlier than the one before it, then
    // increasing edges: the descent leaves the held window of a 16-slot ring
    // once 22 edges have been stored.
    const std::vector<double> early_descent = join(join(steps(1.0, 0.5, 5), {2.5}), steps(3.0, 0.25, 35));
    struct Case {
        std::string name;
        std::uint32_t capacity;
        std::vector<double> times;
        bool in_order;  // whether the ring may bisect
        std::uint64_t stride;
    };
    const std::vector<Case> table = {
        {"empty", 16, {}, true, 1},
        {"one edge", 16, {2.0}, true, 1},
        {"one edge at zero", 16, {0.0}, true, 1},
        {"increasing", 16, steps(0.5, 0.25, 10), true, 1},
        {"starting at zero", 16, steps(0.0, 0.125, 9), true, 1},
        {"ties", 16, {1.0, 1.0, 1.0, 2.0, 2.0, 3.0, 4.0, 4.0, 4.0, 4.0}, true, 1},
        {"all equal", 16, {5.0, 5.0, 5.0, 5.0, 5.0}, true, 1},
        {"full without wrapping", 16, steps(1.0, 1.0, 16), true, 1},
        {"wrapped", 16, steps(1.0, 0.125, 41), true, 1},
        {"wrapped with ties",
         16,
         {0.0, 0.0, 1.0, 1.0, 1.0, 2.0, 3.0, 3.0, 4.0, 5.0, 5.0, 5.0, 6.0, 7.0, 7.0, 8.0, 9.0, 9.0, 9.0, 10.0, 11.0,
          11.0},
         true,
         1},
        {"descent wrapped out of the ring", 16, early_descent, true, 1},
        {"descent at the oldest held edge", 16,
         std::vector<double>(early_descent.begin(), early_descent.begin() + 21), true, 1},
        {"descent just after the oldest held edge", 16,
         std::vector<double>(early_descent.begin(), early_descent.begin() + 20), false, 1},
        {"descent inside, not wrapped", 16, {1.0, 2.0, 3.0, 2.5, 4.0, 5.0}, false, 1},
        {"descent at the newest edge", 16, {1.0, 2.0, 3.0, 4.0, 3.5}, false, 1},
        {"descent to zero", 16, {1.0, 2.0, 0.0, 3.0}, false, 1},
        {"back and forth with ties", 16, {3.0, 1.0, 1.0, 4.0, 2.0, 2.0, 5.0, 0.5, 6.0, 6.0}, false, 1},
        {"wrapped, descent inside", 16, join(steps(1.0, 0.25, 30), {7.0, 8.0, 7.5, 9.0, 9.0, 10.0}), false, 1},
        {"wrapped, descents inside and out", 16,
         join(join({4.0, 3.0, 2.0}, steps(2.0, 0.5, 20)), {11.0, 13.0, 12.0, 14.0}), false, 1},
        {"full size, wrapped with ties", naro::kTachCapacity,
         join(join({9.0, 1.0}, steps(1.0, 0.001, 20000)),
              join(std::vector<double>(50, 21.0), steps(21.0, 0.001, 20000))),
         true, 97},
        {"full size, wrapped, descent inside", naro::kTachCapacity,
         join(join(steps(1.0, 0.001, 30000), {29.0}), steps(31.0, 0.001, 10000)), false, 97},
    };
    for (bool with_model : {true, false}) {
        for (const Case &c : table) {
            SCOPED_TRACE(c.name + (with_model ? " (model)" : " (no model)"));
            Ring ring(c.capacity, with_model);
            ring.store(c.times);
            const tach_fifo_channel *r = &ring.r;
            ASSERT_EQ(r->edge_count, c.times.size());
            EXPECT_EQ(naro::held_edges_in_order(r), c.in_order);
            // Never a claim of order the held edges do not have.
            if (naro::held_edges_in_order(r)) {
                EXPECT_TRUE(ring.really_in_order());
            }
            for (double x : queries(*r, c.stride)) {
                SCOPED_TRACE(x);
                EXPECT_EQ(naro::first_edge_not_before(r, x), naro::first_edge_not_before_scan(r, x));
                EXPECT_EQ(naro::first_edge_after(r, x), naro::first_edge_after_scan(r, x));
                std::uint64_t edge = 777, scan_edge = 777;
                double pulses = -3.0, scan_pulses = -3.0;
                const std::int32_t found = naro::locate_angle_on(r, x, &edge, &pulses);
                ASSERT_EQ(found, naro::locate_angle_scan(r, x, &scan_edge, &scan_pulses));
                EXPECT_EQ(edge, scan_edge);
                EXPECT_TRUE(same_bits(pulses, scan_pulses)) << pulses << " vs " << scan_pulses;
            }
        }
    }
}

// The scans themselves, on a ring with ties and one that went back: the
// thresholds are strict where they should be.
TEST(EdgeSearch, ScansPickTheEdgeTheLookUpsNeed) {
    Ring ring(16, false);
    ring.store({1.0, 2.0, 2.0, 3.0});
    const tach_fifo_channel *r = &ring.r;
    struct Case {
        double x;
        std::uint64_t not_before, after;
    };
    const Case table[] = {{0.5, 0, 0}, {1.0, 0, 1}, {2.0, 1, 3}, {2.5, 3, 3}, {3.0, 3, 4}, {3.5, 4, 4}};
    for (const Case &c : table) {
        EXPECT_EQ(naro::first_edge_not_before(r, c.x), c.not_before) << c.x;
        EXPECT_EQ(naro::first_edge_not_before_scan(r, c.x), c.not_before) << c.x;
        EXPECT_EQ(naro::first_edge_after(r, c.x), c.after) << c.x;
        EXPECT_EQ(naro::first_edge_after_scan(r, c.x), c.after) << c.x;
    }
    // Gone back: the walk stops at the first edge that passes, even though a
    // later edge is earlier.
    Ring back(16, false);
    back.store({1.0, 3.0, 2.0, 4.0});
    EXPECT_FALSE(naro::held_edges_in_order(&back.r));
    EXPECT_EQ(naro::first_edge_after(&back.r, 1.5), 1u);
    EXPECT_EQ(naro::first_edge_not_before(&back.r, 2.0), 1u);
    // The angle walk takes the first edge later than x, not the nearest in
    // time; before 0 s it does not start.
    std::uint64_t edge = 0;
    double pulses = 0.0;
    EXPECT_EQ(naro::locate_angle_on(&back.r, 2.5, &edge, &pulses), 1);
    EXPECT_EQ(edge, 1u);  // 3.0, nearer than 1.0
    EXPECT_EQ(naro::locate_angle_on(&back.r, 3.5, &edge, &pulses), 1);
    EXPECT_EQ(edge, 3u);  // past 2.0 on to 4.0, nearer than 2.0
    EXPECT_EQ(naro::locate_angle_on(&back.r, -0.5, &edge, &pulses), 0);
}

// Time order returns once the edge that went back has left the ring, and a
// reset forgets it along with the edges.
TEST(EdgeSearch, OrderReturnsWhenTheDescentLeavesAndOnReset) {
    Ring ring(8, false);
    ring.store({1.0, 0.5, 2.0});
    EXPECT_FALSE(naro::held_edges_in_order(&ring.r));
    ring.store(steps(3.0, 1.0, 5));  // 8 edges: edge 1 is still the oldest's successor
    EXPECT_FALSE(naro::held_edges_in_order(&ring.r));
    ring.store({8.0});  // 9 edges: edge 1 is the oldest held, edge 0 is gone
    EXPECT_TRUE(naro::held_edges_in_order(&ring.r));
    ring.store({7.5});
    EXPECT_FALSE(naro::held_edges_in_order(&ring.r));

    Ring again(8, false);
    tach_fifo_channel *r = &again.r;
    again.store({2.0, 1.0, 3.0});
    EXPECT_FALSE(naro::held_edges_in_order(r));
    naro::reset_tach_record(*r);
    again.store({2.0, 3.0});
    EXPECT_TRUE(naro::held_edges_in_order(r));
    EXPECT_EQ(naro::first_edge_after(r, 2.5), 1u);
}

}  // namespace
