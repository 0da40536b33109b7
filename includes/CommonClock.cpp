// Apart from the date texts of CommonTime.cpp: the static listener takes
// only this object, not their locale and formatting code.
#include "Common.h"

#include <ctime>

long long Common::monotonic_ms() {
    struct timespec now = {};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
