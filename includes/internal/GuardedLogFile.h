// A log file in a directory that anyone may write to (such as /tmp, where
// every program's log starts out), where another user may have planted a link
// or a file of their own under the log's name.
#ifndef TESSLIB_GUARDEDLOGFILE_H
#define TESSLIB_GUARDEDLOGFILE_H

#include <log4cplus/appender.h>

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace tesslib {
namespace log {

// Rolls the log file at path over: path.<backups - 1> to path.<backups>, ...,
// path to path.1. rename replaces whatever stands at the new name, a link
// included, without following it. A rename that fails (most often: no such
// backup yet) leaves things as they are, as log4cplus's rolling files do.
// True when path itself was moved away.
bool roll_over_files(const std::string& path, int backups);

// Why the file open with these attributes is no log to write to, or nullptr:
// only a regular file of this process's user with no other name is one.
const char* not_own_log(const struct stat& st);

// The error line for a log whose records are not written, for the reason.
std::string not_written(const std::string& path, const std::string& reason);

// Appends formatted records to path, rolling it over as log4cplus's rolling
// file appender does (path.1 to path.<backups>). The file is opened only when
// the first record comes, never through a symbolic link, and only when it is
// a regular file of this process's user with no other name. Anything else is
// reported once on standard error, and the records are dropped.
class GuardedLogFile : public log4cplus::Appender {
public:
    GuardedLogFile(const std::string& path, long maxFileSize, int backups);
    ~GuardedLogFile() override;
    void close() override;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    bool ensureOpen();
    void refuse(const std::string& reason);
    void rollOver();

    const std::string path_;
    const long maxFileSize_;
    const int backups_;
    int fd_ = -1;
    off_t size_ = 0;
    bool refused_ = false;
};

}  // namespace log
}  // namespace tesslib

#endif
