/*
 * Copies, syncs, lists and removes directory trees through open directory descriptors, one name at
 * a time. A copy descends by mutual recursion: copy_entries lists a directory, copy_entry chooses
 * by type, and copy_dir_at comes back to copy_entries for the level below. Each directory is
 * synced after its entries, and the first failure ends the copy, leaving what was made so far to
 * the caller. Removal instead goes on past a failure inside the tree and reports it at the end.
 */
#include "SetupTree.h"

#include "Fd.h"
#include "FileWrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {
const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
const std::size_t COPY_CHUNK = 65536;

// Reads errno, so it must come right after the call that failed, before another call can change
// it. It returns false so that callers can fail in one statement.
bool failed(std::string& error, const std::string& what, const std::string& path) {
    error = what + " \"" + path + "\": " + tesslib::fs::error_text(errno);
    return false;
}

// The names of an open directory; the descriptor stays the caller's.
bool names_at(int dir_fd, std::vector<std::string>& names) {
    // closedir also closes the descriptor behind its stream, so the stream gets a duplicate.
    // Duplicates share one read position, which is why the stream is rewound before reading.
    const int own = ::dup(dir_fd);
    if (own < 0) return false;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return false;
    }
    ::rewinddir(dir);
    names.clear();
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // closedir may change errno, which callers still need for their message.
    const int code = errno;
    ::closedir(dir);
    errno = code;
    return code == 0;
}

// A write may take fewer bytes than asked: when 40000 of 65536 are taken, the loop goes on with
// the 25536 left, from data + 40000.
bool write_whole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool copy_file_at(int from_dir, int to_dir, const std::string& name, mode_t mode, const std::string& to_path,
                  std::string& error) {
    const Fd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return failed(error, "cannot open", to_path + " (its source)");
    Fd out(::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return failed(error, "cannot create", to_path);
    char buffer[COPY_CHUNK];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(error, "cannot read", to_path + " (its source)");
        if (got == 0) break;
        if (!write_whole(out.get(), buffer, static_cast<std::size_t>(got))) return failed(error, "cannot write", to_path);
    }
    // The mask drops the file type from st_mode: 0100755 becomes 0755. The mode is set after the
    // last write, since writing can clear a set-user-ID bit, and before fsync, which then covers
    // it too.
    if (::fchmod(out.get(), mode & 07777) != 0) return failed(error, "cannot set the mode of", to_path);
    if (::fsync(out.get()) != 0) return failed(error, "cannot sync", to_path);
    // Closed by hand because close can report a late write error, which a destructor could not
    // return.
    if (::close(out.release()) != 0) return failed(error, "cannot write", to_path);
    return true;
}

bool copy_link_at(int from_dir, int to_dir, const std::string& name, const std::string& to_path, std::string& error) {
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(from_dir, name.c_str(), target, sizeof target);
    if (length < 0) return failed(error, "cannot read the link", to_path + " (its source)");
    // readlinkat cuts a long target without an error, so a full buffer counts as too long. This
    // also leaves room for the terminator, which it does not write.
    if (static_cast<std::size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return failed(error, "cannot read the link", to_path + " (its source)");
    }
    target[length] = '\0';
    return ::symlinkat(target, to_dir, name.c_str()) == 0 || failed(error, "cannot create the link", to_path);
}

bool copy_entries(int from_dir, int to_dir, const std::string& to_path, std::string& error);

bool copy_dir_at(int from_dir, int to_dir, const std::string& name, mode_t mode, const std::string& to_path,
                 std::string& error) {
    // 0700 lets the owner create entries even when the source's mode, such as 0555, forbids
    // writing; that mode is set last.
    if (::mkdirat(to_dir, name.c_str(), 0700) != 0) return failed(error, "cannot create", to_path);
    const Fd from(::openat(from_dir, name.c_str(), DIR_FLAGS));
    if (from.get() < 0) return failed(error, "cannot open", to_path + " (its source)");
    const Fd to(::openat(to_dir, name.c_str(), DIR_FLAGS));
    if (to.get() < 0) return failed(error, "cannot open", to_path);
    if (!copy_entries(from.get(), to.get(), to_path, error)) return false;
    return ::fchmod(to.get(), mode & 07777) == 0 || failed(error, "cannot set the mode of", to_path);
}

