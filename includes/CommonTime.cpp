// Clock readings as text and back.
#include "Common.h"

#include <ctime>

namespace {
const char* const FULL_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";
const char* const COMPACT_DATE_FORMAT = "%Y%m%d";
const size_t DATE_BUFFER_SIZE = 80;

// strftime returns 0 when the text does not fit and leaves the buffer undefined, so the string is
// built from the returned length and comes out empty in that case.
std::string format_time(const tm& broken, const char* format) {
    char buffer[DATE_BUFFER_SIZE];
    const size_t length = std::strftime(buffer, sizeof buffer, format, &broken);
    return std::string(buffer, length);
}

std::string format_now(const char* format) {
    const time_t now = std::time(nullptr);
    // localtime hands back a pointer to storage that later calls overwrite, so the result is
    // formatted at once and not kept.
    return format_time(*std::localtime(&now), format);
}
}  // namespace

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

// Reads the text as local time. Text that does not match the format gives 0, the same value as the
// epoch, so a caller cannot tell the two apart. Anything after the seconds is not looked at.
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

// Positive when first is the later date: one minute later gives 60. Text that cannot be parsed
// counts as 0, the epoch, and so compares as earlier than any date after 1970.
int Common::compare_date(std::string const& first, std::string const& second) {
    return static_cast<int>(time_t_to_int(date_to_seconds(first) - date_to_seconds(second)));
}

// Current time minus date, so a date in the past gives a positive number and one in the future a
// negative number.
int Common::compare_current_date(std::string const& date) {
    return static_cast<int>(time_t_to_int(std::time(nullptr) - date_to_seconds(date)));
}
