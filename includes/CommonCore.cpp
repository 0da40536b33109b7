// Files read and written whole, path texts and the existence tests.
#include "Common.h"

#include "FileWrite.h"
#include "LogText.h"
#include "MLog.h"
#include "MakeDirs.h"
#include "Secrets.h"
#include "StringUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

int Common::string_to_int(std::string const& text) {
    if (text.empty()) return 0;
    // atoi's rules without its undefined behaviour on overflow: a number
    // beyond the int range gives the nearest end of it, never a wrapped value.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

bool Common::is_file_exist(std::string const& path) {
    struct stat st;
    return ::stat(StringUtil::trim(path).c_str(), &st) == 0;
}

// Kept on purpose: true for anything that exists, as callers rely on it, not only for directories.
bool Common::is_dir_exist(std::string const& path) { return is_file_exist(path); }

namespace {
// Opens without waiting: a named pipe with no writer reads as empty instead
// of blocking its reader for ever.
int open_for_reading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// The file's bytes, or false when it cannot be opened. A read error (such as
// a directory's) ends the text where it happened.
bool read_bytes(const std::string& path, std::string& bytes) {
    const int fd = open_for_reading(path);
    if (fd < 0) {
        Common::mlog->printErrorMsg("Failed to open(read) \"" + tesslib::log::escape(path) + "\"");
        return false;
    }
    char buffer[8192];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return true;
}
}  // namespace

bool Common::is_file_readable(std::string const& path) {
    const int fd = open_for_reading(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string Common::read_whole_file(std::string const& path) {
    std::string text;
    // Its lines each ended by a newline and the whole trimmed: the same text.
    return read_bytes(path, text) ? StringUtil::trim(text) : "";
}

bool Common::read_whole_file(std::string const& path, std::vector<std::string>& lines) {
    lines.clear();
    std::string text;
    if (!read_bytes(path, text)) return false;
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        std::string::size_type end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return !lines.empty();
}

namespace {
bool write_failed(const char* what, const std::string& path, int error) {
    Common::mlog->printErrorMsg(what + tesslib::log::escape(path) + "\": " + tesslib::fs::error_text(error));
    return false;
}
}  // namespace

bool Common::write_whole_file(std::string const& path, std::string const& content) {
    const std::string label = "Common::write_whole_file";
    mlog->printVar(label, "file_name", tesslib::log::escape(path));
    if (!is_file_exist(path)) {
        const std::string dir = StringUtil::tokPath(path);
        if (!dir.empty() && !tesslib::fs::make_dirs(dir)) return false;
    }
    const int fd = tesslib::fs::open_for_writing(path, O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return write_failed("Failed to write(open) \"", path, errno);
    mlog->printVarWithWrap(label, "file_content", tesslib::log::escape(tesslib::secret::mask_config_text(content)));
    if (!tesslib::fs::write_all(fd, content)) {
        const int error = errno;
        ::close(fd);
        return write_failed("Failed to write \"", path, error);
    }
    if (::close(fd) != 0) return write_failed("Failed to write(close) \"", path, errno);
    return true;
}

std::string Common::format_path(std::string const& path) {
    std::string formatted = path;
    replace_all_substr_in_str(formatted, "//", "/");
    return formatted;
}

std::string Common::format_dir_path(std::string const& path) {
    std::string formatted = format_path(path);
    if (formatted.empty() || formatted.back() != '/') formatted += "/";
    return formatted;
}

bool Common::replace_all_substr_in_str(std::string& text, std::string const& oldText, std::string const& newText) {
    const std::string label = "Common::replace_all_substr_in_str";
    mlog->printVar(label, "old_substr=", tesslib::log::escape(oldText));
    mlog->printVar(label, "new_substr=", tesslib::log::escape(newText));
    if (text.empty() || oldText.empty() || newText.empty() || oldText == newText ||
        text.find(oldText) == std::string::npos) {
        mlog->printTraceMsg("Replacement unsuccessful");
        return false;
    }
    for (std::string::size_type at = text.find(oldText); at != std::string::npos;
         at = text.find(oldText, at + newText.size())) {
        text.replace(at, oldText.size(), newText);
    }
    return true;
}