bool copy_entry(int from_dir, int to_dir, const std::string& name, const std::string& to_path, std::string& error) {
    struct stat info;
    if (::fstatat(from_dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed(error, "cannot read", to_path + " (its source)");
    }
    if (S_ISDIR(info.st_mode)) return copy_dir_at(from_dir, to_dir, name, info.st_mode, to_path, error);
    if (S_ISREG(info.st_mode)) return copy_file_at(from_dir, to_dir, name, info.st_mode, to_path, error);
    if (S_ISLNK(info.st_mode)) return copy_link_at(from_dir, to_dir, name, to_path, error);
    error = "\"" + to_path + "\" (its source) is neither a file, a directory nor a link";
    return false;
}

bool copy_entries(int from_dir, int to_dir, const std::string& to_path, std::string& error) {
    std::vector<std::string> names;
    if (!names_at(from_dir, names)) return failed(error, "cannot list", to_path + " (its source)");
    for (const std::string& name : names) {
        if (!copy_entry(from_dir, to_dir, name, to_path + "/" + name, error)) return false;
    }
    return ::fsync(to_dir) == 0 || failed(error, "cannot sync", to_path);
}

bool remove_entries(int dir_fd) {
    std::vector<std::string> names;
    if (!names_at(dir_fd, names)) return false;
    bool removed = true;
    for (const std::string& name : names) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) continue;
        // For a directory, unlink answers EISDIR on Linux and EPERM by POSIX; both go on to the
        // descent below. ENOENT means the entry is already gone, which is no failure.
        if (errno != EISDIR && errno != EPERM) {
            removed = removed && errno == ENOENT;
            continue;
        }
        const Fd sub(::openat(dir_fd, name.c_str(), DIR_FLAGS));
        // The old value of removed stands last, so that an earlier failure does not short-circuit
        // the removal of this subdirectory.
        removed = sub.get() >= 0 && remove_entries(sub.get()) && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 &&
                  removed;
    }
    return removed;
}
}  // namespace

bool copy_tree(const std::string& from, const std::string& to, std::string& error) {
    // Opened without O_NOFOLLOW, unlike the destination: the source itself may be named through a
    // link.
    const Fd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (source.get() < 0) return failed(error, "cannot open", from);
    const Fd copy(::open(to.c_str(), DIR_FLAGS));
    if (copy.get() < 0) return failed(error, "cannot open", to);
    struct stat info;
    if (::fstat(source.get(), &info) != 0) return failed(error, "cannot read", from);
    if (::fchmod(copy.get(), info.st_mode & 07777) != 0) return failed(error, "cannot set the mode of", to);
    return copy_entries(source.get(), copy.get(), to, error);
}

bool remove_tree(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    const Fd dir(::open(path.c_str(), DIR_FLAGS));
    return dir.get() >= 0 && remove_entries(dir.get()) && ::rmdir(path.c_str()) == 0;
}

bool sync_dir(const std::string& path, std::string& error) {
    Fd dir(::open(path.c_str(), DIR_FLAGS));
    if (dir.get() < 0) return failed(error, "cannot open", path);
    if (::fsync(dir.get()) != 0) return failed(error, "cannot sync", path);
    ::close(dir.release());
    return true;
}

// Use names only on true: a failed open leaves them as they were, a listing that breaks off leaves
// those read so far.
bool dir_entries(const std::string& path, std::vector<std::string>& names) {
    const Fd dir(::open(path.c_str(), DIR_FLAGS));
    return dir.get() >= 0 && names_at(dir.get(), names);
}
