// The ten-tap interpolation kernel, a cosine series sampled at 1024 phases per
// sample interval. The angle is accumulated by repeated addition and the terms
// are added in increasing order, which fixes the table bit for bit.
//
// What the constants are: over its ten samples (|t| <= 5) the kernel is
//   h(t) = a0 + sum over k = 1 ... 7 of c[k-1] * cos(2 pi k t / 10),
// a low-pass laid out by frequency sampling: its gain at k / 10 of the sample
// rate is 10 a0 for k = 0 and 5 c[k-1] above, that is 0.9992, 1.0007, 1.0000,
// 0.9713, 0.7055, 0.2718 (at half the rate), 0.0391, 0.0008, and 0 at 0.8 of
// the rate and every tenth above it. So at 0, 0.1 and 0.2 of the rate (a
// fifth: about where the data FIFO's filters stop being flat, fir_stage.h)
// the gain lies within 0.1 % of 1, and the kernel's values at whole sample
// offsets sum to 10 a0. The constants have been the library's since its
// first version, and the fit that produced them is not recorded; they stay
// digit for digit, since every record depends on every bit of them.
#include <cmath>

#include "resample/resample.h"

namespace naro {

double resample_kernel_table[kKernelSize + 1];

void build_kernel_table(double *table, std::int32_t size) noexcept {
    static const double a0 = 0.09991966;
    static const double c[7] = {0.200142671498,  0.1999988799964, 0.19426551865140002, 0.141105717886,
                                0.054357881018,  0.0078228941126, 0.000164891239632};
    const double step = 6.283185307179586 / static_cast<double>(size);
    const std::int32_t centre = size / 2;
    double theta = 0.0;
    for (std::int32_t j = 0; j <= size / 2; ++j) {
        double v = a0;
        double phi = theta;
        for (int k = 0; k < 7; ++k) {
            v = v + std::cos(phi) * c[k];
            phi = phi + theta;
        }
        table[centre - j] = v;
        table[centre + j] = v;
        theta = theta + step;
    }
}

}  // namespace naro
