// Byte counts in binary and decimal units.
#include "Common.h"

#include <cmath>

namespace {
// Lifts every converted size a little, so that a rounded result never
// understates what is used.
const double SIZE_LIFT = 0.01;

// Any prefix outside 1 to 5 gives 1.0, so the byte count then passes through unscaled.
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
}  // namespace

BIN_POW_UNIT::BIN_POW_UNIT()
    : kilo(1ULL << 10), mega(1ULL << 20), giga(1ULL << 30), tera(1ULL << 40), peta(1ULL << 50) {}

DEC_POW_UNIT::DEC_POW_UNIT()
    : kilo(1000ULL), mega(1000000ULL), giga(1000000000ULL), tera(1000000000000ULL), peta(1000000000000000ULL) {}

void Common::convert_size(BIN_PREFIX& prefix, SIZE_PRECISION& precision, unsigned long long& bytes,
                          double& result) {
    // With precision 0 the lift is left out and ceil alone rounds up: at prefix 1, 2048 bytes give
    // exactly 2 and 2049 give 3.
    const double quotient = static_cast<double>(bytes) / divisor_of<BIN_POW_UNIT>(prefix);
    result = precision == 0 ? std::ceil(quotient) : round(quotient + SIZE_LIFT, precision);
}

void Common::convert_size(DEC_PREFIX& prefix, SIZE_PRECISION& precision, unsigned long long& bytes,
                          double& result) {
    // The lift goes in before precision is tested, so ceil sees it too: 2000 bytes at prefix 1
    // become 2.01 and then 3. With precision 2, 1234 bytes become 1.244 and then 1.24.
    const double lifted = static_cast<double>(bytes) / divisor_of<DEC_POW_UNIT>(prefix) + SIZE_LIFT;
    result = precision == 0 ? std::ceil(lifted) : round(lifted, precision);
}
