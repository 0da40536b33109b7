#include "WorkerIds.h"

#include "FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tesslib {

const char* const WORKER_IDS_FILE = "tessworker.ids";
const char* const WORKER_LOG_FD_VARIABLE = "TESSWORKER_LOG_FD";

namespace {
// Far more than "uid=4294967294\ngid=4294967294\n".
const std::size_t RECORD_LIMIT = 256;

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
}  // namespace

bool read_worker_ids(const std::string& runPath, WorkerIds& ids, std::string& error) {
    const std::string path = runPath + "/" + WORKER_IDS_FILE;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return true;
    if (fd < 0) {
        error = path + ": " + fs::error_text(errno);
        return false;
    }
    struct stat info;
    char buffer[RECORD_LIMIT];
    ssize_t got = -1;
    if (::fstat(fd, &info) != 0) {
        error = path + ": " + fs::error_text(errno);
    } else if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + ": not a file of root's that only root may change";
    } else if ((got = ::read(fd, buffer, sizeof buffer)) < 0) {
        error = path + ": " + fs::error_text(errno);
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

}  // namespace tesslib
