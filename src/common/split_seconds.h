// Times handed to the caller: whole seconds and a fraction.
#pragma once

namespace naro {

// A time as whole seconds and fraction: the whole part is floor(u) and the
// fraction lies in [0, 1), for times before the origin too (a time that is
// not finite gives 0 and itself).
void split_seconds(double u, double *whole, double *fraction) noexcept;

}  // namespace naro
