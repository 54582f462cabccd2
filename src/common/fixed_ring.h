// A first-in, first-out ring of values with a capacity fixed at compile time.
// It never allocates and never grows: a push into a full ring is refused.
// The session keeps its posted error codes and its pending triggers in two.
#pragma once
#include <cstdint>

namespace naro {

template <class T, std::int32_t N> class fixed_ring {
    static_assert(N > 0, "a ring holds at least one item");

public:
    static constexpr std::int32_t capacity() noexcept { return N; }
    std::int32_t count() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    bool full() const noexcept { return count_ == N; }

    // false when the ring is full (the item is not stored).
    bool push(const T &item) noexcept {
        if (count_ == N) return false;
        std::int32_t slot = head_ + count_;
        if (slot >= N) slot -= N;
        items_[slot] = item;
        count_ += 1;
        return true;
    }
    // false when the ring is empty.
    bool pop() noexcept {
        if (count_ == 0) return false;
        head_ = head_ + 1 == N ? 0 : head_ + 1;
        count_ -= 1;
        return true;
    }
    // Item k counted from the oldest (0 <= k < count()).
    const T &at(std::int32_t k) const noexcept {
        std::int32_t slot = head_ + k;
        if (slot >= N) slot -= N;
        return items_[slot];
    }
    T &at(std::int32_t k) noexcept {
        std::int32_t slot = head_ + k;
        if (slot >= N) slot -= N;
        return items_[slot];
    }
    const T &front() const noexcept { return items_[head_]; }
    void clear() noexcept {
        head_ = 0;
        count_ = 0;
    }

private:
    T items_[N] = {};
    std::int32_t head_ = 0;
    std::int32_t count_ = 0;
};

}  // namespace naro
