// Clock readings as text and back, random values, size units, rounding and
// the search for free numbers.
#include "Common.h"

#include "Int32.h"

#include <sys/time.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_set>

namespace {
const char* const FULL_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";
const char* const COMPACT_DATE_FORMAT = "%Y%m%d";
const size_t DATE_BUFFER_SIZE = 80;
// Random strings avoid characters that are easily mistaken for one another.
const char* const RANDOM_ALPHABET = "2345678BCDEFGHIJKMNPQRSTUVWXYbcdefghijkmnpqrstuvwxy";
const int RANDOM_DRAW_RANGE = 255;
// Lifts every converted size a little, so that a rounded result never
// understates what is used.
const double SIZE_LIFT = 0.01;

std::string format_time(const tm& broken, const char* format) {
    char buffer[DATE_BUFFER_SIZE];
    const size_t length = std::strftime(buffer, sizeof buffer, format, &broken);
    return std::string(buffer, length);
}

std::string format_now(const char* format) {
    const time_t now = std::time(nullptr);
    return format_time(*std::localtime(&now), format);
}

// Low 32 bits of the seconds mixed with the microseconds of the time of day.
unsigned clock_noise() {
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(now.tv_sec) ^ static_cast<uint32_t>(now.tv_usec);
}

bool in_random_alphabet(int code) {
    return code > 0 && std::strchr(RANDOM_ALPHABET, code) != nullptr;
}

double power_of_ten(int exponent) { return std::pow(10.0, exponent); }

// Scales by 10^decimals with the exact power of ten on the side where it is
// exact, so that 0.3 rounded to one decimal stays 0.3.
double scale(double value, int decimals) {
    return decimals >= 0 ? value * power_of_ten(decimals) : value / power_of_ten(-decimals);
}

double unscale(double value, int decimals) {
    return decimals >= 0 ? value / power_of_ten(decimals) : value * power_of_ten(-decimals);
}

template <typename Units>
double divisor_of(int prefix) {
    const Units units;
    switch (prefix) {
        case 1: return static_cast<double>(units.kilo);
        case 2: return static_cast<double>(units.mega);
        case 3: return static_cast<double>(units.giga);
        case 4: return static_cast<double>(units.tera);
        case 5: return static_cast<double>(units.peta);
        default: return 1.0;
    }
}

int first_free(int low, int high, const int* begin, const int* end) {
    const std::unordered_set<int> taken(begin, end);
    for (long long candidate = low; candidate <= high; ++candidate) {
        if (taken.count(static_cast<int>(candidate)) == 0) return static_cast<int>(candidate);
    }
    return -1;
}
}  // namespace

BIN_POW_UNIT::BIN_POW_UNIT()
    : kilo(1ULL << 10), mega(1ULL << 20), giga(1ULL << 30), tera(1ULL << 40), peta(1ULL << 50) {}

DEC_POW_UNIT::DEC_POW_UNIT()
    : kilo(1000ULL), mega(1000000ULL), giga(1000000000ULL), tera(1000000000000ULL), peta(1000000000000000ULL) {}

std::string Common::time_t_to_string(long t) { return int_to_string(time_t_to_int(t)); }

std::string Common::date_to_string(long t) { return time_t_to_string(t); }

std::string Common::current_date_to_string() { return time_t_to_string(std::time(nullptr)); }

std::string Common::time_to_string(long t) { return int_to_string(t); }

std::string Common::current_time_to_string() { return time_to_string(std::time(nullptr)); }

std::string Common::format_date(tm* broken) {
    return broken == nullptr ? std::string() : format_time(*broken, FULL_DATE_FORMAT);
}

std::string Common::format_current_date() { return format_now(FULL_DATE_FORMAT); }

std::string Common::get_format_date() { return format_now(COMPACT_DATE_FORMAT); }

long Common::date_to_seconds(std::string const& date) {
    const time_t now = std::time(nullptr);
    tm broken = *std::localtime(&now);
    if (::strptime(date.c_str(), FULL_DATE_FORMAT, &broken) == nullptr) return 0;
    // The text carries no daylight-saving flag; the one of the current moment
    // would put dates of the other season an hour off, so let mktime decide.
    broken.tm_isdst = -1;
    return std::mktime(&broken);
}

long Common::date_to_seconds(long t) { return time_t_to_int(t); }

long Common::current_date_to_seconds() { return time_t_to_int(std::time(nullptr)); }

int Common::compare_date(std::string const& first, std::string const& second) {
    return static_cast<int>(time_t_to_int(date_to_seconds(first) - date_to_seconds(second)));
}

int Common::compare_current_date(std::string const& date) {
    return static_cast<int>(time_t_to_int(std::time(nullptr) - date_to_seconds(date)));
}

int Common::get_random() {
    std::srand(clock_noise());
    int value = 0;
    for (unsigned draws = clock_noise() & 31; draws > 0; --draws) value = std::rand();
    return value;
}

bool Common::rand_bool() {
    std::srand(static_cast<uint32_t>(std::rand()) + static_cast<uint32_t>(std::time(nullptr)));
    return (std::rand() & 1) != 0;
}

std::string Common::generate_random_string(unsigned long const& length) {
    std::string text;
    while (text.size() < length) {
        const int code = get_random() % RANDOM_DRAW_RANGE;
        if (in_random_alphabet(code)) text += static_cast<char>(code);
    }
    return text;
}

std::string Common::generate_upper_random_string(unsigned long const& length) {
    return str_to_upper(generate_random_string(length));
}

std::string Common::generate_lower_random_string(unsigned long const& length) {
    return str_to_lower(generate_random_string(length));
}

void Common::convert_size(BIN_PREFIX& prefix, SIZE_PRECISION& precision, unsigned long long& bytes,
                          double& result) {
    const double quotient = static_cast<double>(bytes) / divisor_of<BIN_POW_UNIT>(prefix);
    result = precision == 0 ? std::ceil(quotient) : round(quotient + SIZE_LIFT, precision);
}

void Common::convert_size(DEC_PREFIX& prefix, SIZE_PRECISION& precision, unsigned long long& bytes,
                          double& result) {
    const double lifted = static_cast<double>(bytes) / divisor_of<DEC_POW_UNIT>(prefix) + SIZE_LIFT;
    result = precision == 0 ? std::ceil(lifted) : round(lifted, precision);
}

double Common::round(double const& value, int const& decimals) {
    if (value == 0) return value;
    const double scaled = scale(value, decimals) + (value > 0 ? 0.5 : -0.5);
    return unscale(tesslib::num::truncate_to_int32(scaled), decimals);
}

int Common::getNewElement(int low, int high, int* values, unsigned long const& count) {
    return first_free(low, high, values, values == nullptr ? values : values + count);
}

int Common::getNewElement(int low, int high, std::vector<int>& values) {
    return first_free(low, high, values.data(), values.data() + values.size());
}

std::string Common::getNewElement(int low, int high, std::vector<std::string>& values) {
    std::vector<int> numbers;
    numbers.reserve(values.size());
    for (const std::string& text : values) numbers.push_back(string_to_int(text));
    return int_to_string(getNewElement(low, high, numbers));
}

int Common::get_min_lose_eum_in_array(std::list<int>& values, int start, int end, int step) {
    if (values.empty()) return start;
    if (static_cast<long long>(values.size()) == static_cast<long long>(end) - start + 1) return 0;
    values.sort();
    const int afterLast = static_cast<int>(static_cast<long long>(values.back()) + step);
    long long expected = start;
    for (const int value : values) {
        if (value != expected) return expected != 0 ? static_cast<int>(expected) : afterLast;
        expected += step;
    }
    return afterLast;
}
