#include "Privileges.h"

#include "FileWrite.h"

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

namespace {
// The kernel's overflow ids, "nobody" and "nogroup" on Debian and Ubuntu and
// "nobody" on current Red Hat systems (CentOS 7 names it "nfsnobody"): by
// convention they own no file and run nothing else. Fixed numbers rather than
// a look-up: the program is static, and the C library's user look-up would
// load the guest's own NSS modules, which may not match it; the kernel needs
// no entry in /etc/passwd to switch to an id.
const uid_t WORKER_UID = 65534;
const gid_t WORKER_GID = 65534;

bool failed(const char* call, std::string& error) {
    error = std::string(call) + ": " + tesslib::fs::error_text(errno);
    return false;
}

bool started_as_root() {
    uid_t real, effective, saved;
    return ::getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0;
}
}  // namespace

bool drop_privileges(std::string& error) {
    if (started_as_root()) {
        // Groups first: once the user is no longer root, they cannot be changed.
        if (::setgroups(0, nullptr) != 0) return failed("setgroups", error);
        if (::setresgid(WORKER_GID, WORKER_GID, WORKER_GID) != 0) return failed("setresgid", error);
        if (::setresuid(WORKER_UID, WORKER_UID, WORKER_UID) != 0) return failed("setresuid", error);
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
