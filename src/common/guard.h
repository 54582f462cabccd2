// The guard every exported call of a library runs its body in: no exception
// crosses the C boundary. Running out of memory becomes the library's
// no-memory code, anything else its internal-error code. Shared by
// libnaroresample and libnarospeed; it depends on nothing of either.
#pragma once
#include <cstdint>
#include <new>
#include <utility>

namespace naro_common {

template <std::int32_t NoMemory, std::int32_t Internal, class Body>
std::int32_t guarded(Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        return NoMemory;
    } catch (...) {
        return Internal;
    }
}

}  // namespace naro_common
