// Connections closed unserved, because their address may not connect or
// too many waited, counted per client address. The first is logged at once, later ones at most once in
// REPORT_INTERVAL_SECONDS, all that were counted meanwhile in one line.
#ifndef TESSGATE_UNSERVEDLOG_H
#define TESSGATE_UNSERVEDLOG_H

#include <netinet/in.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

class UnservedLog {
public:
    // Addresses named in one line; the rest are summed up, so that a flood
    // from many addresses neither grows the line nor the listener.
    static constexpr size_t NAMED = 8;

    void count(in_addr_t address);
    // The line due at now, or empty: nothing counted, or the last line is
    // younger than REPORT_INTERVAL_SECONDS. What it reports is forgotten.
    std::string take(time_t now);
    // Seconds from now until the counted ones are due; -1 when none are.
    time_t dueIn(time_t now) const;

private:
    std::vector<std::pair<in_addr_t, unsigned long>> named_;
    unsigned long others_ = 0;
    unsigned long total_ = 0;
    bool written_ = false;
    time_t last_ = 0;
};

#endif
