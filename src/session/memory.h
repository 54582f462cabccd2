// Heap allocation for everything a session owns. All library allocations go
// through these two functions, so a test build can make the n-th one fail and
// check that every caller turns the failure into its documented code.
#pragma once
#include <cstddef>
#include <cstdint>

namespace naro {

// Returns zero-filled storage for count objects of size bytes, or null when
// memory runs out (or the multiplication would overflow).
void *mem_alloc(std::size_t count, std::size_t size) noexcept;
void mem_free(void *p) noexcept;

template <class T> T *mem_new_array(std::size_t count) noexcept {
    return static_cast<T *>(mem_alloc(count, sizeof(T)));
}

// Test hook: when fail_at > 0, the allocation with that 1-based number
// (counted from the moment the hook was armed) fails, and so does every later
// one while fail_all_after is set. Not used by the library itself.
struct alloc_failure_hook {
    std::int64_t count;
    std::int64_t fail_at;
    bool fail_all_after;
};
alloc_failure_hook &alloc_hook() noexcept;

}  // namespace naro
