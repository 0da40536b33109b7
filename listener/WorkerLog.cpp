/*
 * Keeps one descriptor open across hand-offs and replaces it only when a check before the next
 * worker fails.
 */
#include "WorkerLog.h"

#include "MLog.h"
#include "WorkerIds.h"

#include <sys/stat.h>
#include <unistd.h>

WorkerLog::~WorkerLog() {
    if (fd_ >= 0) ::close(fd_);
}

bool WorkerLog::stillFits() const {
    struct stat held, named;
    // The path is checked with lstat, so a symbolic link there counts as another file and causes a
    // reopening.
    return ::fstat(fd_, &held) == 0 && held.st_size <= MLog::maxLogFileSize() - tesslib::WORKER_LOG_RESERVE &&
           ::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

int WorkerLog::descriptor() {
    if (fd_ >= 0 && stillFits()) return fd_;
    if (fd_ >= 0) ::close(fd_);
    std::string error;
    fd_ = MLog::openHeldLogFile(path_, tesslib::WORKER_LOG_RESERVE, error);
    return fd_;
}
