/*
 * Pins the number, text and time conversions of Common to exact results, with the edge cases
 * callers may meet: the widest integers, negative values, bytes above 0x7F and texts that are no
 * numbers. The tests share no state.
 */
#include "Common.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(CommonConvert, IntegerAndDoubleTexts) {
    EXPECT_EQ(Common::int_to_string(-12), "-12");
    EXPECT_EQ(Common::int_to_string(4294967295u), "4294967295");
    EXPECT_EQ(Common::int_to_string(LONG_MIN), "-9223372036854775808");
    EXPECT_EQ(Common::int_to_string(ULONG_MAX), "18446744073709551615");
    EXPECT_EQ(Common::int_to_string(ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(Common::double_to_string(0.1), "0.1");
    // Six significant digits are kept, so larger values turn to exponent form.
    EXPECT_EQ(Common::double_to_string(1234567.0), "1.23457e+06");
    EXPECT_EQ(Common::double_to_string(2.0), "2");
}

// The pairs fit adding 0.5 to the hundredfold and cutting the fraction: 123.4 becomes 123.9 and
// gives 1.23, while -123.4 becomes -122.9 and gives -1.22.
TEST(CommonConvert, SetDoublePrecisionRoundsTowardTwoDecimals) {
    const std::pair<double, double> cases[] = {
        {1.234, 1.23}, {1.235, 1.24}, {99.999, 100.0}, {-1.234, -1.22}, {0.0, 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(Common::set_double_precision(c.first), c.second) << c.first;
}

TEST(CommonConvert, HexAndAsciiLists) {
    EXPECT_EQ(Common::int_dec_to_hex(255), "ff");
    EXPECT_EQ(Common::int_dec_to_hex(0), "0");
    EXPECT_EQ(Common::int_dec_to_hex(-1), "ffffffff");
    EXPECT_EQ(Common::string_to_ascii("AB"), "0x41,0x42");
    // As a signed char the byte is -28, and widening it to 32 bits fills the front with ones.
    EXPECT_EQ(Common::string_to_ascii("\xE4"), "0xffffffe4");
    EXPECT_EQ(Common::string_to_ascii(std::string("\0", 1)), "0x0");
    EXPECT_EQ(Common::string_to_ascii(""), "");
}

TEST(CommonConvert, StringToDoubleFollowsAtof) {
    EXPECT_DOUBLE_EQ(Common::string_to_double(""), 0.0);
    EXPECT_DOUBLE_EQ(Common::string_to_double("  2.5kg"), 2.5);
    EXPECT_DOUBLE_EQ(Common::string_to_double("-1e3"), -1000.0);
    EXPECT_DOUBLE_EQ(Common::string_to_double("abc"), 0.0);
}

TEST(CommonConvert, CaseMappingChangesOnlyAsciiLetters) {
    EXPECT_EQ(Common::str_to_upper("abC-9\xE4z"), "ABC-9\xE4Z");
    EXPECT_EQ(Common::str_to_lower("ABc-9\xC4Z"), "abc-9\xC4z");
}

TEST(CommonConvert, TimeTruncatesToLow32BitsSignExtended) {
    EXPECT_EQ(Common::time_t_to_int(1700000000L), 1700000000L);
    // Bit 31 becomes the sign here; below, bit 32 is dropped and 5 remains.
    EXPECT_EQ(Common::time_t_to_int(0x80000000L), -2147483648L);
    EXPECT_EQ(Common::time_t_to_int(0x100000005L), 5L);
    EXPECT_EQ(Common::time_t_to_int(-1L), -1L);
}

}  // namespace
