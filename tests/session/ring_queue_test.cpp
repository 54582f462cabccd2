// The bounded ring queue: refusal when full, order across the wrap of its slot
// array, empty peek and pop, clear, capacity 1, and full 64-bit items.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>

#include "session/ring_queue.h"

namespace {

using naro::ring_queue;

struct QueueDeleter {
    void operator()(ring_queue *q) const { naro::queue_destroy(q); }
};
using QueuePtr = std::unique_ptr<ring_queue, QueueDeleter>;

QueuePtr make_queue(int32_t capacity) {
    QueuePtr q(naro::queue_create(capacity));
    EXPECT_NE(q, nullptr);
    return q;
}

// The fields agree with a model of the items, oldest first.
void expect_matches(const ring_queue *q, const std::deque<uint64_t> &model) {
    ASSERT_EQ(q->count, static_cast<int32_t>(model.size()));
    ASSERT_GE(q->head, 0);
    ASSERT_LT(q->head, q->capacity);
    if (!model.empty()) {
        EXPECT_EQ((q->head + q->count - 1) % q->capacity, q->tail);
        EXPECT_EQ(naro::queue_peek(q), model.front());
    } else {
        EXPECT_EQ(naro::queue_peek(q), 0u);
    }
    for (int32_t k = 0; k < q->count; ++k) EXPECT_EQ(naro::queue_at(q, k), model[k]) << "item " << k;
}

TEST(RingQueue, CreatedEmpty) {
    auto q = make_queue(20);
    EXPECT_EQ(q->capacity, 20);
    EXPECT_EQ(q->count, 0);
    EXPECT_EQ(q->head, 0);
    EXPECT_EQ(q->tail, -1);
    EXPECT_NE(q->items, nullptr);
}

TEST(RingQueue, FullQueueRefusesPush) {
    auto q = make_queue(20);
    for (uint64_t k = 0; k < 20; ++k) ASSERT_EQ(naro::queue_push(q.get(), 100 + k), 0) << k;
    const ring_queue before = *q;
    EXPECT_EQ(naro::queue_push(q.get(), 999), -1);
    EXPECT_EQ(q->count, before.count);
    EXPECT_EQ(q->head, before.head);
    EXPECT_EQ(q->tail, before.tail);
    EXPECT_EQ(naro::queue_peek(q.get()), 100u);
    for (uint64_t k = 0; k < 20; ++k) EXPECT_EQ(naro::queue_at(q.get(), static_cast<int32_t>(k)), 100 + k);
}

TEST(RingQueue, EmptyPeekAndPop) {
    auto q = make_queue(4);
    EXPECT_EQ(naro::queue_peek(q.get()), 0u);
    EXPECT_EQ(naro::queue_pop(q.get()), -1);
    EXPECT_EQ(q->head, 0);
    // Move head away from 0, empty the queue, and try again.
    for (uint64_t v : {5u, 6u, 7u}) ASSERT_EQ(naro::queue_push(q.get(), v), 0);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(naro::queue_pop(q.get()), 0);
    ASSERT_EQ(q->head, 3);
    EXPECT_EQ(naro::queue_peek(q.get()), 0u);  // the stale 7 in slot 2 is not returned
    EXPECT_EQ(naro::queue_pop(q.get()), -1);
    EXPECT_EQ(q->head, 3);
    EXPECT_EQ(q->count, 0);
    EXPECT_EQ(q->tail, 2);
}

TEST(RingQueue, ClearRestartsAtSlotZero) {
    auto q = make_queue(5);
    for (uint64_t v = 1; v <= 4; ++v) ASSERT_EQ(naro::queue_push(q.get(), v), 0);
    ASSERT_EQ(naro::queue_pop(q.get()), 0);
    ASSERT_EQ(naro::queue_pop(q.get()), 0);
    naro::queue_clear(q.get());
    EXPECT_EQ(q->count, 0);
    EXPECT_EQ(q->head, 0);
    EXPECT_EQ(q->tail, -1);
    EXPECT_EQ(naro::queue_peek(q.get()), 0u);
    EXPECT_EQ(naro::queue_pop(q.get()), -1);
    ASSERT_EQ(naro::queue_push(q.get(), 77), 0);
    EXPECT_EQ(q->tail, 0);
    EXPECT_EQ(q->items[0], 77u);
    EXPECT_EQ(naro::queue_peek(q.get()), 77u);
    // After a clear the queue takes capacity items again, not fewer.
    for (uint64_t v = 0; v < 4; ++v) EXPECT_EQ(naro::queue_push(q.get(), v), 0) << v;
    EXPECT_EQ(naro::queue_push(q.get(), 9), -1);
}

TEST(RingQueue, CapacityOne) {
    auto q = make_queue(1);
    EXPECT_EQ(naro::queue_push(q.get(), 11), 0);
    EXPECT_EQ(naro::queue_push(q.get(), 12), -1);
    EXPECT_EQ(naro::queue_peek(q.get()), 11u);
    EXPECT_EQ(naro::queue_pop(q.get()), 0);
    EXPECT_EQ(naro::queue_pop(q.get()), -1);
    EXPECT_EQ(naro::queue_push(q.get(), 13), 0);
    EXPECT_EQ(naro::queue_peek(q.get()), 13u);
    EXPECT_EQ(q->head, 0);
    EXPECT_EQ(q->tail, 0);
}

// Random pushes and pops against a model, for several capacities: items come
// out in push order however often head and tail wrap, the full queue refuses,
// the empty queue refuses, and 64-bit items keep every bit.
TEST(RingQueue, WrapAroundKeepsOrder) {
    for (int32_t capacity : {1, 2, 3, 7, 20, 100}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity);
        auto q = make_queue(capacity);
        std::deque<uint64_t> model;
        std::mt19937_64 rng(static_cast<uint64_t>(capacity) * 7919u);
        int wraps = 0;
        for (int step = 0; step < 20 * capacity + 200; ++step) {
            // Drift toward full and toward empty in turns, so both ends are hit.
            const bool fill_phase = (step / (2 * capacity + 3)) % 2 == 0;
            const bool push = (rng() % 4) < (fill_phase ? 3u : 1u);
            if (push) {
                const uint64_t item = rng() | (uint64_t{1} << 63);  // top bit set: not a small code
                const int32_t rc = naro::queue_push(q.get(), item);
                if (static_cast<int32_t>(model.size()) == capacity) {
                    EXPECT_EQ(rc, -1);
                } else {
                    EXPECT_EQ(rc, 0);
                    model.push_back(item);
                    if (q->tail == 0 && model.size() > 1) ++wraps;
                }
            } else {
                const int32_t head = q->head;
                const int32_t rc = naro::queue_pop(q.get());
                if (model.empty()) {
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(q->head, head);
                } else {
                    EXPECT_EQ(rc, 0);
                    model.pop_front();
                }
            }
            expect_matches(q.get(), model);
            if (testing::Test::HasFatalFailure()) return;
        }
        if (capacity > 1) {
            EXPECT_GT(wraps, 2);
        }
        // Draining by peek and pop yields the remaining items in push order.
        while (!model.empty()) {
            EXPECT_EQ(naro::queue_peek(q.get()), model.front());
            EXPECT_EQ(naro::queue_pop(q.get()), 0);
            model.pop_front();
        }
        EXPECT_EQ(naro::queue_pop(q.get()), -1);
    }
}

}  // namespace
