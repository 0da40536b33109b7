// Shell command runners, the log-level redirection rule and the two waits.
#include "Common.h"

#include "Constants.h"
#include "LogSettings.h"
#include "LogText.h"
#include "MLog.h"
#include "StringUtil.h"
#include "SystemText.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
// Command lines holding this word manage their own output.
const char* const STOP_GUESTS = "stop_guests";

// Above level 1 the output of commands and stderr is dropped; at 1 and below it stays visible.
bool output_is_discarded() { return G_LOG_LEVEL > 1; }
}  // namespace

// Captures only what the command writes to stdout. A failed popen yields the same empty string as
// a silent command, and the exit status is dropped, so callers that need success or failure use
// run_cmd_with_ret_code.
std::string Common::run_cmd_with_ret(std::string const& cmd) {
    const std::string label = "Common::run_cmd_with_ret";
    mlog->printEnterFN(label);
    mlog->printVarWithWrap(label, "Command", tesslib::log::escape(cmd));
    std::string output;
    FILE* stream = ::popen(cmd.c_str(), "r");
    if (stream == nullptr) {
        mlog->printVar(label, "Result Status", "unsuccessful");
    } else {
        output = tesslib::sys::read_all(stream);
        ::pclose(stream);
    }
    mlog->printVar(label, "Results", tesslib::log::escape(output));
    mlog->printExitFN(label);
    return StringUtil::trim(output);
}

// True only for a status of exactly 0: a non-zero exit, a death by signal and a shell that could
// not start all give false.
bool Common::run_cmd_with_ret_code(std::string const& cmd) {
    const std::string label = "Common::run_cmd_with_ret_code";
    const std::string effective = output_is_discarded() ? app_redirect_to_null_string(cmd) : cmd;
    mlog->printVarWithWrap(label, "Command", tesslib::log::escape(effective));
    const bool ok = std::system(effective.c_str()) == 0;
    mlog->printVar(label, "Result Status", ok ? "successful" : "unsuccessful");
    return ok;
}

std::string Common::app_redirect_to_null_string(std::string const& cmd) {
    // A '>' anywhere counts, even inside quotes or as part of "2>&1", so such a command keeps its
    // own output handling.
    if (cmd.find('>') != std::string::npos || cmd.find(STOP_GUESTS) != std::string::npos) return cmd;
    return cmd + REDIRECT_SUFFIX;
}

void Common::redirect_stderr() {
    if (output_is_discarded() && std::freopen("/dev/null", "w", stderr) == nullptr) {
        // Standard error stays where it was.
    }
}

bool Common::is_run_super_user() { return ::getuid() == 0; }

// Kept on purpose: spins on processor time (clock), not wall time, as callers rely on it.
void Common::wait(int const& seconds) {
    // Summed in 64 bits so that long waits do not overflow. With CLOCKS_PER_SEC at 1,000,000, 3
    // seconds add 3,000,000 ticks; zero or negative seconds end the loop at once.
    const int64_t target = static_cast<int64_t>(std::clock()) + static_cast<int64_t>(seconds) * CLOCKS_PER_SEC;
    mlog->printTraceMsg("Starting countdown... " + int_to_string(seconds) + "s... ");
    while (static_cast<int64_t>(std::clock()) < target) {
    }
}

void Common::msleep(unsigned long const& milliseconds) {
    struct timespec interval;
    interval.tv_sec = static_cast<int32_t>(milliseconds / 1000);
    // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms
    // becomes 1 s and 500,000,000 ns.
    interval.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
    // On a signal nanosleep stores the time still left in the same struct, so the next call sleeps
    // only the rest. An error other than EINTR ends the wait.
    while (::nanosleep(&interval, &interval) != 0 && errno == EINTR) {
    }
}
