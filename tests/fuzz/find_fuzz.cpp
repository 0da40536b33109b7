// The plain byte search agrees with std::string::find for every non-empty
// pattern.
#include "FuzzInput.h"
#include "StringUtil.h"

#include <cstdlib>

// Takes one byte as a start of 0 to 31, then the pattern, then the text, and aborts when the two
// searches differ.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessfuzz::FuzzInput input(data, size);
    const unsigned int start = input.byte() % 32;
    const std::string pattern = input.cString(8);
    const std::string text = input.cString(4096);
    const unsigned long found = StringUtil::find(text.c_str(), pattern.c_str(), start);
    // std::string::find would match an empty pattern at start, so that case is fixed at -1.
    const unsigned long expected = pattern.empty() ? static_cast<unsigned long>(-1) : text.find(pattern, start);
    if (found != expected) std::abort();
    return 0;
}
