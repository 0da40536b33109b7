// Searching, splitting, markup removal and number texts.
#include "StringUtil.h"

#include <cerrno>
#include <cstdlib>
#include <string>

std::string StringUtil::tokName(std::string const& path) {
    const std::string::size_type separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

unsigned long StringUtil::to_int(std::string text) {
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 0);
    return std::to_string(value) == text ? value : static_cast<unsigned long>(-1);
}
