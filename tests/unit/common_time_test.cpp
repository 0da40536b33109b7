/*
 * Checks Common's time, random, size, rounding and free-number helpers against fixed tables and
 * against the clock. Where a result depends on the current moment, the test reads std::time before
 * and after the call and requires the result to lie between the readings, brought to signed 32
 * bits by low32. use_zone changes the time zone of the whole process and the setting outlives the
 * test, so a test that relies on local time has to choose its own zone first.
 */
#include "Common.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <list>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
// Zones in POSIX TZ form, where the offset is what must be added to local time to reach UTC, so
// CET-1 lies one hour ahead.
const char* const UTC = "UTC0";
// Central European time with its daylight-saving rule, independent of tzdata.
const char* const CET = "CET-1CEST,M3.5.0,M10.5.0/3";
const char* const ALPHABET = "2345678BCDEFGHIJKMNPQRSTUVWXYbcdefghijkmnpqrstuvwxy";

void use_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

// Keeps the low 32 bits and reads them as signed: 2147483648 becomes -2147483648 and 4294967296
// becomes 0.
long low32(time_t t) { return static_cast<int32_t>(static_cast<uint32_t>(t)); }

std::string local_text(time_t t, const char* format) {
    char buffer[80];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, format, std::localtime(&t)));
}

// Also true for an empty text, so callers check the length separately.
bool only_from(const std::string& text, const std::string& allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}
}  // namespace

TEST(TimeTexts, ThirtyTwoBitAndFullWidthSeconds) {
    EXPECT_EQ("0", Common::time_t_to_string(4294967296L));
    EXPECT_EQ("-2147483648", Common::date_to_string(2147483648L));
    EXPECT_EQ("4294967296", Common::time_to_string(4294967296L));
    EXPECT_EQ("-1", Common::time_to_string(-1));
    EXPECT_EQ(5, Common::date_to_seconds(4294967301L));
    EXPECT_EQ(-2147483648L, Common::date_to_seconds(2147483648L));

    const time_t before = std::time(nullptr);
    const long date = std::stol(Common::current_date_to_string());
    const long full = std::stol(Common::current_time_to_string());
    const long seconds = Common::current_date_to_seconds();
    const time_t after = std::time(nullptr);
    for (const long value : {date, full, seconds}) {
        EXPECT_GE(value, low32(before));
        EXPECT_LE(value, low32(after));
    }
}

// The same March text gives 3600 seconds less in CET than in UTC: 1425193509 against 1425197109.
// In July the offset is two hours, so noon is 10:00 UTC. Text after a complete date and time is
// ignored; a missing time, another field order or an empty text gives 0.
TEST(DateToSeconds, ParsesLocalTimeInZonesWithAndWithoutDaylightSaving) {
    const struct {
        const char* zone;
        const char* text;
        long seconds;
    } cases[] = {
        {UTC, "2015-03-01 08:05:09", 1425197109L},
        {CET, "2015-03-01 08:05:09", 1425193509L},
        // Summer time, whatever the season of the moment the test runs in.
        {CET, "2015-07-01 12:00:00", 1435744800L},
        {CET, "2015-07-01 12:00:00 and more", 1435744800L},
        {UTC, "2015-03-01", 0},
        {CET, "01.03.2015 08:05:09", 0},
        {UTC, "", 0},
    };
    for (const auto& c : cases) {
        use_zone(c.zone);
        EXPECT_EQ(c.seconds, Common::date_to_seconds(c.text)) << c.zone << " " << c.text;
    }
}

TEST(DateComparison, DifferencesAcrossSeasonsAndAgainstNow) {
    use_zone(CET);
    EXPECT_EQ(309, Common::compare_date("2015-03-01 08:05:09", "2015-03-01 08:00:00"));
    EXPECT_EQ(-309, Common::compare_date("2015-03-01 08:00:00", "2015-03-01 08:05:09"));
    // 122 days lie between the two noons, but the change to summer time takes an hour away: 122 *
    // 86400 - 3600 = 10537200.
    EXPECT_EQ(1435744800 - 1425207600, Common::compare_date("2015-07-01 12:00:00", "2015-03-01 12:00:00"));
    EXPECT_EQ(1425193509, Common::compare_date("2015-03-01 08:05:09", "not a date"));

    for (const char* zone : {UTC, CET}) {
        use_zone(zone);
        // Bounded by the clock read before and after, however long the calls take.
        const time_t before = std::time(nullptr);
        const std::string hourAgo = local_text(before - 3600, "%Y-%m-%d %H:%M:%S");
        const int elapsed = Common::compare_current_date(hourAgo);
        const long sinceEpoch = Common::compare_current_date("not a date");
        const time_t after = std::time(nullptr);
        EXPECT_GE(elapsed, 3600) << zone;
        EXPECT_LE(elapsed, 3600 + (after - before)) << zone;
        EXPECT_GE(sinceEpoch, low32(before)) << zone;
        EXPECT_LE(sinceEpoch, low32(after)) << zone;
    }
}

