// Splitting, quoting, case, blank removal and number texts.
#include "StringUtil.h"

#include "Streamed.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace {
using tesslib::text::streamed;

// The cutting shared by split and split2; keepEmpty decides whether empty
// pieces (and an empty last piece) are kept.
std::vector<std::string> cut(const std::string& text, const std::string& separator, bool keepEmpty) {
    std::vector<std::string> pieces;
    // An empty separator would be found at begin forever without moving on. Empty text gives no
    // pieces at all, even when empty ones are to be kept.
    if (text.empty() || separator.empty()) return pieces;
    std::string::size_type begin = 0;
    for (std::string::size_type found = text.find(separator); found != std::string::npos;
         found = text.find(separator, begin)) {
        // With "," the text "a,,b," gives "a", "", "b", "" when empty pieces are kept, and "a",
        // "b" otherwise.
        if (keepEmpty || found > begin) pieces.push_back(text.substr(begin, found - begin));
        begin = found + separator.size();
    }
    // Only the tail is trimmed: it usually carries the line's newline.
    const std::string last = StringUtil::trim(text.substr(begin));
    if (keepEmpty || !last.empty()) pieces.push_back(last);
    return pieces;
}
}  // namespace

// True means equal, the reverse of the zero that strcmp returns for equal texts.
bool StringUtil::compare(std::string first, std::string second) { return first.compare(second) == 0; }

// The counterpart of tokPath: a path without a separator is returned whole, and one ending in a
// separator gives "".
std::string StringUtil::tokName(std::string const& path) {
    const std::string::size_type separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string StringUtil::valueOf(bool value) { return streamed(value); }
std::string StringUtil::valueOf(int value) { return streamed(value); }
std::string StringUtil::valueOf(unsigned int value) { return streamed(value); }
std::string StringUtil::valueOf(long value) { return streamed(value); }
std::string StringUtil::valueOf(unsigned long value) { return streamed(value); }
std::string StringUtil::valueOf(double value) { return streamed(value); }
std::string StringUtil::valueOf(char const* value) { return value; }

std::string StringUtil::removeBlank(char const* text) {
    std::string kept;
    for (; *text != '\0'; ++text) {
        if (*text != '\n' && *text != '\r' && *text != '\t' && *text != ' ') kept += *text;
    }
    return kept;
}

std::string StringUtil::getStr(std::string& text) {
    // The quotes go into the caller's string, so a second call on it adds a second pair.
    text = "'" + text + "'";
    return text;
}

std::string StringUtil::getStr(char const* text) { return std::string("'") + text + "'"; }

std::string StringUtil::lower(std::string& text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 7F become where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> StringUtil::split(std::string const& text, std::string separator) {
    return cut(text, separator, true);
}

std::vector<std::string> StringUtil::split2(std::string const& text, std::string separator) {
    return cut(text, separator, false);
}

unsigned long StringUtil::to_int(std::string text) {
    // Writing the value back and comparing rejects signs, blanks, prefixes,
    // leading zeros, trailing text and overflow in one go.
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 0);
    // "007" is read as octal 7 and written back as "7", so it is refused; "-1" wraps to the
    // largest value and differs as well. The decimal text of the largest value itself also returns
    // all bits set, so callers cannot tell it from a refusal.
    return std::to_string(value) == text ? value : static_cast<unsigned long>(-1);
}

std::string StringUtil::replaceAll(std::string const& text, std::string const& oldText, std::string const& newText) {
    // An empty oldText would match at the same place without end, so the text is returned
    // unchanged.
    if (text.empty() || oldText.empty() || oldText == newText) return text;
    std::string::size_type found = text.find(oldText);
    if (found == std::string::npos) return text;
    std::string replaced;
    std::string::size_type begin = 0;
    // The search goes on in the source behind each match, so inserted text is never searched
    // again: replacing "a" by "aa" in "aba" gives "aabaa" and ends. Matches do not overlap: "aaa"
    // with "aa" replaced by "b" gives "ba".
    for (; found != std::string::npos; found = text.find(oldText, begin)) {
        replaced.append(text, begin, found - begin).append(newText);
        begin = found + oldText.size();
    }
    return replaced.append(text, begin, std::string::npos);
}
