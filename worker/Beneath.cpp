#include "Beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace {
// Most links a path may pass through: the kernel's own limit.
const int MAX_LINKS = 40;

// Set once the kernel has said it has no openat2.
bool noOpenat2 = false;

// The words of a path between its slashes, without the empty ones and ".".
std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> words;
    std::string::size_type begin = 0;
    while (begin <= path.size()) {
        std::string::size_type end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string word = path.substr(begin, end - begin);
        if (!word.empty() && word != ".") words.push_back(word);
        begin = end + 1;
    }
    return words;
}

int fail(int error) {
    errno = error;
    return -1;
}

// The target of the link open (O_PATH | O_NOFOLLOW) on fd, or "" with errno set.
std::string link_target(int fd) {
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(fd, "", target, sizeof target);
    if (length < 0) return "";
    if (static_cast<size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return "";
    }
    if (length == 0) errno = ENOENT;
    return std::string(target, static_cast<size_t>(length));
}

// The directories entered below the starting one, the innermost last: ".."
// goes back along this trail, never through the file system's own "..",
// which would lead out of a directory moved elsewhere meanwhile.
class Trail {
public:
    explicit Trail(int start) : start_(start) {}
    ~Trail() {
        for (const int fd : dirs_) ::close(fd);
    }
    Trail(const Trail&) = delete;
    Trail& operator=(const Trail&) = delete;

    int top() const { return dirs_.empty() ? start_ : dirs_.back(); }
    void enter(int fd) { dirs_.push_back(fd); }
    bool leave() {
        if (dirs_.empty()) return false;
        ::close(dirs_.back());
        dirs_.pop_back();
        return true;
    }

private:
    const int start_;
    std::vector<int> dirs_;
};

// The path resolved one component at a time, each opened without following
// a link; a link's target is then walked the same way.
int open_walking(int dir, const std::string& path, int flags) {
    if (path.size() >= PATH_MAX) return fail(ENAMETOOLONG);
    std::deque<std::string> todo = components(path);
    Trail trail(dir);
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == "..") {
            if (!trail.leave()) return fail(EXDEV);
            continue;
        }
        const bool last = todo.empty();
        if (last) {
            const int fd = ::openat(trail.top(), name.c_str(), flags | O_NOFOLLOW);
            if (fd >= 0 || errno != ELOOP) return fd;
        }
        // A directory on the way, or a link: looked at without following it.
        const int fd = ::openat(trail.top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        if (S_ISLNK(st.st_mode) || last) {
            // A last one that is no link now was one a moment ago: it is looked at again.
            const std::string target = S_ISLNK(st.st_mode) ? link_target(fd) : name;
            const int error = errno;
            ::close(fd);
            if (target.empty()) return fail(error);
            if (++links > MAX_LINKS) return fail(ELOOP);
            if (target[0] == '/') return fail(EXDEV);
            const std::deque<std::string> more = components(target);
            todo.insert(todo.begin(), more.begin(), more.end());
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd);
            return fail(ENOTDIR);
        }
        trail.enter(fd);
    }
    // The path ended at a directory reached by ".." or a link.
    return ::openat(trail.top(), ".", flags);
}
}  // namespace

int open_beneath(int dir, const std::string& path, int flags) {
    if (!noOpenat2) {
        struct open_how how = {};
        how.flags = static_cast<unsigned long long>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a rename raced the resolution of "..", which the walk
        // below does not depend on. EPERM: some container filters answer so
        // for calls they do not know.
        if (errno != ENOSYS && errno != EAGAIN && errno != EPERM) return -1;
        if (errno == ENOSYS) noOpenat2 = true;
    }
    return open_walking(dir, path, flags);
}
