#include "Privileges.h"

#include "FileWrite.h"
#include "WorkerIds.h"

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {
bool failed(const char* what, std::string& error) {
    error = std::string(what) + ": " + tesslib::fs::error_text(errno);
    return false;
}

bool started_as_root() {
    uid_t real, effective, saved;
    return ::getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0;
}
}  // namespace

// The listener starts every worker as the workers' user already; a worker
// started as root by hand gives root up itself.
bool drop_privileges(const std::string& runPath, std::string& error) {
    if (started_as_root()) {
        tesslib::WorkerIds ids;
        if (!tesslib::read_worker_ids(runPath, ids, error)) return false;
        // Groups first: once the user is no longer root, they cannot be changed.
        if (::setgroups(0, nullptr) != 0) return failed("setgroups", error);
        if (::setresgid(ids.gid, ids.gid, ids.gid) != 0) return failed("setresgid", error);
        if (::setresuid(ids.uid, ids.uid, ids.uid) != 0) return failed("setresuid", error);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("prctl(PR_SET_NO_NEW_PRIVS)", error);
    // Every id changed, saved ones included, and no capability left to change them back.
    if (started_as_root()) {
        error = "the process is still root";
        return false;
    }
    if (::setuid(0) == 0 || ::setgid(0) == 0) {
        error = "root could be taken back";
        return false;
    }
    return true;
}
