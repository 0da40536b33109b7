/*
 * Feeds byte strings to tesslib::log::escape: a table of chosen cases pins the exact text that
 * comes back, then every one-byte string is checked for printable output. Printable ASCII and
 * well-formed UTF-8 must pass unchanged, while controls, the backslash and malformed sequences
 * must become \xHH with upper-case digits. The second test reads the result back with unescape,
 * which works because a backslash in the text is itself escaped, so one in the output can only
 * begin an escape.
 */
#include "LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace {
struct EscapeCase {
    const char* label;
    // Holds its own length, so a case can carry a NUL byte in the middle.
    std::string text;
    std::string logged;
};

TEST(LogText, EscapesEveryByteThatCouldForgeOrHideARecord) {
    const EscapeCase cases[] = {
        {"printable ascii", "GET /a b.html?x=1~", "GET /a b.html?x=1~"},
        {"empty", "", ""},
        {"newline forges a record", "/x\n2024-01-01 00:00:00 [1] [ INFO] ok", "/x\\x0A2024-01-01 00:00:00 [1] [ INFO] ok"},
        {"carriage return and tab", "a\rb\tc", "a\\x0Db\\x09c"},
        {"nul in the middle", std::string("a\0b", 3), "a\\x00b"},
        {"escape and del", "\x1B[2J\x7F", "\\x1B[2J\\x7F"},
        {"backslash cannot fake an escape", "\\x0A", "\\x5Cx0A"},
        {"two-byte utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte utf-8", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
        {"four-byte utf-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"first character after the c1 controls", "\xC2\xA0", "\xC2\xA0"},
        {"c1 control next line", "\xC2\x85", "\\xC2\\x85"},
        {"c1 control sequence introducer", "\xC2\x9B" "2J", "\\xC2\\x9B2J"},
        {"lone continuation", "a\x80" "b", "a\\x80b"},
        {"lead without continuation", "\xC3(", "\\xC3("},
        {"truncated at the end", "x\xE4\xB8", "x\\xE4\\xB8"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"overlong three-byte", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"latin-1 byte", "\xFF\xFE", "\\xFF\\xFE"},
        {"valid after invalid resumes", "\xFF\xC3\xA9", "\\xFF\xC3\xA9"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(tesslib::log::escape(c.text), c.logged) << c.label;
    }
}

// For \x0A at i = 0 it reads the digits at 2 and 3, appends byte 10, and the 3 added here plus the
// loop's own step goes on at 4. A backslash with no hex digits after it throws.
std::string unescape(const std::string& logged) {
    std::string text;
    for (std::string::size_type i = 0; i < logged.size(); ++i) {
        if (logged[i] == '\\') {
            text += static_cast<char>(std::stoi(logged.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            text += logged[i];
        }
    }
    return text;
}

// No byte alone is valid UTF-8 above 0x7F: each must come out printable ASCII
// and read back to itself.
TEST(LogText, EveryLoneByteIsPrintableAfterwardsAndReadsBack) {
    for (int value = 0; value < 256; ++value) {
        const std::string text(1, static_cast<char>(value));
        const std::string logged = tesslib::log::escape(text);
        for (const char c : logged) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << value;
        }
        EXPECT_EQ(unescape(logged), text) << "byte " << value;
    }
}
}  // namespace
