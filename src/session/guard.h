// The guard every exported call runs its body in: no exception leaves the
// library. Running out of memory becomes -1010, anything else -1024.
#pragma once
#include <cstdint>
#include <new>

#include "naro_resample.h"

namespace naro {

template <class Body> std::int32_t guarded(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return NARO_E_NO_MEMORY;
    } catch (...) {
        return NARO_E_INTERNAL;
    }
}

}  // namespace naro
