#include "ReportLimit.h"

time_t monotonic_seconds() {
    struct timespec now = {};
    // Only a bad clock id or address fails: neither is possible here.
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

std::string ReportLimit::admit(const std::string& text) {
    const time_t now = monotonic_seconds();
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
