// Number texts and byte-wise case conversions.
#include "Common.h"

#include "Int32.h"
#include "Streamed.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace {
using tesslib::text::streamed;

std::string map_letters(const std::string& text, int (*convert)(int)) {
    std::string mapped = text;
    for (char& c : mapped) {
        // The cctype functions are undefined for negative values, which a plain char of 0x80 or
        // more can hold.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte)) c = static_cast<char>(convert(byte));
    }
    return mapped;
}
}  // namespace

std::string Common::int_to_string(int const& value) { return streamed(value); }
std::string Common::int_to_string(unsigned int const& value) { return streamed(value); }
std::string Common::int_to_string(long const& value) { return streamed(value); }
std::string Common::int_to_string(unsigned long const& value) { return streamed(value); }
std::string Common::int_to_string(unsigned long long const& value) { return streamed(value); }
std::string Common::double_to_string(double const& value) { return streamed(value); }

double Common::set_double_precision(double const& value) {
    // Adding half a hundredth before the cut rounds positive values: 1.239 becomes 1.244, then
    // 124.4, 124 and finally 1.24.
    return tesslib::num::truncate_to_int32((value + 0.005) * 100) / 100.0;
}

// Gives lower-case digits without "0x". A negative value prints as its two's complement, so -1
// gives ffffffff.
std::string Common::int_dec_to_hex(int const& value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

double Common::string_to_double(std::string const& text) {
    // atof ignores text after the number and gives 0 when none leads the text, so 0 can also mean
    // unreadable input.
    return text.empty() ? 0.0 : std::atof(text.c_str());
}

std::string Common::string_to_ascii(std::string const& text) {
    std::string listed;
    for (const char byte : text) {
        if (!listed.empty()) listed += ",";
        // "AB" gives "0x41,0x42". Bytes from 0x80 up are negative as int8_t and print
        // sign-extended: 0xe9 is listed as 0xffffffe9.
        listed += "0x" + int_dec_to_hex(static_cast<int8_t>(byte));
    }
    return listed;
}

std::string Common::str_to_upper(std::string const& text) { return map_letters(text, std::toupper); }
std::string Common::str_to_lower(std::string const& text) { return map_letters(text, std::tolower); }

long Common::time_t_to_int(long t) {
    // Keeps the low 32 bits and reads them as signed: 2147483647 passes unchanged, 2147483648
    // becomes -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(t));
}
