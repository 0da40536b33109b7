// A value as a default-formatted output string stream writes it: decimal
// integers, six significant digits for floating point.
#ifndef TESSLIB_STREAMED_H
#define TESSLIB_STREAMED_H

#include <sstream>
#include <string>

namespace tesslib {
namespace text {

template <typename T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace text
}  // namespace tesslib

#endif
