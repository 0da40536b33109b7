// findGBK and findUTF on arbitrary bytes: never read outside the text, and a
// reported position really holds the pattern.
#include "FuzzInput.h"
#include "StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
void check(unsigned long found, const char* text, unsigned long length, const char* pattern, unsigned long start) {
    if (found == static_cast<unsigned long>(-1)) return;
    const size_t patternLength = std::strlen(pattern);
    if (found < start || found >= length) std::abort();
    if (patternLength == 0 && text[found] != '\0') std::abort();
    if (patternLength > 0 && (found + patternLength > length || std::memcmp(text + found, pattern, patternLength) != 0)) {
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessfuzz::FuzzInput input(data, size);
    const unsigned long start = input.byte() % 16;
    const std::string pattern = input.cString(8);
    const std::string rest = input.rest();
    // An exact-size heap copy, so that any read past the length is caught.
    std::unique_ptr<char[]> text(new char[rest.size() + 1]);
    std::memcpy(text.get(), rest.data(), rest.size());
    const unsigned long length = rest.size();
    check(StringUtil::findGBK(text.get(), length, pattern.c_str(), start), text.get(), length, pattern.c_str(), start);
    check(StringUtil::findUTF(text.get(), length, pattern.c_str(), start), text.get(), length, pattern.c_str(), start);
    check(StringUtil::findGBK(text.get(), length, pattern.c_str()), text.get(), length, pattern.c_str(), 0);
    check(StringUtil::findUTF(text.get(), length, pattern.c_str()), text.get(), length, pattern.c_str(), 0);
    return 0;
}
