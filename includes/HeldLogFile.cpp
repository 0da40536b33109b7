#include "HeldLogFile.h"

#include "FileWrite.h"
#include "GuardedLogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tesslib {
namespace log {

namespace {
// Another process may roll the file between our open and our lock; each
// such roll costs one more attempt.
const int MAX_OPEN_ATTEMPTS = 4;
// A process holds the lock for a few renames at most. Anyone who may read the
// log may lock it too: one who holds it longer delays each opener this long,
// which then goes on without the lock rather than wait for ever.
const int LOCK_TRIES = 50;
const long LOCK_PAUSE_NS = 10 * 1000 * 1000;
// Root's records name clients and what they asked for: new files are for root
// alone. (An older log keeps the mode it has.)
const mode_t NEW_LOG_MODE = 0600;

// True once the lock is held; false when someone else kept it throughout, or
// when the file system takes no locks.
bool lock_briefly(int fd) {
    for (int tries = 0; tries < LOCK_TRIES; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        const struct timespec pause = {0, LOCK_PAUSE_NS};
        (void)::nanosleep(&pause, nullptr);  // cut short by a signal: one more try sooner
    }
    return false;
}

enum class Step { use, reopen, fail };

// Decides about the file open on fd: write to it, open the name again (it was
// rolled away by someone else, or by us just now), or give up.
Step settle(int fd, const std::string& path, long limit, int backups, std::string& error) {
    const bool locked = lock_briefly(fd);
    struct stat held, named;
    if (::fstat(fd, &held) != 0) {
        error = tesslib::fs::error_text(errno);
        return Step::fail;
    }
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        return Step::reopen;
    }
    if (const char* problem = not_own_log(held)) {
        error = problem;
        return Step::fail;
    }
    // Without the lock (kept by someone else) the file is rolled all the
    // same: a log that never rolls would fill the disk. One that cannot be
    // rolled is written on, whole.
    if (held.st_size > limit && roll_over_files(path, backups)) return Step::reopen;
    if (locked && ::flock(fd, LOCK_UN) != 0) {
        error = "cannot unlock it: " + tesslib::fs::error_text(errno);
        return Step::fail;
    }
    return Step::use;
}
}  // namespace

int open_rolled_log(const std::string& path, long maxFileSize, int backups, long reserve, std::string& error) {
    for (int attempt = 0; attempt < MAX_OPEN_ATTEMPTS; ++attempt) {
        const int fd = tesslib::fs::open_for_writing(path, O_APPEND | O_CREAT | O_NOFOLLOW, NEW_LOG_MODE);
        if (fd < 0) {
            error = errno == ELOOP ? "it is a symbolic link" : tesslib::fs::error_text(errno);
            return -1;
        }
        const Step step = settle(fd, path, maxFileSize - reserve, backups, error);
        if (step == Step::use) return fd;
        ::close(fd);
        if (step == Step::fail) return -1;
    }
    error = "it was replaced at every attempt to open it";
    return -1;
}

HeldLogFile::HeldLogFile(int fd) : fd_(fd) {}

HeldLogFile::~HeldLogFile() { destructorImpl(); }

void HeldLogFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed = true;
}

void HeldLogFile::append(const log4cplus::spi::InternalLoggingEvent& event) {
    // As with log4cplus's own files, a failed write reaches no caller.
    if (fd_ >= 0) (void)tesslib::fs::write_all(fd_, formatEvent(event));
}

}  // namespace log
}  // namespace tesslib
