#include "SetupWorkerUser.h"

#include "SetupFiles.h"
#include "SetupUtils.h"

#include <unistd.h>

#include <string>
#include <vector>

const std::string WORKER_USER = "tessworker";
const std::string WORKER_IDS_RECORD = "tessworker.ids";

namespace {
const std::string PASSWD = "/etc/passwd";
const std::string GROUP = "/etc/group";

// The fields of the entry named name in a passwd or group file, or none.
std::vector<std::string> entry(const std::string& file, const std::string& name) {
    std::string text;
    std::string error;
    if (!read_text_file(file, text, error)) return {};
    for (const std::string& line : split_lines(text)) {
        if (line.rfind(name + ":", 0) != 0) continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
            fields.push_back(line.substr(start, colon - start));
        }
        fields.push_back(line.substr(start));
        return fields;
    }
    return {};
}

bool is_id(const std::string& text) {
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos &&
           text.find_first_not_of('0') != std::string::npos && std::stoul(text) < 4294967295UL;
}

// Debian's and Red Hat's place for the shell of users nobody logs in as.
std::string no_login_shell() {
    for (const char* shell : {"/usr/sbin/nologin", "/sbin/nologin"}) {
        if (::access(shell, X_OK) == 0) return shell;
    }
    return "/bin/false";
}

// Through the guest's own useradd, which keeps its files, their locks and
// its shadow file consistent; its group is the user's own, or the one of
// that name when one is there already.
bool make_user(std::string& why) {
    if (!run_cmd_with_ret_code("command -v useradd >/dev/null 2>&1")) {
        why = "there is no useradd";
        return false;
    }
    const std::string group = entry(GROUP, WORKER_USER).empty() ? "--user-group" : "--gid " + WORKER_USER;
    std::string output;
    if (run_cmd_with_output("useradd --system --no-create-home --home-dir /nonexistent --shell " + no_login_shell() +
                                " " + group + " " + WORKER_USER + " 2>&1",
                            output)) {
        return true;
    }
    why = "useradd failed: " + trim(output);
    return false;
}
}  // namespace

bool record_worker_user(const std::string& run_dir) {
    std::string why;
    std::vector<std::string> user = entry(PASSWD, WORKER_USER);
    if (user.empty() && make_user(why)) user = entry(PASSWD, WORKER_USER);
    if (user.empty() && why.empty()) why = "it is not in \"" + PASSWD + "\" after useradd";
    if (!user.empty() && (user.size() < 4 || !is_id(user[2]) || !is_id(user[3]))) {
        why = "its entry in \"" + PASSWD + "\" has no ids other than root's";
    }
    if (why.empty() &&
        write_text_file(run_dir + "/" + WORKER_IDS_RECORD, "uid=" + user[2] + "\ngid=" + user[3] + "\n", 0644, why)) {
        return true;
    }
    print_line("[Warning] The workers' own user \"" + WORKER_USER + "\" could not be set up (" + why +
               "): tessworker runs as 65534 (nobody), which other programs may share.");
    return false;
}
