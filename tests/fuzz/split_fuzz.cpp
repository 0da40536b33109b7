// split keeps one piece per separator plus the last; no piece holds the
// separator; split2 is split without the empty pieces.
#include "FuzzInput.h"
#include "StringUtil.h"

#include <cstdlib>
#include <vector>

// Carves a separator of at most four bytes, takes the rest as text, and checks both splitters
// against a separator count and a filtered list built here. An empty text or separator must give
// no pieces at all, not one empty piece.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessfuzz::FuzzInput input(data, size);
    const std::string separator = input.cString(4);
    const std::string text = input.rest();
    const std::vector<std::string> pieces = StringUtil::split(text, separator);
    const std::vector<std::string> nonEmpty = StringUtil::split2(text, separator);
    if (text.empty() || separator.empty()) {
        if (!pieces.empty() || !nonEmpty.empty()) std::abort();
        return 0;
    }
    size_t separators = 0;
    // Matches do not overlap: separator "aa" in "aaa" counts once, so split must return two
    // pieces.
    for (auto at = text.find(separator); at != std::string::npos; at = text.find(separator, at + separator.size())) {
        ++separators;
    }
    if (pieces.size() != separators + 1) std::abort();
    std::vector<std::string> filtered;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 < pieces.size() && pieces[i].find(separator) != std::string::npos) std::abort();
        if (!pieces[i].empty()) filtered.push_back(pieces[i]);
    }
    if (filtered != nonEmpty) std::abort();
    return 0;
}
