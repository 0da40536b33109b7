#include "FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

namespace {
// Most links a path may pass through, as the kernel's own limit.
const int MAX_LINKS = 40;
// Room for the new file's name beside the target within NAME_MAX.
const std::string::size_type MAX_BASE_IN_TEMP_NAME = 200;

std::string directory_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path at the end of the chain of symbolic links starting at path; it
// need not exist.
bool final_path(const std::string& path, std::string& target) {
    target = path;
    for (int hop = 0; hop < MAX_LINKS; ++hop) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISLNK(st.st_mode)) return true;
        char next[PATH_MAX];
        const ssize_t length = ::readlink(target.c_str(), next, sizeof next);
        if (length < 0) return false;
        if (static_cast<size_t>(length) == sizeof next) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string link(next, static_cast<std::string::size_type>(length));
        target = link[0] == '/' ? link : directory_of(target) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

// Closes fd keeping the errno of the failure that came before.
bool close_after_failure(int fd) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
}

// A mode, owner or extended attribute the caller may not set (another
// user's file, a file system without modes or attributes) is no reason to
// leave the content unwritten: such failures are left aside wherever fchmod,
// fchown and fsetxattr are called below.
bool refused(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM || error == EACCES; }

bool write_in_place(const std::string& path, const std::string& data, bool regular, unsigned mode) {
    const int fd = open_for_writing(path, O_TRUNC, 0);
    if (fd < 0) return false;
    if (regular) (void)::fchmod(fd, static_cast<mode_t>(mode));
    if (!write_all(fd, data) || (regular && ::fsync(fd) != 0)) return close_after_failure(fd);
    return ::close(fd) == 0;
}

// Reads an attribute list or value into out through read(buffer, size),
// which gives the size needed when size is 0. The size may grow between the
// two calls (ERANGE): then it is asked again.
template <typename Read>
bool read_sized(Read read, std::string& out) {
    for (;;) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0) return false;
        out.resize(static_cast<std::string::size_type>(size));
        if (size == 0) return true;
        const ssize_t got = read(&out[0], out.size());
        if (got >= 0) {
            out.resize(static_cast<std::string::size_type>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// The integrity subsystem's hash or signature of the old content, and the
// HMAC over it, would not hold for the new content; the kernel gives the
// new file its own. File capabilities are granted to one content too: the
// kernel drops them whenever a file is written, so new content never
// inherits the privileges of what it replaces.
bool vouches_for_old_content(const std::string& name) {
    return name == "security.ima" || name == "security.evm" || name == "security.capability";
}

// Gives the new file the old one's extended attributes: its SELinux label
// (under SELinux, /etc/rc.local is run at boot only with its own), its
// POSIX ACLs and the rest. An attribute that is gone meanwhile or refused
// is left aside; any other failure is reported, so that the old file stays
// in place whole.
bool copy_attributes(const std::string& old_path, int to) {
    const int from = ::open(old_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (from < 0) return errno == ENOENT || refused(errno);
    std::string names;
    bool done = read_sized([from](char* buffer, size_t size) { return ::flistxattr(from, buffer, size); }, names);
    if (!done) done = refused(errno);
    for (std::string::size_type at = 0; done && at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        if (vouches_for_old_content(name)) continue;
        std::string value;
        if (!read_sized([from, name](char* buffer, size_t size) { return ::fgetxattr(from, name, buffer, size); },
                        value)) {
            done = errno == ENODATA || refused(errno);
            continue;
        }
        done = ::fsetxattr(to, name, value.data(), value.size(), 0) == 0 || refused(errno);
    }
    if (!done) return close_after_failure(from);
    ::close(from);  // read only: nothing written rides on it
    return true;
}

// The order matters: giving a file away clears its set-user-ID and
// set-group-ID bits, and an ACL copied in sets the group bits of the mode,
// so the mode asked for comes last.
bool write_new_file(int fd, const std::string& data, const std::string& old_path, const struct stat* old,
                    unsigned mode) {
    if (!write_all(fd, data)) return false;
    if (old != nullptr) {
        // Only root may give a file away; anyone else's new file stays theirs.
        if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) && ::fchown(fd, old->st_uid, old->st_gid) != 0) {
            // Refused to anyone but root: the new file is the writer's.
        }
        if (!copy_attributes(old_path, fd)) return false;
    }
    (void)::fchmod(fd, static_cast<mode_t>(mode));
    return ::fsync(fd) == 0;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& data, unsigned mode) {
    std::string target;
    if (!final_path(path, target)) return false;
    struct stat st;
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, data, false, mode);

    std::string temp = directory_of(target) + "/." + base_of(target).substr(0, MAX_BASE_IN_TEMP_NAME) + ".XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        if (exists && errno == EACCES) return write_in_place(target, data, true, mode);
        return false;
    }
    bool done = write_new_file(fd, data, target, exists ? &st : nullptr, mode);
    if (!done) {
        close_after_failure(fd);
    } else {
        done = ::close(fd) == 0 && ::rename(temp.c_str(), target.c_str()) == 0;
    }
    if (!done) {
        const int error = errno;
        ::unlink(temp.c_str());
        errno = error;
        return false;
    }
    // The directory is not synced: after a crash the name gives either the
    // old content or the new, both whole, which is all a save promises.
    return true;
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace fs
}  // namespace tesslib
