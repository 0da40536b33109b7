#include "ReportLimit.h"

long long monotonic_ms() {
    struct timespec now = {};
    // Only a bad clock id or address fails: neither is possible here.
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

std::string ReportLimit::admit(const std::string& text) {
    const time_t now = static_cast<time_t>(monotonic_ms() / 1000);
    if (reported_ && now - last_ < REPORT_INTERVAL_SECONDS) {
        ++heldBack_;
        return "";
    }
    reported_ = true;
    last_ = now;
    const unsigned long heldBack = heldBack_;
    heldBack_ = 0;
    return heldBack == 0 ? text : text + " (" + std::to_string(heldBack) + " more since the last report)";
}
