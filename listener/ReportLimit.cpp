/*
 * Counts the events held back; the next one admitted carries their number, as "(5 more since the
 * last report)" after five, and the count restarts.
 */
#include "ReportLimit.h"

#include "Common.h"

std::string ReportLimit::admit(const std::string& text) {
    const time_t now = static_cast<time_t>(Common::monotonic_ms() / 1000);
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
