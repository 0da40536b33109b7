// removeTag only ever leaves bytes out, in order, and keeps text without a
// tag opener untouched.
#include "FuzzInput.h"
#include "StringUtil.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessfuzz::FuzzInput input(data, size);
    const std::string text = input.cString(8192);
    const std::string kept = StringUtil::removeTag(text.c_str());
    std::string::size_type at = 0;
    for (const char c : kept) {
        at = text.find(c, at);
        if (at == std::string::npos) std::abort();
        ++at;
    }
    if (text.find('>') == std::string::npos && kept != text) std::abort();
    return 0;
}
