// The guard around every exported call: whatever a call's body throws, the
// caller gets a code, never the exception.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "session/guard.h"

namespace {

TEST(BoundaryGuard, ExceptionsBecomeCodes) {
    EXPECT_EQ(naro::guarded([] { return std::int32_t{-1016}; }), -1016);
    EXPECT_EQ(naro::guarded([]() -> std::int32_t { throw std::bad_alloc(); }), NARO_E_NO_MEMORY);
    EXPECT_EQ(naro::guarded([]() -> std::int32_t { throw std::bad_array_new_length(); }), NARO_E_NO_MEMORY);
    EXPECT_EQ(naro::guarded([]() -> std::int32_t { throw std::length_error("vector"); }), NARO_E_INTERNAL);
    EXPECT_EQ(naro::guarded([]() -> std::int32_t { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); }),
              NARO_E_INTERNAL);
    EXPECT_EQ(naro::guarded([]() -> std::int32_t { throw 42; }), NARO_E_INTERNAL);
}

}  // namespace
