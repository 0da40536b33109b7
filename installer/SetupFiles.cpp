#include "SetupFiles.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
const std::size_t READ_CHUNK = 65536;

bool fail(std::string& error, const std::string& what, int code) {
    error = what + ": " + errno_text(code);
    return false;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return false;
        if (wrote == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::string directory_of(const std::string& path) {
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return ::dirname(copy.data());
}

// Writes text into a new file beside target and renames it over target.
// owner_of, when it exists, gives the new file's owner.
bool write_beside_and_rename(const std::string& target, const std::string& text, mode_t mode,
                             const struct stat* owner_of, std::string& error) {
    std::string temp = directory_of(target) + "/.tesskit_setup.XXXXXX";
    std::vector<char> pattern(temp.begin(), temp.end());
    pattern.push_back('\0');
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail(error, "cannot create a file beside \"" + target + "\"", errno);
    temp = pattern.data();
    int code = 0;
    if (!write_all(fd, text)) code = errno;
    if (code == 0 && owner_of != nullptr && ::fchown(fd, owner_of->st_uid, owner_of->st_gid) != 0) code = errno;
    if (code == 0 && ::fchmod(fd, mode) != 0) code = errno;
    if (code == 0 && ::fsync(fd) != 0) code = errno;
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code == 0 && ::rename(temp.c_str(), target.c_str()) != 0) code = errno;
    if (code == 0) return true;
    ::unlink(temp.c_str());
    return fail(error, "cannot write \"" + target + "\"", code);
}
}  // namespace

std::string errno_text(int error) { return std::strerror(error); }

bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int file_mode(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

bool read_text_file(const std::string& path, std::string& text, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(error, "cannot open \"" + path + "\"", errno);
    struct stat info;
    const int code = ::fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
    if (code != 0) {
        ::close(fd);
        return fail(error, "cannot read \"" + path + "\" as a regular file", code);
    }
    text.clear();
    char buffer[READ_CHUNK];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int code = errno;
            ::close(fd);
            return fail(error, "cannot read \"" + path + "\"", code);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

bool replace_text_file(const std::string& path, const std::string& text, mode_t mode, std::string& error) {
    const std::string target = real_path(path);
    struct stat info;
    if (target.empty() || ::stat(target.c_str(), &info) != 0) return fail(error, "cannot find \"" + path + "\"", errno);
    return write_beside_and_rename(target, text, mode, &info, error);
}

bool write_text_file(const std::string& path, const std::string& text, mode_t mode, std::string& error) {
    return write_beside_and_rename(path, text, mode, nullptr, error);
}

bool keep_copy_of(const std::string& path, const std::string& suffix, std::string& error) {
    std::string text;
    if (!read_text_file(path, text, error)) return false;
    return write_text_file(path + suffix, text, static_cast<mode_t>(file_mode(path)), error);
}
