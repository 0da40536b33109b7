/*
 * Checks the text functions of StringUtil, by tables where many inputs are alike. The searches
 * give a position in bytes, or NONE for no match, and to_int answers refused input with the same
 * value. The loops use EXPECT_EQ, so a wrong row does not hide the rows after it, and each failure
 * prints the label or input of its row. No data passes from one test to the next.
 */
#include "StringUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Converting -1 gives the largest unsigned long, 18446744073709551615 where the type has 64 bits.
const unsigned long NONE = static_cast<unsigned long>(-1);

using Finder = unsigned long (*)(char const*, unsigned long, char const*, unsigned long);

struct MultiByteCase {
    const char* label;
    Finder finder;
    // Handed over by pointer and size, so it may hold zero bytes; the pattern goes through c_str()
    // and ends at its first one.
    std::string text;
    std::string pattern;
    unsigned long start;
    unsigned long expected;
};

TEST(StringUtilSearch, MultiByteSearchesStartOnlyAtCharacterBoundaries) {
    // Two characters of two bytes, B0 A1 and A1 41. A1 is expected at 2, since the one at 1 is a
    // second byte, and A (41) not at all, since it is the second byte at 3.
    const std::string gbk("\xB0\xA1\xA1\x41", 4);
    const std::string utf("\xE4\xB8\xAD\x41", 4);
    // Without the length the string would end before the zero byte, at "ab".
    const std::string withZero("ab\0cd", 5);
    const MultiByteCase cases[] = {
        {"gbk second char", StringUtil::findGBK, gbk, "\xA1", 0, 2},
        {"gbk trail byte", StringUtil::findGBK, gbk, "A", 0, NONE},
        {"gbk start past end", StringUtil::findGBK, gbk, "\xA1", 9, NONE},
        {"gbk pattern too long", StringUtil::findGBK, gbk, "\xA1\x41x", 0, NONE},
        {"gbk ascii", StringUtil::findGBK, "xyz", "z", 0, 2},
        {"utf after 3-byte char", StringUtil::findUTF, utf, "A", 0, 3},
        {"utf continuation byte", StringUtil::findUTF, utf, "\xB8", 0, NONE},
        {"utf whole char", StringUtil::findUTF, utf, "\xE4\xB8\xAD", 0, 0},
        {"utf from start", StringUtil::findUTF, "abcabc", "abc", 1, 3},
        {"utf stray continuation", StringUtil::findUTF, "\x80" "a", "a", 0, 1},
        {"utf lead byte FF is one wide", StringUtil::findUTF, "\xFF" "a", "a", 0, 1},
        {"utf 4-byte lead", StringUtil::findUTF, "\xF0\x9F\x98\x80" "a", "a", 0, 4},
        {"utf truncated lead at end", StringUtil::findUTF, "ab\xFC", "b\xFC", 0, 1},
        {"empty pattern only on a zero byte", StringUtil::findUTF, withZero, "", 0, 2},
        {"empty pattern without zero byte", StringUtil::findUTF, "abc", "", 0, NONE},
    };
    for (const MultiByteCase& c : cases) {
        EXPECT_EQ(c.finder(c.text.data(), c.text.size(), c.pattern.c_str(), c.start), c.expected) << c.label;
    }
}

TEST(StringUtilSearch, OverloadsWithoutStartSearchFromTheBeginning) {
    EXPECT_EQ(StringUtil::findGBK("\xB0\xA1\xA1\x41", 4, "\xA1"), 2u);
    EXPECT_EQ(StringUtil::findUTF("\xE4\xB8\xAD\x41", 4, "A"), 3u);
}

TEST(StringUtilSearch, MultiByteSearchNeverReadsPastTheGivenLength) {
    // The length excludes the matching tail, so nothing may be found there.
    const char text[] = "abcdef";
    // "def" would need bytes 3 to 5, but the text ends after byte 3. "cd" fills bytes 2 and 3, and
    // a match that ends exactly at the limit still counts.
    EXPECT_EQ(StringUtil::findUTF(text, 4, "def"), NONE);
    EXPECT_EQ(StringUtil::findGBK(text, 4, "cd"), 2u);
}

TEST(StringUtilSearch, PlainFind) {
    EXPECT_EQ(StringUtil::find("hello", "lo", 0), 3u);
    // The start is inclusive: "lo" stands at 3, so a search from 3 finds it and one from 4 does
    // not.
    EXPECT_EQ(StringUtil::find("hello", "lo", 4), NONE);
    EXPECT_EQ(StringUtil::find("hello", "lo", 3), 3u);
    EXPECT_EQ(StringUtil::find("hello", "x", 0), NONE);
    EXPECT_EQ(StringUtil::find("hello", "h", 99), NONE);
    EXPECT_EQ(StringUtil::find("hello", "", 0), NONE);
    // Byte search: a match may begin inside a multi-byte character.
    EXPECT_EQ(StringUtil::find("\xE4\xB8\xAD", "\xB8", 0), 1u);
}

