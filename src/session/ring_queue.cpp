// Bounded ring queue: never grows, a push into a full queue is refused.
#include "session/ring_queue.h"

#include "session/memory.h"

namespace naro {

ring_queue *queue_create(std::int32_t capacity) noexcept {
    if (capacity < 1) return nullptr;
    ring_queue *q = mem_new_array<ring_queue>(1);
    if (!q) return nullptr;
    q->items = mem_new_array<std::uint64_t>(static_cast<std::size_t>(capacity));
    if (!q->items) {
        mem_free(q);
        return nullptr;
    }
    q->capacity = capacity;
    q->count = 0;
    q->head = 0;
    // tail starts one slot before head, so the first push moves it to slot 0, where head already
    // points.
    q->tail = -1;
    return q;
}

void queue_destroy(ring_queue *queue) noexcept {
    if (!queue) return;
    mem_free(queue->items);
    mem_free(queue);
}

std::int32_t queue_push(ring_queue *q, std::uint64_t item) noexcept {
    if (q->count == q->capacity) return -1;
    // Advances tail with wrap-around: with capacity 4, tail 3 becomes 0.
    q->tail = q->tail + 1 == q->capacity ? 0 : q->tail + 1;
    q->count += 1;
    q->items[q->tail] = item;
    return 0;
}

std::int32_t queue_pop(ring_queue *q) noexcept {
    if (q->count == 0) return -1;
    // Only head moves; the popped item stays in items until a later push overwrites it.
    q->head = q->head + 1 == q->capacity ? 0 : q->head + 1;
    q->count -= 1;
    return 0;
}

std::uint64_t queue_peek(const ring_queue *q) noexcept {
    return q->count == 0 ? 0 : q->items[q->head];
}

std::uint64_t queue_at(const ring_queue *q, std::int32_t k) noexcept {
    std::int32_t slot = q->head + k;
    // One subtraction is enough because head < capacity and k < count <= capacity. Example:
    // capacity 4, head 3, k 2 gives slot 5, reduced to 1.
    if (slot >= q->capacity) slot -= q->capacity;
    return q->items[slot];
}

void queue_clear(ring_queue *queue) noexcept {
    if (!queue) return;
    // Keeps the items array and capacity; only the counters restart.
    queue->count = 0;
    queue->head = 0;
    queue->tail = -1;
}

}  // namespace naro
