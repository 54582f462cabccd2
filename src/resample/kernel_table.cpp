// The ten-tap interpolation kernel, a cosine series sampled at 1024 phases per
// sample interval. The angle is accumulated by repeated addition and the terms
// are added in increasing order, which fixes the table bit for bit.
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
