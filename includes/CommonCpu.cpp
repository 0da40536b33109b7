// How busy the processors are, from two samples of the kernel's counters.
#include "Common.h"

#include "StringUtil.h"

#include <cstdio>
#include <sstream>

namespace {
// The aggregate line only (not cpu0, cpu1, ...), without its leading word.
const char* const CPU_LINE_COMMAND = "cat /proc/stat|egrep '^cpu[ ]+'|sed 's/^cpu[ ]\\+//g'";
const unsigned long SAMPLING_INTERVAL_MS = 500;
const int PERCENT_DECIMALS = 1;
// Fewer numbers than this mean the line is not the one expected.
const size_t MIN_CPU_FIELDS = 6;
const size_t IDLE_FIELD = 3;

void set_percentage(double share, double& value, char (&text)[sizeof CPU_T::busy_text]) {
    value = Common::round(share, PERCENT_DECIMALS);
    std::snprintf(text, sizeof text, "%s%%", Common::double_to_string(value).c_str());
}

// Adds the numbers of the aggregate line (without its leading word) to sample.
bool add_cpu_numbers(const std::string& numbers, CPU_TIME_T& sample) {
    if (numbers.empty()) return false;
    std::vector<std::string> fields;
    StringUtil::string_to_vector(numbers, " ", &fields);
    if (fields.size() < MIN_CPU_FIELDS) return false;
    for (const std::string& field : fields) sample.total += Common::string_to_double(field);
    sample.idle = Common::string_to_double(fields[IDLE_FIELD]);
    sample.work = sample.total - sample.idle;
    return true;
}

// What the command line makes of a /proc/stat text: the numbers of the
// first line that starts with "cpu" and blanks.
std::string aggregate_cpu_numbers(const std::string& procStat) {
    std::istringstream lines(procStat);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 4, "cpu ") != 0) continue;
        const std::string::size_type numbers = line.find_first_not_of(' ', 3);
        return numbers == std::string::npos ? "" : StringUtil::trim(line.substr(numbers));
    }
    return "";
}
}  // namespace

bool Common::get_work_cpu_time(CPU_TIME_T& sample) { return add_cpu_numbers(run_cmd_with_ret(CPU_LINE_COMMAND), sample); }

bool Common::add_cpu_time(std::string const& procStat, CPU_TIME_T& sample) {
    return add_cpu_numbers(aggregate_cpu_numbers(procStat), sample);
}

bool Common::set_cpu_shares(CPU_TIME_T const& first, CPU_TIME_T const& second, CPU_T& result) {
    result.busy = 0;
    result.idle = 0;
    // No tick counted between the samples (or counters that went back) leaves
    // nothing to measure: report it like a failed sample.
    const double elapsed = second.total - first.total;
    if (!(elapsed > 0)) return false;
    const double share = (second.work - first.work) / elapsed * 100;
    set_percentage(share, result.busy, result.busy_text);
    set_percentage(100 - share, result.idle, result.idle_text);
    return true;
}

void Common::get_cpu_t(CPU_T& result) {
    result.busy = 0;
    result.idle = 0;
    CPU_TIME_T first;
    if (!get_work_cpu_time(first)) return;
    msleep(SAMPLING_INTERVAL_MS);
    CPU_TIME_T second;
    if (!get_work_cpu_time(second)) return;
    set_cpu_shares(first, second, result);
}
