// The toolbox's 32-bit truncations of doubles. Converting a double outside the
// range of int is undefined behaviour, so values beyond it are clamped (and a
// NaN gives INT_MIN) instead.
#ifndef TESSLIB_INT32_H
#define TESSLIB_INT32_H

#include <climits>

namespace tesslib {
namespace num {

inline int truncate_to_int32(double value) {
    if (!(value > INT_MIN - 1.0)) return INT_MIN;
    if (!(value < INT_MAX + 1.0)) return INT_MAX;
    return static_cast<int>(value);
}

}  // namespace num
}  // namespace tesslib

#endif
