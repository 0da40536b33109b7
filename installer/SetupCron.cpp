// Root's crontab gets the package's two jobs. The table passes through a
// file in a directory only root can enter, and every step that fails says
// so: an installation whose jobs are missing must not look complete.
#include "SetupFiles.h"
#include "SetupStages.h"
#include "SetupUtils.h"

#include <algorithm>
#include <vector>

namespace {
const std::vector<std::string> JOB_KEYWORDS = {"tessclock", "tesspurge"};

// Built on use: RUN_DIR belongs to another unit, whose static
// initialisation may not have run yet when this one's does.
std::vector<std::string> cron_jobs() {
    return {"1 1 * * 0 " + RUN_DIR + "/tessclock", "0 2 * * * " + RUN_DIR + "/tesspurge"};
}

bool mentions_a_job(const std::string& line) { return mentions_any(line, JOB_KEYWORDS); }

// Exactly a line the installer writes: an owner's own line that names the
// installation's programs (a tesscheck of their own, another schedule) is
// the owner's.
bool is_added_job(const std::string& line) {
    std::string text = line;
    trim(text);
    for (const std::string& job : cron_jobs()) {
        if (text == job) return true;
    }
    return false;
}

// The captured listing never passes through a redirection, so it is read
// whether or not command output is being silenced. A user without a table
// is told so on standard error; that is an empty table, not a failure.
bool read_root_crontab(std::string& table, std::string& why) {
    if (!run_cmd_with_ret_code("command -v crontab >/dev/null 2>&1")) {
        why = "there is no crontab program (the cron package is not installed)";
        return false;
    }
    if (run_cmd_with_output("crontab -l 2>/dev/null", table)) return true;
    std::string message;
    run_cmd_with_output("crontab -l 2>&1 >/dev/null", message);
    if (message.find("no crontab for") != std::string::npos) {
        table.clear();
        return true;
    }
    why = "\"crontab -l\" failed" + (message.empty() ? std::string() : ": " + message);
    return false;
}

// Root's lines without those of an earlier installation, then the jobs.
std::string table_with_jobs(const std::string& table) { return edited_lines(table, mentions_a_job, cron_jobs()); }

bool install_table(const std::string& text, std::string& why) {
    if (run_on_private_file(text, "crontab", why)) return true;
    if (why.empty()) why = "\"crontab\" did not take the new table";
    return false;
}
}  // namespace

bool add_cron_jobs() {
    print_line("[Info] Adding jobs to cron. ");
    std::string table;
    std::string why;
    if (read_root_crontab(table, why) && install_table(table_with_jobs(table), why)) return true;
    print_line("[Warning] Failed to add jobs to cron: " + why + ".");
    print_manual_lines("\tPlease manually add these jobs to root's crontab: ", cron_jobs());
    return false;
}

bool remove_cron_jobs() {
    if (!run_cmd_with_ret_code("command -v crontab >/dev/null 2>&1")) return true;
    std::string table;
    std::string why;
    if (!read_root_crontab(table, why)) {
        print_line("[Warning] The cron jobs could not be removed: " + why + ".");
    } else {
        const std::vector<std::string> lines = split_lines(table);
        if (std::none_of(lines.begin(), lines.end(), is_added_job)) return true;
        if (install_table(edited_lines(table, is_added_job, {}), why)) return true;
        print_line("[Warning] The cron jobs could not be removed: " + why + ".");
    }
    print_manual_lines("\tPlease take these jobs out of root's crontab by hand: ", cron_jobs());
    return false;
}

std::vector<std::string> installed_cron_jobs() { return cron_jobs(); }

bool root_crontab(std::string& table, std::string& why) { return read_root_crontab(table, why); }
