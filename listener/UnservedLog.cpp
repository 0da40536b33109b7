/*
 * Sums up closed connections per address until a line is due, then writes them all into one and
 * starts counting anew. The time of the last line outlives the counts and spaces the next.
 */
#include "UnservedLog.h"

#include "FairQueue.h"
#include "ReportLimit.h"

#include <arpa/inet.h>

#include <algorithm>

void UnservedLog::count(in_addr_t address) {
    ++total_;
    for (auto& entry : named_) {
        if (entry.first == address) {
            ++entry.second;
            return;
        }
    }
    // A ninth address is only summed up, while the eight named ones keep their own counts.
    if (named_.size() < NAMED) {
        named_.emplace_back(address, 1);
    } else {
        ++others_;
    }
}

time_t UnservedLog::dueIn(time_t now) const {
    if (total_ == 0) return -1;
    // After a line at 100, asking at 130 gives 30 and asking at 170 gives 0.
    return written_ ? std::max<time_t>(0, last_ + REPORT_INTERVAL_SECONDS - now) : 0;
}

std::string UnservedLog::take(time_t now) {
    // Covers both -1, nothing counted, and a wait still running.
    if (dueIn(now) != 0) return "";
    std::string line = "Closed " + std::to_string(total_) + (total_ == 1 ? " connection" : " connections") +
                       " unserved, not allowed or no place to wait (" + std::to_string(FairQueue::PER_ADDRESS) +
                       " per address, " + std::to_string(FairQueue::PER_NETWORK) + " per network, " +
                       std::to_string(FairQueue::TOTAL) + " in all):";
    const char* separator = " ";
    for (const auto& entry : named_) {
        struct in_addr address = {};
        address.s_addr = entry.first;
        // Copied at once, as inet_ntoa reuses its buffer on the next call.
        line += separator + std::string(::inet_ntoa(address)) + " (" + std::to_string(entry.second) + ")";
        separator = ", ";
    }
    if (others_ > 0) line += ", other addresses (" + std::to_string(others_) + ")";
    named_.clear();
    others_ = 0;
    total_ = 0;
    written_ = true;
    last_ = now;
    return line;
}
