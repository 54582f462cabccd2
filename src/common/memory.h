// Heap allocation for everything a session owns. All library allocations go
// through these two functions, so a test build can make the n-th one fail and
// check that every caller turns the failure into its documented code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace naro {

// Returns zero-filled storage for count objects of size bytes, or null when
// memory runs out (or the multiplication would overflow).
void *mem_alloc(std::size_t count, std::size_t size) noexcept;
void mem_free(void *p) noexcept;

template <class T> T *mem_new_array(std::size_t count) noexcept {
    return static_cast<T *>(mem_alloc(count, sizeof(T)));
}

// Owning pointers to storage from mem_alloc. An owned_array holds objects
// that need no construction (numbers, pointers, plain records: the storage
// comes zero-filled); an owned object is constructed in place and destroyed
// before its storage is released.
struct mem_array_deleter {
    void operator()(void *p) const noexcept { mem_free(p); }
};
template <class T> using owned_array = std::unique_ptr<T[], mem_array_deleter>;
template <class T> owned_array<T> make_owned_array(std::size_t count) noexcept {
    static_assert(std::is_trivially_default_constructible<T>::value && std::is_trivially_destructible<T>::value,
                  "owned_array holds plain values");
    return owned_array<T>(mem_new_array<T>(count));
}

template <class T> struct mem_object_deleter {
    void operator()(T *p) const noexcept {
        p->~T();
        mem_free(p);
    }
};
template <class T> using owned = std::unique_ptr<T, mem_object_deleter<T>>;
// The object, or null when memory runs out.
template <class T> owned<T> make_owned() noexcept {
    void *storage = mem_alloc(1, sizeof(T));
    if (!storage) return owned<T>();
    return owned<T>(new (storage) T());
}

// count objects constructed in place in storage from mem_alloc, destroyed
// with it. Empty (false) when memory ran out.
template <class T> class object_array {
public:
    object_array() noexcept = default;
    static object_array make(std::size_t count) noexcept {
        object_array a;
        a.items_ = static_cast<T *>(mem_alloc(count, sizeof(T)));
        if (!a.items_) return a;
        a.count_ = count;
        for (std::size_t i = 0; i < count; ++i) new (&a.items_[i]) T();
        return a;
    }
    object_array(object_array &&o) noexcept : items_(o.items_), count_(o.count_) {
        o.items_ = nullptr;
        o.count_ = 0;
    }
    object_array &operator=(object_array &&o) noexcept {
        if (this != &o) {
            release();
            items_ = o.items_;
            count_ = o.count_;
            o.items_ = nullptr;
            o.count_ = 0;
        }
        return *this;
    }
    object_array(const object_array &) = delete;
    object_array &operator=(const object_array &) = delete;
    ~object_array() { release(); }

    explicit operator bool() const noexcept { return items_ != nullptr; }
    std::size_t size() const noexcept { return count_; }
    T &operator[](std::size_t i) noexcept { return items_[i]; }
    const T &operator[](std::size_t i) const noexcept { return items_[i]; }
    T *begin() noexcept { return items_; }
    T *end() noexcept { return items_ + count_; }

private:
    void release() noexcept {
        for (std::size_t i = count_; i > 0; --i) items_[i - 1].~T();
        mem_free(items_);
        items_ = nullptr;
        count_ = 0;
    }
    T *items_ = nullptr;
    std::size_t count_ = 0;
};

// Test hook: when fail_at > 0, the allocation with that 1-based number
// (counted from the moment the hook was armed) fails, and so does every later
// one while fail_all_after is set. Not used by the library itself.
struct alloc_failure_hook {
    std::int64_t count;
    std::int64_t fail_at;
    bool fail_all_after;

    // Counts one allocation (while armed) and tells whether it must fail.
    bool fails_next() noexcept {
        if (fail_at <= 0) return false;
        ++count;
        return count == fail_at || (fail_all_after && count > fail_at);
    }
};
alloc_failure_hook &alloc_hook() noexcept;

}  // namespace naro
