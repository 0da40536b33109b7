// Random numbers, truth values and strings.
#include "Common.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
// Random strings avoid characters that are easily mistaken for one another.
const char* const RANDOM_ALPHABET = "2345678BCDEFGHIJKMNPQRSTUVWXYbcdefghijkmnpqrstuvwxy";
const int RANDOM_DRAW_RANGE = 255;

// Low 32 bits of the seconds mixed with the microseconds of the time of day.
unsigned clock_noise() {
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(now.tv_sec) ^ static_cast<uint32_t>(now.tv_usec);
}

bool in_random_alphabet(int code) {
    return code > 0 && std::strchr(RANDOM_ALPHABET, code) != nullptr;
}
}  // namespace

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
