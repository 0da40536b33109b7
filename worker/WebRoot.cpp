/*
 * Turns a request path into a descriptor on a regular file below a directory opened at
 * construction. Paths are vetted as text first, then opened relative to root_, with a directory
 * retried as its index.html. A failed open becomes a status through errno.
 */
#include "WebRoot.h"

#include "Beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {
const char* const INDEX_FILE = "index.html";
// Not waiting keeps a named pipe in the tree from holding the worker.
const int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Compares whole segments, so "/a/../b" is caught while "/a..b" passes.
bool has_dot_dot_segment(const std::string& path) {
    std::string::size_type begin = 0;
    while (begin <= path.size()) {
        std::string::size_type end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return true;
        // After the last segment this is size() + 1, which ends the loop before compare could
        // throw.
        begin = end + 1;
    }
    return false;
}

int status_of(int error) {
    return error == EXDEV || error == EACCES || error == EPERM ? 403 : 404;
}

// The name the kernel knows the file by, at the end of any links; without
// /proc, the last name of the path that was opened.
std::string name_of(int fd, const std::string& path) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    // readlink cuts silently, so a completely filled buffer counts as truncated and path is used
    // instead.
    const std::string known = length > 0 && static_cast<size_t>(length) < sizeof target
                                  ? std::string(target, static_cast<size_t>(length))
                                  : path;
    // Without a slash, npos + 1 wraps to 0 and the whole string is kept.
    return known.substr(known.rfind('/') + 1);
}

bool is_a(int fd, mode_t type) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type;
}
}  // namespace

WebRoot::WebRoot(const std::string& dir) : root_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

WebRoot::~WebRoot() {
    if (root_ >= 0) ::close(root_);
}

int WebRoot::open(const std::string& requestPath, int& status, std::string& name) const {
    // Stays in force for an unopened root and for non-regular files below.
    status = 404;
    if (root_ < 0) return -1;
    if (requestPath.empty() || requestPath[0] != '/' || has_dot_dot_segment(requestPath) ||
        requestPath.find('\\') != std::string::npos) {
        status = 403;
        return -1;
    }
    std::string path = requestPath.substr(1);
    // "/docs/" becomes "docs/index.html" here; "/docs" gets there through the directory retry.
    if (path.empty() || path.back() == '/') path += INDEX_FILE;
    int fd = open_beneath(root_, path, READ_FLAGS);
    if (fd >= 0 && is_a(fd, S_IFDIR)) {
        ::close(fd);
        path += std::string("/") + INDEX_FILE;
        fd = open_beneath(root_, path, READ_FLAGS);
    }
    if (fd < 0) {
        status = status_of(errno);
        return -1;
    }
    if (!is_a(fd, S_IFREG)) {
        ::close(fd);
        return -1;
    }
    status = 200;
    name = name_of(fd, path);
    return fd;
}
