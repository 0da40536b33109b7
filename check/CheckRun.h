// Runs the checks side by side, each in a process of its own with a time
// limit of its own: a firewall client that hangs or a file system that
// does not answer costs that one check its verdict, never the others'.
#ifndef TESSKIT_CHECK_RUN_H
#define TESSKIT_CHECK_RUN_H

#include "CheckResult.h"

#include <functional>
#include <string>
#include <vector>

struct Check {
    std::string name;
    int limit_seconds;
    std::function<CheckResult()> judge;  // runs in a child process
};

// The results in the order of the checks.
std::vector<CheckResult> run_checks(const std::vector<Check>& checks);

#endif