// The expected values treat a '<' and all up to the next '>' as one stretch. Where that stretch
// begins with a digit it stays whole, even with a tag inside it; once "<3>" is closed, the tag
// after it is removed.
TEST(StringUtilText, RemoveTag) {
    const std::pair<std::string, std::string> cases[] = {
        {"<b>bold</b> text", "bold text"},
        {"a<!-- note -->b", "ab"},
        {"a < b", "a < b"},
        {"x<y", "x<y"},
        {"1<2>3", "1<2>3"},
        {"<br/>line", "line"},
        {"<3 then <b>bold", "<3 then <b>bold"},
        {"<3> then <b>bold", "<3> then bold"},
        {"tail<", "tail<"},
        {"<>", "<>"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtil::removeTag(c.first.c_str()), c.second) << c.first;
}

TEST(StringUtilText, SplitKeepsEmptyPiecesSplit2DropsThem) {
    using V = std::vector<std::string>;
    // Blanks and line ends are cut from the last piece, so " c\n" gives "c". Earlier pieces keep
    // theirs, as " a " and " b " show below.
    EXPECT_EQ(StringUtil::split("a,,b, c\n", ","), (V{"a", "", "b", "c"}));
    EXPECT_EQ(StringUtil::split2("a,,b, c\n", ","), (V{"a", "b", "c"}));
    EXPECT_EQ(StringUtil::split("a,", ","), (V{"a", ""}));
    EXPECT_EQ(StringUtil::split2("a,", ","), (V{"a"}));
    EXPECT_EQ(StringUtil::split(",,,", ","), (V{"", "", "", ""}));
    EXPECT_EQ(StringUtil::split2(",,,", ","), V{});
    // Empty text gives no pieces, not one empty piece.
    EXPECT_EQ(StringUtil::split("", ","), V{});
    EXPECT_EQ(StringUtil::split("abc", ""), V{});
    EXPECT_EQ(StringUtil::split(" a :: b :: c ", "::"), (V{" a ", " b ", "c"}));
    EXPECT_EQ(StringUtil::split2("abc", ";"), (V{"abc"}));
}

TEST(StringUtilText, ToIntAcceptsOnlyCanonicalDecimal) {
    // The maximum reads the same as a refusal, so 18446744073709551614 is the largest number a
    // caller can tell from one. The number above the maximum is refused, not wrapped to 0.
    const std::pair<std::string, unsigned long> cases[] = {
        {"42", 42},
        {"0", 0},
        {"18446744073709551615", NONE},
        {"18446744073709551614", 18446744073709551614ul},
        {"18446744073709551616", NONE},
        {"042", NONE},
        {"0x2A", NONE},
        {" 42", NONE},
        {"+42", NONE},
        {"42a", NONE},
        {"-1", NONE},
        {"", NONE},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtil::to_int(c.first), c.second) << c.first;
}

TEST(StringUtilText, ReplaceAll) {
    // Matches are taken from the left without overlap: the first two letters become "b" and the
    // single "a" left over stays.
    EXPECT_EQ(StringUtil::replaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(StringUtil::replaceAll("a.b.c", ".", ""), "abc");
    // The search must go on behind the inserted text, or it would find a new "x" for ever.
    EXPECT_EQ(StringUtil::replaceAll("x", "x", "xx"), "xx");
    EXPECT_EQ(StringUtil::replaceAll("abab", "ab", "ba"), "baba");
    EXPECT_EQ(StringUtil::replaceAll("abc", "", "z"), "abc");
    EXPECT_EQ(StringUtil::replaceAll("abc", "q", "z"), "abc");
    EXPECT_EQ(StringUtil::replaceAll("", "a", "z"), "");
}

TEST(StringUtilText, TokName) {
    EXPECT_EQ(StringUtil::tokName("a/b\\c"), "c");
    EXPECT_EQ(StringUtil::tokName("a\\b/c"), "c");
    EXPECT_EQ(StringUtil::tokName("name"), "name");
    EXPECT_EQ(StringUtil::tokName("dir/"), "");
}

TEST(StringUtilText, ValueOfUsesDefaultStreamFormatting) {
    EXPECT_EQ(StringUtil::valueOf(true), "1");
    EXPECT_EQ(StringUtil::valueOf(false), "0");
    EXPECT_EQ(StringUtil::valueOf(-7), "-7");
    EXPECT_EQ(StringUtil::valueOf(4000000000u), "4000000000");
    EXPECT_EQ(StringUtil::valueOf(-9000000000l), "-9000000000");
    EXPECT_EQ(StringUtil::valueOf(18446744073709551615ul), "18446744073709551615");
    EXPECT_EQ(StringUtil::valueOf(0.1), "0.1");
    // Streams print six significant digits by default, so 1234567 is rounded and shown with an
    // exponent.
    EXPECT_EQ(StringUtil::valueOf(1234567.0), "1.23457e+06");
    EXPECT_EQ(StringUtil::valueOf(2.0), "2");
    EXPECT_EQ(StringUtil::valueOf("text"), "text");
}

TEST(StringUtilText, SmallTextHelpers) {
    EXPECT_EQ(StringUtil::removeBlank(" a\tb\r\nc d "), "abcd");
    std::string quoted = "abc";
    EXPECT_EQ(StringUtil::getStr(quoted), "'abc'");
    EXPECT_EQ(quoted, "'abc'");
    EXPECT_EQ(StringUtil::getStr("x y"), "'x y'");
    std::string mixed = "AbC-\xC4";
    // Changes its argument too. The byte C4 is no ASCII letter and must stay as it is.
    EXPECT_EQ(StringUtil::lower(mixed), "abc-\xC4");
    EXPECT_EQ(mixed, "abc-\xC4");
    EXPECT_TRUE(StringUtil::compare(std::string("a\0b", 3), std::string("a\0b", 3)));
    // The strings differ only behind the zero byte, so a comparison that stopped there would call
    // them equal.
    EXPECT_FALSE(StringUtil::compare(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_FALSE(StringUtil::compare("a", "A"));
}

}  // namespace
