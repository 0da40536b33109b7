/*
 * Appends formatted log4cplus events to a file that is opened on the first record and checked
 * through its descriptor before anything is written. A file that fails the checks is refused for
 * the life of the object, with one message on standard error, and later records are dropped. The
 * size is tracked in memory; once it passes the limit the file is closed and renamed to a numbered
 * backup, and the next record opens a new one.
 */
#include "GuardedLogFile.h"

#include "FileWrite.h"
#include "LogText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

namespace tesslib {
namespace log {

bool roll_over_files(const std::string& path, int backups) {
    // Works from the oldest down so that no backup is overwritten before it has moved: with 3
    // backups, .2 replaces .3, then .1 becomes .2. Missing backups are passed over.
    for (int i = backups - 1; i >= 1; --i) {
        (void)::rename((path + "." + std::to_string(i)).c_str(), (path + "." + std::to_string(i + 1)).c_str());
    }
    return ::rename(path.c_str(), (path + ".1").c_str()) == 0;
}

const char* not_own_log(const struct stat& st) {
    // A link count above 1 means the same file is also reachable under another name.
    const bool own = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
    return own ? nullptr : "it is not a regular file of this user with a name of its own";
}

std::string not_written(const std::string& path, const std::string& reason) {
    return "[Error] Records are not written to \"" + escape(path) + "\": " + reason;
}

GuardedLogFile::GuardedLogFile(const std::string& path, long maxFileSize, int backups)
    : path_(path), maxFileSize_(maxFileSize), backups_(backups) {}

// destructorImpl calls the virtual close(), so it has to run here, while the object is still a
// GuardedLogFile.
GuardedLogFile::~GuardedLogFile() { destructorImpl(); }

void GuardedLogFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed = true;
}

void GuardedLogFile::refuse(const std::string& reason) {
    refused_ = true;
    std::cerr << not_written(path_, reason) << std::endl;
}

bool GuardedLogFile::ensureOpen() {
    if (fd_ >= 0) return true;
    if (refused_) return false;
    // Not waiting keeps a planted named pipe from blocking the program.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        refuse(errno == ELOOP ? "it is a symbolic link" : tesslib::fs::error_text(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        refuse(tesslib::fs::error_text(errno));
    } else if (const char* problem = not_own_log(st)) {
        refuse(problem);
    } else {
        fd_ = fd;
        // Starts from what the file already holds, so content from earlier runs counts towards the
        // limit.
        size_ = st.st_size;
        return true;
    }
    ::close(fd);
    return false;
}

void GuardedLogFile::rollOver() {
    ::close(fd_);
    fd_ = -1;
    // The next record opens the file at path afresh, with the same guards.
    (void)roll_over_files(path_, backups_);
}

void GuardedLogFile::append(const log4cplus::spi::InternalLoggingEvent& event) {
    if (!ensureOpen()) return;
    const std::string& record = formatEvent(event);
    // As with log4cplus's own files, a failed write reaches no caller.
    if (tesslib::fs::write_all(fd_, record)) size_ += static_cast<off_t>(record.size());
    // Tested after the write, so a record is never split between files and a file may exceed the
    // limit by its last record.
    if (size_ > maxFileSize_) rollOver();
}

}  // namespace log
}  // namespace tesslib
