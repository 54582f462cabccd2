// The shared interpolation kernel table and the sessions: the first open
// builds it (to the builder's values, bit for bit), an open while another
// session is open leaves it alone, and closing the last session keeps it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "resample/resample.h"
#include "session/session.h"
#include "support/naro_test.h"

namespace {

using naro::kKernelSize;
using naro::resample_kernel_table;

constexpr int kCentre = kKernelSize / 2;

// The fixture keeps one session open.
class KernelTable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(naro::session_count, 0);
        session_ = std::make_unique<narotest::Session>();
        ASSERT_EQ(session_->init_result(), 0);
    }
    std::unique_ptr<narotest::Session> session_;
};

TEST_F(KernelTable, OpenBuildsTheBuildersTable) {
    std::vector<double> want(kKernelSize + 1);
    naro::build_kernel_table(want.data(), kKernelSize);
    EXPECT_EQ(std::memcmp(resample_kernel_table, want.data(), sizeof(double) * want.size()), 0);
}

TEST_F(KernelTable, BuiltOnlyWhenNoSessionIsOpen) {
    const std::vector<double> built(resample_kernel_table, resample_kernel_table + kKernelSize + 1);
    // Mark the table: an open while another session is open must leave it alone.
    for (int i = 0; i <= kKernelSize; ++i) resample_kernel_table[i] = -1.0;
    {
        narotest::Session second;
        ASSERT_EQ(second.init_result(), 0);
        for (int i = 0; i <= kKernelSize; ++i) ASSERT_EQ(resample_kernel_table[i], -1.0) << "entry " << i;
    }
    // Closing the last session keeps the table; the next open builds it again,
    // to the same values.
    session_.reset();
    ASSERT_EQ(naro::session_count, 0);
    EXPECT_EQ(resample_kernel_table[kCentre], -1.0);
    narotest::Session third;
    ASSERT_EQ(third.init_result(), 0);
    EXPECT_EQ(std::memcmp(resample_kernel_table, built.data(), sizeof(double) * built.size()), 0);
}

}  // namespace
