// The fixed ring behind the error log and the trigger queue: refusal when
// full, order across the wrap of its slots, empty pop, clear, capacity 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>

#include "common/fixed_ring.h"

namespace {

template <class Ring> void expect_matches(const Ring &q, const std::deque<std::uint64_t> &model) {
    ASSERT_EQ(q.count(), static_cast<std::int32_t>(model.size()));
    EXPECT_EQ(q.empty(), model.empty());
    EXPECT_EQ(q.full(), static_cast<std::int32_t>(model.size()) == q.capacity());
    if (!model.empty()) {
        EXPECT_EQ(q.front(), model.front());
    }
    for (std::int32_t k = 0; k < q.count(); ++k) EXPECT_EQ(q.at(k), model[k]) << "item " << k;
}

TEST(FixedRing, FullRingRefusesAndKeepsItsItems) {
    naro::fixed_ring<std::uint64_t, 20> q;
    for (std::uint64_t k = 0; k < 20; ++k) ASSERT_TRUE(q.push(100 + k)) << k;
    EXPECT_FALSE(q.push(999));
    EXPECT_EQ(q.count(), 20);
    for (std::int32_t k = 0; k < 20; ++k) EXPECT_EQ(q.at(k), 100u + k);
}

TEST(FixedRing, EmptyPopAndClear) {
    naro::fixed_ring<std::uint64_t, 5> q;
    EXPECT_FALSE(q.pop());
    for (std::uint64_t v = 1; v <= 4; ++v) ASSERT_TRUE(q.push(v));
    ASSERT_TRUE(q.pop());
    ASSERT_TRUE(q.pop());
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.pop());
    // After a clear the ring takes capacity items again, not fewer.
    for (std::uint64_t v = 0; v < 5; ++v) EXPECT_TRUE(q.push(v)) << v;
    EXPECT_FALSE(q.push(9));
    EXPECT_EQ(q.front(), 0u);
}

// Random pushes and pops against a model, for several capacities: items come
// out in push order however often the ring wraps, and both ends refuse.
template <std::int32_t N> void wrap_around_keeps_order() {
    SCOPED_TRACE(testing::Message() << "capacity " << N);
    naro::fixed_ring<std::uint64_t, N> q;
    std::deque<std::uint64_t> model;
    std::mt19937_64 rng(static_cast<std::uint64_t>(N) * 7919u);
    int pops = 0;
    for (int step = 0; step < 20 * N + 200; ++step) {
        const bool fill_phase = (step / (2 * N + 3)) % 2 == 0;
        const bool push = (rng() % 4) < (fill_phase ? 3u : 1u);
        if (push) {
            const std::uint64_t item = rng() | (std::uint64_t{1} << 63);
            const bool ok = q.push(item);
            EXPECT_EQ(ok, static_cast<std::int32_t>(model.size()) < N);
            if (ok) model.push_back(item);
        } else {
            const bool ok = q.pop();
            EXPECT_EQ(ok, !model.empty());
            if (ok) {
                model.pop_front();
                ++pops;
            }
        }
        expect_matches(q, model);
        if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(pops, 2 * N);  // the head went round the ring at least twice
}

TEST(FixedRing, WrapAroundKeepsOrder) {
    wrap_around_keeps_order<1>();
    wrap_around_keeps_order<2>();
    wrap_around_keeps_order<3>();
    wrap_around_keeps_order<7>();
    wrap_around_keeps_order<20>();
    wrap_around_keeps_order<100>();
}

}  // namespace
