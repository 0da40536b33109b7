#include "FileWrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tesslib {
namespace fs {

int open_for_writing(const std::string& path, int flags, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | flags, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::string& data) {
    std::string::size_type done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        if (written == 0) {  // nothing taken and no reason given: stop rather than spin
            errno = EIO;
            return false;
        }
        done += static_cast<std::string::size_type>(written);
    }
    return true;
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace fs
}  // namespace tesslib
