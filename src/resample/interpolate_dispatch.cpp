// Chooses the interpolation loop for this processor.
#include "resample/resample.h"

namespace naro {

std::int32_t interpolate_channel(const double *src, std::int64_t src_len, double *out,
                                 std::int32_t count, const std::int64_t *index, const double *frac,
                                 const double *kernel) noexcept {
    return interpolate_channel_scalar(src, src_len, out, count, index, frac, kernel);
}

}  // namespace naro
