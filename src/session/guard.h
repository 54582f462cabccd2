// The guard every exported call runs its body in (src/common/guard.h): no
// exception leaves the library. Running out of memory becomes -1010,
// anything else -1024.
#pragma once
#include <cstdint>
#include <utility>

#include "common/guard.h"
#include "naro_resample.h"

namespace naro {

template <class Body> std::int32_t guarded(Body &&body) noexcept {
    return naro_common::guarded<NARO_E_NO_MEMORY, NARO_E_INTERNAL>(std::forward<Body>(body));
}

}  // namespace naro
