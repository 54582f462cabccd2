// The interpolation kernel table as its builder makes it: its stated entries,
// symmetry, the gain of every phase and the exact accumulation order. When an
// open builds the shared table is tested with the session
// (tests/session/kernel_table_session_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "resample/resample.h"

namespace {

using naro::kKernelSize;

constexpr int kCentre = kKernelSize / 2;

// A table of the shared table's size, filled by the builder.
class KernelTable : public ::testing::Test {
protected:
    void SetUp() override {
        table_.assign(kKernelSize + 1, -5.0);
        naro::build_kernel_table(table_.data(), kKernelSize);
        kernel = table_.data();
    }
    std::vector<double> table_;
    const double *kernel = nullptr;
};

TEST_F(KernelTable, StatedEntries) {
    const double *t = kernel;
    EXPECT_EQ(t[0], t[kKernelSize]);
    EXPECT_NEAR(t[0], -8.381041203202322e-05, 1e-15);
    EXPECT_NEAR(t[kCentre], 0.897778114402032, 1e-15);
    EXPECT_NEAR(t[kCentre + 1024], 0.0887156, 5e-8);   // one sample interval off
    EXPECT_NEAR(t[kCentre + 512], 0.607345, 5e-7);     // half an interval off
}

TEST_F(KernelTable, SymmetricAboutCentre) {
    for (int i = 0; i <= kCentre; ++i)
        ASSERT_EQ(kernel[kCentre + i], kernel[kCentre - i]) << "offset " << i;
}

TEST_F(KernelTable, EveryPhaseSumsToTenTimesA0) {
    for (int p : {0, 1, 512, 1023, 1024, 333, 700}) {
        double sum = 0.0;
        for (int m = 0; m < 10; ++m) sum += kernel[p + 1024 * m];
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
        ASSERT_EQ(std::memcmp(&kernel[i], &want[i], sizeof(double)), 0)
            << "entry " << i << ": " << kernel[i] << " vs " << want[i];

    // The builder fills size + 1 entries of any array it is given the same way.
    std::vector<double> again(kKernelSize + 2, -5.0);
    naro::build_kernel_table(again.data(), kKernelSize);
    EXPECT_EQ(std::memcmp(again.data(), want.data(), sizeof(double) * (kKernelSize + 1)), 0);
    EXPECT_EQ(again[kKernelSize + 1], -5.0);
}

}  // namespace
