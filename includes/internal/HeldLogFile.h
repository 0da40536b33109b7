// A log file opened once, before the program gives up the rights that opening
// and rolling it need (the worker serves as an unprivileged user), and then
// written through that descriptor to the end.
#ifndef TESSLIB_HELDLOGFILE_H
#define TESSLIB_HELDLOGFILE_H

#include <log4cplus/appender.h>

#include <string>

namespace tesslib {
namespace log {

// Opens the log file at path for appending, rolled over first (path.1 to
// path.<backups>, as log4cplus's rolling files do) when it holds more than
// maxFileSize - reserve bytes, so that reserve bytes more still keep it
// within maxFileSize. Never through a symbolic link, and only a regular file
// of this process's user with no other name. Processes that open the same log
// at once roll it once between them. A roll that fails leaves the file whole
// and it is opened as it is. The descriptor, or -1 with the reason in error.
int open_rolled_log(const std::string& path, long maxFileSize, int backups, long reserve, std::string& error);

// Appends formatted records to a descriptor opened beforehand, which it then
// owns. It never opens, rolls or reopens a file.
class HeldLogFile : public log4cplus::Appender {
public:
    explicit HeldLogFile(int fd);
    ~HeldLogFile() override;
    void close() override;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    int fd_;
};

}  // namespace log
}  // namespace tesslib

#endif
