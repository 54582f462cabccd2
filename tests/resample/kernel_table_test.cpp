// The interpolation kernel table: its stated entries, symmetry, the gain of
// every phase, the exact accumulation order, and when an open builds it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "naro_resample.h"
#include "resample/resample.h"
#include "session/session.h"
#include "support/naro_test.h"

namespace {

using naro::kKernelSize;
using naro::resample_kernel_table;

constexpr int kCentre = kKernelSize / 2;

// The table as an open builds it; the fixture keeps one session open.
class KernelTable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(naro::session_count, 0);
        session_ = std::make_unique<narotest::Session>();
        ASSERT_EQ(session_->init_result(), 0);
    }
    std::unique_ptr<narotest::Session> session_;
};

TEST_F(KernelTable, StatedEntries) {
    const double *t = resample_kernel_table;
    EXPECT_EQ(t[0], t[kKernelSize]);
    EXPECT_NEAR(t[0], -8.381041203202322e-05, 1e-15);
    EXPECT_NEAR(t[kCentre], 0.897778114402032, 1e-15);
    EXPECT_NEAR(t[kCentre + 1024], 0.0887156, 5e-8);   // one sample interval off
    EXPECT_NEAR(t[kCentre + 512], 0.607345, 5e-7);     // half an interval off
}

TEST_F(KernelTable, SymmetricAboutCentre) {
    for (int i = 0; i <= kCentre; ++i)
        ASSERT_EQ(resample_kernel_table[kCentre + i], resample_kernel_table[kCentre - i]) << "offset " << i;
}

TEST_F(KernelTable, EveryPhaseSumsToTenTimesA0) {
    for (int p : {0, 1, 512, 1023, 1024, 333, 700}) {
        double sum = 0.0;
        for (int m = 0; m < 10; ++m) sum += resample_kernel_table[p + 1024 * m];
        EXPECT_NEAR(sum, 0.9991966, 1e-13) << "phase " << p;
    }
}

// The table bit for bit: angle by repeated addition, terms added in
// increasing k. Building it with j * step or another order of the terms
// changes the last bits, and with them every output record.
TEST_F(KernelTable, BuiltByRepeatedAdditionInIncreasingTerms) {
    const double a0 = 0.09991966;
    const double c[7] = {0.200142671498, 0.1999988799964, 0.19426551865140002, 0.141105717886,
                         0.054357881018, 0.0078228941126, 0.000164891239632};
    std::vector<double> want(kKernelSize + 1, std::nan(""));
    const double step = 6.283185307179586 / static_cast<double>(kKernelSize);
    double theta = 0.0;
    for (int j = 0; j <= kCentre; ++j) {
        double v = a0, phi = theta;
        for (int k = 0; k < 7; ++k) {
            v = v + std::cos(phi) * c[k];
            phi = phi + theta;
        }
        want[kCentre - j] = want[kCentre + j] = v;
        theta = theta + step;
    }
    for (int i = 0; i <= kKernelSize; ++i)
        ASSERT_EQ(std::memcmp(&resample_kernel_table[i], &want[i], sizeof(double)), 0)
            << "entry " << i << ": " << resample_kernel_table[i] << " vs " << want[i];

    // The builder fills size + 1 entries of any array it is given the same way.
    std::vector<double> again(kKernelSize + 2, -5.0);
    naro::build_kernel_table(again.data(), kKernelSize);
    EXPECT_EQ(std::memcmp(again.data(), want.data(), sizeof(double) * (kKernelSize + 1)), 0);
    EXPECT_EQ(again[kKernelSize + 1], -5.0);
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
