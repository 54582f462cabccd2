// Fixed-capacity first-in, first-out queue of 64-bit items. Each session has
// two: the error codes posted during a process call and the pending triggers.
#pragma once
#include <cstdint>

namespace naro {

struct ring_queue {
    std::int32_t capacity;
    std::int32_t count;
    std::int32_t head;  // slot of the oldest item
    std::int32_t tail;  // slot of the newest item, -1 when created or cleared
    std::uint64_t *items;
};

ring_queue *queue_create(std::int32_t capacity) noexcept;
void queue_destroy(ring_queue *queue) noexcept;
// 0, or -1 when the queue is full (the item is not stored).
std::int32_t queue_push(ring_queue *queue, std::uint64_t item) noexcept;
// 0, or -1 when the queue is empty.
std::int32_t queue_pop(ring_queue *queue) noexcept;
// The oldest item, or 0 when the queue is empty.
std::uint64_t queue_peek(const ring_queue *queue) noexcept;
// Item number k counted from the oldest (0 <= k < count).
std::uint64_t queue_at(const ring_queue *queue, std::int32_t k) noexcept;
void queue_clear(ring_queue *queue) noexcept;

}  // namespace naro