TEST(DateFormatting, FullAndCompactFormatsOfLocalTime) {
    tm broken = {};
    broken.tm_year = 2015 - 1900;
    broken.tm_mon = 2;
    broken.tm_mday = 1;
    broken.tm_hour = 8;
    broken.tm_min = 5;
    broken.tm_sec = 9;
    EXPECT_EQ("2015-03-01 08:05:09", Common::format_date(&broken));
    EXPECT_EQ("", Common::format_date(nullptr));

    for (const char* zone : {UTC, CET}) {
        use_zone(zone);
        const time_t before = std::time(nullptr);
        const std::string current = Common::format_current_date();
        const std::string compact = Common::get_format_date();
        const time_t after = std::time(nullptr);
        // The pattern is needed beside the range checks because date_to_seconds also accepts text
        // with something after the date.
        EXPECT_TRUE(std::regex_match(current, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << current;
        EXPECT_GE(Common::date_to_seconds(current), low32(before)) << zone << " " << current;
        EXPECT_LE(Common::date_to_seconds(current), low32(after)) << zone << " " << current;
        // Either day is accepted, since midnight may pass between the two readings.
        EXPECT_TRUE(compact == local_text(before, "%Y%m%d") || compact == local_text(after, "%Y%m%d"))
            << zone << " " << compact;
    }
}

TEST(RandomValues, StringsHaveTheLengthAndOnlyTheUnambiguousAlphabet) {
    EXPECT_EQ("", Common::generate_random_string(0));
    const std::string sixteen = Common::generate_random_string(16);
    EXPECT_EQ(16u, sixteen.size());
    EXPECT_TRUE(only_from(sixteen, ALPHABET)) << sixteen;
    const std::string longer = Common::generate_random_string(400);
    EXPECT_EQ(400u, longer.size());
    EXPECT_TRUE(only_from(longer, ALPHABET)) << longer;

    const std::string upper = Common::generate_upper_random_string(64);
    EXPECT_EQ(64u, upper.size());
    EXPECT_TRUE(only_from(upper, "2345678BCDEFGHIJKMNPQRSTUVWXY")) << upper;
    const std::string lower = Common::generate_lower_random_string(64);
    EXPECT_EQ(64u, lower.size());
    EXPECT_TRUE(only_from(lower, "2345678bcdefghijkmnpqrstuvwxy")) << lower;
}

// get_random reseeds from the microseconds at every call: calls a few
// microseconds apart give unrelated values (0 when the clock asks for no draw).
TEST(RandomValues, NumbersChangeWithTheClockAndBooleansTakeBothValues) {
    std::set<int> values;
    bool seen[2] = {false, false};
    for (int i = 0; i < 200; ++i) {
        values.insert(Common::get_random());
        seen[Common::rand_bool() ? 1 : 0] = true;
        std::this_thread::sleep_for(std::chrono::microseconds(2));
    }
    EXPECT_GT(values.size(), 100u);
    EXPECT_TRUE(seen[0] && seen[1]);
}

// The expected values fit a lift of 0.01 added before rounding. With precision 0 the result is
// rounded up and binary units get no lift, so 1024 bytes give 1 and 1025 give 2; in decimal units
// 990 bytes make 0.99 + 0.01 = 1, while 991 make 1.001 and give 2. With decimals both kinds are
// lifted: 1500 / 1024 + 0.01 is about 1.475, reported as 1.47.
TEST(SizeConversion, BinaryAndDecimalUnitsWithTheLift) {
    const struct {
        int prefix;
        int precision;
        unsigned long long bytes;
        double binary;
        double decimal;
    } cases[] = {
        {0, 0, 0, 0, 1},
        {1, 0, 990, 1, 1},
        {1, 0, 991, 1, 2},
        {1, 0, 1000, 1, 2},
        {1, 0, 1024, 1, 2},
        {1, 0, 1025, 2, 2},
        {2, 0, 1048576, 1, 2},
        {2, 0, 1048577, 2, 2},
        {1, 2, 1024, 1.01, 1.03},
        {1, 1, 1024, 1.0, 1.0},
        {1, 2, 1500, 1.47, 1.51},
        {3, 1, 3ULL << 30, 3.0, 3.2},
        {5, 0, 18446744073709551615ULL, 16384, 18447},
    };
    for (const auto& c : cases) {
        BIN_PREFIX bin = static_cast<BIN_PREFIX>(c.prefix);
        DEC_PREFIX dec = static_cast<DEC_PREFIX>(c.prefix);
        SIZE_PRECISION precision = static_cast<SIZE_PRECISION>(c.precision);
        unsigned long long bytes = c.bytes;
        double result = -1;
        Common::convert_size(bin, precision, bytes, result);
        EXPECT_DOUBLE_EQ(c.binary, result) << c.prefix << "/" << c.precision << "/" << c.bytes;
        Common::convert_size(dec, precision, bytes, result);
        EXPECT_DOUBLE_EQ(c.decimal, result) << c.prefix << "/" << c.precision << "/" << c.bytes;
    }
}

TEST(SizeConversion, UnitTables) {
    const BIN_POW_UNIT bin;
    const DEC_POW_UNIT dec;
    EXPECT_EQ((std::vector<uint64_t>{1ULL << 10, 1ULL << 20, 1ULL << 30, 1ULL << 40, 1ULL << 50}),
              (std::vector<uint64_t>{bin.kilo, bin.mega, bin.giga, bin.tera, bin.peta}));
    EXPECT_EQ((std::vector<uint64_t>{1000ULL, 1000000ULL, 1000000000ULL, 1000000000000ULL, 1000000000000000ULL}),
              (std::vector<uint64_t>{dec.kilo, dec.mega, dec.giga, dec.tera, dec.peta}));
}

// A half moves away from zero, yet 1.005 to two places gives 1.0 because its nearest double lies
// slightly below 1.005. A negative count rounds left of the point: 1234.5 with -2 gives 1200.
TEST(Rounding, HalfAwayFromZeroWithinThirtyTwoBits) {
    const struct {
        double value;
        int decimals;
        double rounded;
    } cases[] = {
        {2.5, 0, 3},         {-2.5, 0, -3},       {1.005, 2, 1.0},   {0.3, 1, 0.3},
        {33.3333, 1, 33.3},  {0.05, 1, 0.1},    {1234.5, -2, 1200}, {0.0, 3, 0.0},
        {1e12, 0, 2147483647.0}, {-1e12, 0, -2147483648.0},
    };
    for (const auto& c : cases) {
        // Exact equality: the results are the doubles nearest the decimal texts.
        EXPECT_EQ(c.rounded, Common::round(c.value, c.decimals)) << c.value << " to " << c.decimals;
    }
}

TEST(FreeNumbers, FirstCandidateNotTaken) {
    const struct {
        int low, high;
        std::vector<int> taken;
        int expected;
    } cases[] = {
        {1, 5, {1, 2, 4}, 3},
        {1, 3, {1, 2, 3}, -1},
        {5, 4, {}, -1},
        {-2, 2, {-2, 0}, -1},
        {2147483646, 2147483647, {2147483646, 2147483647}, -1},
        {2147483646, 2147483647, {2147483646}, 2147483647},
    };
    for (auto c : cases) {
        EXPECT_EQ(c.expected, Common::getNewElement(c.low, c.high, c.taken)) << c.low << ".." << c.high;
        EXPECT_EQ(c.expected, Common::getNewElement(c.low, c.high, c.taken.data(), c.taken.size()));
    }
    int array[] = {1, 2, 3};
    // The count limits the search to 1 and 2, so the 3 stored behind them is not taken.
    EXPECT_EQ(3, Common::getNewElement(1, 5, array, 2));
    EXPECT_EQ(1, Common::getNewElement(1, 5, nullptr, 0));

    std::vector<std::string> texts{"1", "2", "x", "4"};
    // 0 is passed over although no element reads "0", which fits "x" being converted to 0 as atoi
    // does. With 1 and 2 taken too, 0..2 has nothing free.
    EXPECT_EQ("3", Common::getNewElement(0, 5, texts));
    EXPECT_EQ("-1", Common::getNewElement(0, 2, texts));
}

// The list is sorted in place, which the after column checks. When 1..5 already has its five
// members the result is 0 and the list keeps its descending order. An empty list gives the start
// value, and with step 2 the list 0, 2, 6 lacks 4.
TEST(MissingSequenceMember, WalksTheSortedList) {
    const struct {
        std::list<int> values;
        int start, end, step;
        int expected;
        std::list<int> after;
    } cases[] = {
        {{3, 1, 2}, 1, 10, 1, 4, {1, 2, 3}},
        {{1, 2, 4}, 1, 10, 1, 3, {1, 2, 4}},
        {{}, 7, 10, 1, 7, {}},
        {{5, 4, 3, 2, 1}, 1, 5, 1, 0, {5, 4, 3, 2, 1}},
        {{0, 2, 6}, 0, 10, 2, 4, {0, 2, 6}},
        // A gap at the value 0 is reported after the largest member instead.
        {{2, 1}, 0, 10, 1, 3, {1, 2}},
    };
    // Works on a copy, because the table is const and the call reorders the list.
    for (auto c : cases) {
        EXPECT_EQ(c.expected, Common::get_min_lose_eum_in_array(c.values, c.start, c.end, c.step)) << c.start;
        EXPECT_EQ(c.after, c.values);
    }
}
