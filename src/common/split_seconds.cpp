// Times handed to the caller as whole seconds and a fraction (split_seconds.h).
#include "common/split_seconds.h"

#include <cmath>

namespace naro {

void split_seconds(double u, double *whole, double *fraction) noexcept {
    if (!std::isfinite(u)) {
        *whole = 0.0;
        *fraction = u;
        return;
    }
    double w = std::floor(u);
    double f = u - w;
    // A time a hair below a whole second rounds its fraction up to 1.
    if (f >= 1.0) {
        w += 1.0;
        f = 0.0;
    }
    *whole = w;
    *fraction = f;
}

}  // namespace naro
