// The library's allocation functions as the fuzz target links them: the same
// zero-filled storage and failure hook as src/common/memory.cpp, but large
// blocks (a data ring, a tach record's edge and coefficient arrays) are kept
// when freed and handed out again, instead of going back to the sanitizer.
// Its allocator maps every block above 128 KB on its own and, on release,
// unmaps it and gives its shadow back to the system: two flushes of every
// core's TLB per block, and fresh pages faulted in at the next open. With a
// few sessions opened and closed per input that was about half of a unit's
// time. A kept block stays poisoned, so a touch of it is still reported
// (as use-after-poison), and it is handed out again only after kHeldPerSize
// later releases of its size, as the quarantine would; a second release of a
// kept block is reported as a double free.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "common/memory.h"

namespace naro {

namespace {

alloc_failure_hook g_hook = {0, 0, false};

// Blocks from this size up are kept (the sanitizer's own size classes end at
// 128 KB; a little below it, in case its chunk header tips a block over).
constexpr std::size_t kKeptFrom = std::size_t{64} << 10;
// Releases of the same size a kept block waits for before its reuse.
constexpr std::size_t kHeldPerSize = 3;
// Above this many kept bytes the oldest blocks go back to the sanitizer.
// (Twenty sessions of one channel and four of four hold about 40 MB of them;
// the leak check reads every kept byte, so no more are kept than that.)
constexpr std::size_t kKeptBytesMost = std::size_t{64} << 20;

struct block_cache {
    std::mutex lock;
    std::map<std::size_t, std::deque<void *>> kept;  // by size, oldest release first
    std::size_t kept_bytes = 0;

    void *take(std::size_t bytes) {
        const std::lock_guard<std::mutex> hold(lock);
        auto it = kept.find(bytes);
        if (it == kept.end() || it->second.size() <= kHeldPerSize) return nullptr;
        void *p = it->second.front();
        it->second.pop_front();
        kept_bytes -= bytes;
        ASAN_UNPOISON_MEMORY_REGION(p, bytes);
        std::memset(p, 0, bytes);
        return p;
    }

    // False when p is no block of the sanitizer's this cache keeps.
    bool give(void *p) {
        if (!__sanitizer_get_ownership(p)) return false;
        const std::size_t bytes = __sanitizer_get_allocated_size(p);
        if (bytes < kKeptFrom) return false;
        const std::lock_guard<std::mutex> hold(lock);
        std::deque<void *> &same = kept[bytes];
        for (void *q : same)
            if (q == p) {
                __sanitizer_report_error_summary("double free: a block released twice (kept by the fuzz allocator)");
                __sanitizer_print_stack_trace();
                std::abort();
            }
        ASAN_POISON_MEMORY_REGION(p, bytes);
        same.push_back(p);
        kept_bytes += bytes;
        while (kept_bytes > kKeptBytesMost) {
            // The size with the most kept bytes gives up its oldest block.
            auto most = kept.begin();
            for (auto k = kept.begin(); k != kept.end(); ++k)
                if (k->first * k->second.size() > most->first * most->second.size()) most = k;
            void *old = most->second.front();
            most->second.pop_front();
            kept_bytes -= most->first;
            ASAN_UNPOISON_MEMORY_REGION(old, most->first);
            std::free(old);
        }
        return true;
    }
};

block_cache &cache() {
    static block_cache *c = new block_cache;  // never destroyed: blocks are released up to the exit
    return *c;
}

}  // namespace

alloc_failure_hook &alloc_hook() noexcept { return g_hook; }

void *mem_alloc(std::size_t count, std::size_t size) noexcept {
    if (g_hook.fails_next()) return nullptr;
    if (count == 0) count = 1;
    if (size != 0 && count <= static_cast<std::size_t>(-1) / size && count * size >= kKeptFrom)
        if (void *p = cache().take(count * size)) return p;
    return std::calloc(count, size);
}

void mem_free(void *p) noexcept {
    if (p && cache().give(p)) return;
    std::free(p);
}

}  // namespace naro
