#include "Privileges.h"

#include "FileWrite.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {
// Where the installer recorded no user of the workers' own (a package run
// where it was staged, or installed by an earlier installer): the kernel's
// overflow ids, "nobody" and "nogroup" on Debian and Ubuntu and "nobody" on
// current Red Hat systems, which by convention own no file. Other daemons
// may run as them too, so this is only the fall-back.
const uid_t OVERFLOW_UID = 65534;
const gid_t OVERFLOW_GID = 65534;
// Far more than "uid=4294967294\ngid=4294967294\n".
const std::size_t RECORD_LIMIT = 256;

struct Ids {
    uid_t uid = OVERFLOW_UID;
    gid_t gid = OVERFLOW_GID;
};

bool failed(const char* what, std::string& error) {
    error = std::string(what) + ": " + tesslib::fs::error_text(errno);
    return false;
}

// One "name=N" line of the record: a number in 1..2^32-2, never root's.
bool record_value(const std::string& text, const std::string& name, unsigned long& value) {
    const std::string key = name + "=";
    const std::size_t start = text.rfind(key, 0) == 0 ? 0 : text.find("\n" + key);
    if (start == std::string::npos) return false;
    const std::size_t digits = start + (start == 0 ? 0 : 1) + key.size();
    const std::size_t end = text.find('\n', digits);
    const std::string number = text.substr(digits, end == std::string::npos ? std::string::npos : end - digits);
    if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoul(number);
    return value > 0 && value < 4294967295UL;
}

// The ids of the workers' user, read without the C library's user look-up:
// the program is static, and that look-up would load the guest's own NSS
// modules. The record must be root's and changed by nobody else, and is
// never read through a link. False, with why in error, when it is there
// but cannot be trusted or read.
bool workers_ids(const std::string& runPath, Ids& ids, std::string& error) {
    const std::string path = runPath + "/" + WORKER_IDS_FILE;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return true;
    if (fd < 0) return failed(path.c_str(), error);
    struct stat info;
    char buffer[RECORD_LIMIT];
    ssize_t got = -1;
    if (::fstat(fd, &info) != 0) {
        failed(path.c_str(), error);
    } else if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + ": not a file of root's that only root may change";
    } else if ((got = ::read(fd, buffer, sizeof buffer)) < 0) {
        failed(path.c_str(), error);
    }
    ::close(fd);
    if (got < 0) return false;
    const std::string text(buffer, static_cast<std::size_t>(got));
    unsigned long uid = 0;
    unsigned long gid = 0;
    if (!record_value(text, "uid", uid) || !record_value(text, "gid", gid)) {
        error = path + ": no valid uid and gid";
        return false;
    }
    ids.uid = static_cast<uid_t>(uid);
    ids.gid = static_cast<gid_t>(gid);
    return true;
}

bool started_as_root() {
    uid_t real, effective, saved;
    return ::getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0;
}
}  // namespace

const char* const WORKER_IDS_FILE = "tessworker.ids";

bool drop_privileges(const std::string& runPath, std::string& error) {
    if (started_as_root()) {
        Ids ids;
        if (!workers_ids(runPath, ids, error)) return false;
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
