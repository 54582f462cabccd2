// Allocation with an optional, test-only failure injector (see memory.h).
#include "common/memory.h"

#include <cstdlib>

namespace naro {

namespace {
alloc_failure_hook g_hook = {0, 0, false};
}

alloc_failure_hook &alloc_hook() noexcept { return g_hook; }

void *mem_alloc(std::size_t count, std::size_t size) noexcept {
    if (g_hook.fails_next()) return nullptr;
    if (count == 0) count = 1;
    return std::calloc(count, size);
}

void mem_free(void *p) noexcept { std::free(p); }

}  // namespace naro
