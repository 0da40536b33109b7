// The primitives the other text helpers rest on: trimming, the directory
// part of a path, splitting at delimiters, removing a character.
#include "StringUtil.h"

namespace {
const char* const BLANKS = " \n\r\t";
}  // namespace

// The result has no trailing separator: "/usr/lib/x" gives "/usr/lib". A file directly under the
// root gives "", the same as a bare name.
std::string StringUtil::tokPath(std::string const& path) {
    const std::string::size_type separator = path.find_last_of("/\\");
    if (separator == std::string::npos || separator == 0) return "";
    return path.substr(0, separator);
}

std::string StringUtil::trim(std::string text) {
    const std::string::size_type first = text.find_first_not_of(BLANKS);
    if (first == std::string::npos) return "";
    // Some non-blank character exists here, so find_last_not_of cannot fail.
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// Removes the whole run of trailing newlines, not just one; a "\r" before them stays.
std::string StringUtil::erase_string_last_enter_character(std::string text) {
    const std::string::size_type last = text.find_last_not_of('\n');
    return last == std::string::npos ? "" : text.substr(0, last + 1);
}

void StringUtil::string_to_vector(std::string text, std::string delimiters, std::vector<std::string>* pieces) {
    text = erase_string_last_enter_character(text);
    if (text.empty()) return;
    pieces->clear();
    std::string::size_type begin = 0;
    std::string::size_type at;
    while ((at = text.find_first_of(delimiters, begin)) != std::string::npos) {
        // Neighbouring delimiters enclose nothing and add no piece: "a==b" split at "=" gives "a"
        // and "b".
        if (at != begin) pieces->push_back(erase_string_last_enter_character(text.substr(begin, at - begin)));
        begin = at + 1;
    }
    // The tail needs no newline removal, as the whole text had its trailing newlines cut at the
    // start.
    if (begin < text.size()) pieces->push_back(text.substr(begin));
}

std::string StringUtil::removeAll(char const* text, char character) {
    std::string kept;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != character) kept += *p;
    }
    return kept;
}
