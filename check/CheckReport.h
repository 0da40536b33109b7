// The checks' results in each form tesscheck gives them: one line per check
// for a person, JSON for scripts, a monitoring plugin's status line for
// Nagios, Icinga and their kin, and node_exporter's textfile for
// Prometheus.
#ifndef TESSKIT_CHECK_REPORT_H
#define TESSKIT_CHECK_REPORT_H

#include "CheckResult.h"

#include <ctime>
#include <string>
#include <vector>

// How the results add up: worst of any failure, else of any warning.
enum class Overall { Ok, Warned, Failed };

Overall overall_of(const std::vector<CheckResult>& results);

// Exit statuses. The default and JSON forms' 0, 1 (a check failed) and 2
// (warnings only) are the ones scripts were given first and stay; the
// plugin's are the monitoring plugins' guidelines: 0 OK, 1 WARNING,
// 2 CRITICAL. Either way 3 is a run that could not judge.
const int EXIT_UNKNOWN = 3;
int exit_status(Overall overall);
int plugin_status(Overall overall);

void print_lines(const std::vector<CheckResult>& results);
void print_json(const std::vector<CheckResult>& results);
// The status line, the worst checks first, then the performance data;
// every check's line after it, as the plugins' long output.
void print_nagios(const std::vector<CheckResult>& results, long run_milliseconds);
// The metrics as node_exporter's textfile collector reads them.
std::string textfile_metrics(const std::vector<CheckResult>& results, std::time_t ran_at, long run_milliseconds);

#endif
