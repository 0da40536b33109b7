// Failures and shortages that the listener lives through are reported at
// once and then at most once a minute per kind, so that one lasting days
// does not fill the disk.
#ifndef TESSGATE_REPORTLIMIT_H
#define TESSGATE_REPORTLIMIT_H

#include <ctime>
#include <string>

const time_t REPORT_INTERVAL_SECONDS = 60;

// Lets the first of a run of like events be reported and then at most one
// in every REPORT_INTERVAL_SECONDS; it counts those it held back.
class ReportLimit {
public:
    // The text to report for this event, or empty when it is held back.
    std::string admit(const std::string& text);

private:
    bool reported_ = false;
    time_t last_ = 0;
    unsigned long heldBack_ = 0;
};

#endif
