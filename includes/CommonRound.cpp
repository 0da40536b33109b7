// Rounding to a number of decimal places.
#include "Common.h"

#include "Int32.h"

#include <cmath>

namespace {
double power_of_ten(int exponent) { return std::pow(10.0, exponent); }

// Scales by 10^decimals with the exact power of ten on the side where it is
// exact, so that 0.3 rounded to one decimal stays 0.3.
double scale(double value, int decimals) {
    return decimals >= 0 ? value * power_of_ten(decimals) : value / power_of_ten(-decimals);
}

double unscale(double value, int decimals) {
    return decimals >= 0 ? value / power_of_ten(decimals) : value * power_of_ten(-decimals);
}
}  // namespace

double Common::round(double const& value, int const& decimals) {
    if (value == 0) return value;
    const double scaled = scale(value, decimals) + (value > 0 ? 0.5 : -0.5);
    return unscale(tesslib::num::truncate_to_int32(scaled), decimals);
}
