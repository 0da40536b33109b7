/*
 * Reads files whole into strings, hands text to commands through short-lived private files, and
 * leaves replacing a file to the library's writer. Operations that can fail in several ways return
 * false through one helper that fills the caller's error, so callers chain them with && and the
 * first failure's reason survives.
 */
#include "SetupFiles.h"

#include "SetupUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
const std::size_t READ_CHUNK = 65536;

bool fail(std::string& error, const std::string& what, int code) {
    error = what + ": " + error_text(code);
    return false;
}

std::string make_private_dir() {
    char pattern[] = "/tmp/tesskit_setup.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
    return ::mkdtemp(pattern) == nullptr ? "" : pattern;
}
}  // namespace

bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int file_mode(const std::string& path) {
    struct stat info;
    // Drops the file type bits: st_mode 0100755 comes back as 0755.
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

std::string link_target(const std::string& path) {
    char buffer[4096];
    // readlink adds no terminator; the byte held back leaves room for it, and a longer target is
    // cut at 4095 bytes.
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (length < 0) return "";
    buffer[length] = '\0';
    return buffer;
}

bool read_text_file(const std::string& path, std::string& text, std::string& error) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
    // can refuse it.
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
            // Saved first, since close may overwrite errno.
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

bool write_text_file(const std::string& path, const std::string& text, mode_t mode, std::string& error) {
    return tesslib::fs::replace_file(path, text, mode) || fail(error, "cannot write \"" + path + "\"", errno);
}

bool keep_copy_of(const std::string& path, const std::string& suffix, std::string& error) {
    std::string text;
    if (!read_text_file(path, text, error)) return false;
    return write_text_file(path + suffix, text, static_cast<mode_t>(file_mode(path)), error);
}

bool run_on_private_file(const std::string& text, const std::string& command, std::string& error) {
    // Callers take false with an empty error as the command's own refusal, so no stale text may
    // remain.
    error.clear();
    const std::string dir = make_private_dir();
    if (dir.empty()) return fail(error, "no private temporary directory", errno);
    const std::string file = dir + "/file";
    const bool done = write_text_file(file, text, 0600, error) && run_cmd_with_ret_code(command + " " + shell_quote(file));
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    return done;
}
