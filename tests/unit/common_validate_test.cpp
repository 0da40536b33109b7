/*
 * Checks the address, domain, character-class and parity predicates of Common, mostly through
 * tables pairing an input with the expected answer. Log output is tested as well: a LogCapture is
 * created before the calls, and count_of then counts the messages in the collected text. Strings
 * with an embedded NUL have a test of their own, since a plain C string would end at that byte.
 */
#include "Common.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <string>

using tesstest::LogCapture;

namespace {
size_t count_of(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}
}  // namespace

TEST(IpAddresses, AcceptanceIsThatOfTheSystemParser) {
    const struct {
        const char* text;
        bool v4;
        bool v6;
    } cases[] = {
        {"10.0.0.1", true, false},   {"255.255.255.255", true, false}, {"256.1.1.1", false, false},
        {"10.0.0", false, false},    {"10.0.0.1 ", false, false},      {"::1", false, true},
        {"fe80::1:2", false, true},  {"::ffff:10.0.0.1", false, true}, {"1::2::3", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v4, Common::is_ipv4_addr(c.text)) << c.text;
        EXPECT_EQ(c.v6, Common::is_ipv6_addr(c.text)) << c.text;
    }
}

TEST(IpAddresses, EachRejectionIsLoggedAtFatalLevel) {
    LogCapture log(2);
    EXPECT_FALSE(Common::is_ipv4_addr("256.1.1.1"));
    EXPECT_FALSE(Common::is_ipv4_addr("10.0.0"));
    EXPECT_FALSE(Common::is_ip_addr(6, "10.0.0.1"));
    EXPECT_FALSE(Common::is_ip_addr(4, nullptr));
    EXPECT_TRUE(Common::is_ip_addr(4, "10.0.0.1"));
    EXPECT_FALSE(Common::is_ip_addr(5, "10.0.0.1"));
    const std::string text = log.text();
    // The two bad v4 texts, the v4 text offered as type 6 and the null pointer make four; type 5
    // produces the other message instead.
    EXPECT_EQ(4u, count_of(text, "[FATAL] Invalid ip address"));
    EXPECT_EQ(1u, count_of(text, "[FATAL] Invalid ip type"));
}

TEST(WholeStrings, ValidTextFollowedByANulByteIsRejected) {
    using namespace std::string_literals;
    LogCapture log(2);
    // The s suffix keeps the full length of the literal, so the string holds the NUL and what
    // follows; read as a C string it would be the valid 1.2.3.4.
    EXPECT_FALSE(Common::is_ipv4_addr("1.2.3.4\0; rm -rf /"s));
    EXPECT_FALSE(Common::is_ipv4_addr("1.2.3.4\0"s));
    EXPECT_FALSE(Common::is_ipv6_addr("::1\0"s));
    EXPECT_EQ(3u, count_of(log.text(), "[FATAL] Invalid ip address"));
    EXPECT_FALSE(Common::is_domain("example.com\0.evil.org"s));
    EXPECT_FALSE(Common::is_domain("example.com\0"s));
    for (const std::string& text : {"12\0"s, "ab\0"s, "a1\0"s, "a.b\0"s}) {
        EXPECT_FALSE(Common::is_digital(text) || Common::is_alpha(text) || Common::is_alpha_or_digit(text) ||
                     Common::is_alpha_or_digit_or_dot_or_hyphen_or_underscore(text) || Common::is_domain_block(text))
            << text.c_str();
    }
}

TEST(IpSegment, FirstTwoFieldsOrUnchangedOutput) {
    std::string prefix = "unchanged";
    EXPECT_TRUE(Common::get_ipseg("10.20.30.40", prefix));
    EXPECT_EQ("10.20", prefix);
    // Empty fields are skipped, so the first two that hold text are a and b.
    EXPECT_TRUE(Common::get_ipseg(".a..b.", prefix));
    EXPECT_EQ("a.b", prefix);
    for (const char* bad : {"", "nodot", "single."}) {
        prefix = "unchanged";
        EXPECT_FALSE(Common::get_ipseg(bad, prefix)) << bad;
        EXPECT_EQ("unchanged", prefix) << bad;
    }
}

// A name needs at least two labels, and a digit in the last one is refused. A dot at either end of
// example.com and trailing newlines are tolerated. The 70-character label plus a dot and 9 letters
// makes 80 characters, which passes; one more is refused.
TEST(DomainNames, LabelRulesAndLengthLimit) {
    const std::string label70(70, 'a');
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"example.com", true},        {"a-b.example.org", true},  {"123.example.com", true},
        {".example.com", true},       {"example.com.", true},     {"example.com\n\n", true},
        {label70 + ".abcdefghi", true}, {label70 + ".abcdefghij", false},
        {"com", false},               {"example..com", false},    {"example.c0m", false},
        {"-a.com", false},            {"a-.com", false},          {"a_b.com", false},
        {".com", false},              {"", false},                {"example.com-", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, Common::is_domain(c.name)) << c.name;
}

// is_alpha_and_digit wants at least one letter and one digit but lets other characters through, as
// a-1 shows. The named column refuses a dot at either end yet allows a leading hyphen, which
// is_domain_block rejects.
TEST(CharacterClasses, PredicatesOnTable) {
    // digital, alpha, alpha_or_digit, alpha_and_digit, dot/hyphen/underscore
    const struct {
        const char* text;
        bool digital, alpha, alnum, both, named, block;
    } cases[] = {
        {"", false, false, false, false, false, false},
        {"123", true, false, true, false, true, true},
        {"abc", false, true, true, false, true, true},
        {"a1", false, false, true, true, true, true},
        {"a-1", false, false, false, true, true, true},
        {"a.b_c-d", false, false, false, false, true, false},
        {".a", false, false, false, false, false, false},
        {"a.", false, false, false, false, false, false},
        {"a b", false, false, false, false, false, false},
        {"-ab", false, false, false, false, true, false},
        {"\xe4\xb8\xad", false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.digital, Common::is_digital(c.text)) << c.text;
        EXPECT_EQ(c.alpha, Common::is_alpha(c.text)) << c.text;
        EXPECT_EQ(c.alnum, Common::is_alpha_or_digit(c.text)) << c.text;
        EXPECT_EQ(c.both, Common::is_alpha_and_digit(c.text)) << c.text;
        EXPECT_EQ(c.named, Common::is_alpha_or_digit_or_dot_or_hyphen_or_underscore(c.text)) << c.text;
        EXPECT_EQ(c.block, Common::is_domain_block(c.text)) << c.text;
    }
}

TEST(OddNumbers, LowestBitDecides) {
    // Negative odd numbers have the lowest bit set too, whereas -3 % 2 is -1 and would fail a
    // comparison with 1.
    for (const int odd : {1, 3, -3, 2147483647, -2147483647}) EXPECT_TRUE(Common::is_odd_number(odd)) << odd;
    for (const int even : {0, 2, -2, -2147483647 - 1}) EXPECT_FALSE(Common::is_odd_number(even)) << even;
}
