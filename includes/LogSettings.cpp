#include "LogSettings.h"

#include "Common.h"
#include "Constants.h"
#include "StringUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

int G_LOG_LEVEL = 2;
const char* G_LOG_ABS_PATH = "/tmp/tmp.log";

namespace tesslib {
namespace log {

namespace {
const int DEFAULT_LEVEL = 2;
const int HIGHEST_CONFIGURABLE_LEVEL = 5;
// The listener reads the level again whenever the file changes; a settings
// file is a few lines, so more than this is not one.
const std::string::size_type MAX_SETTINGS_BYTES = 65536;

std::string logFileBase(const std::string& dir, const std::string& name) {
    return Common::format_dir_path(dir) + Common::format_dir_path(LOG_DIR_NAME) + name;
}

// Appends up to limit bytes of fd to text; false on a read error.
bool read_at_most(int fd, std::string::size_type limit, std::string& text) {
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buffer, static_cast<std::string::size_type>(n));
    }
    return true;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// At most MAX_SETTINGS_BYTES and then whole lines only, so that a value is
// never cut short. A device (never opened: opening some has effects), a FIFO
// or a directory gives nothing; the second test catches a file replaced
// between the two.
std::string readSettingsText(const std::string& path) {
    if (!is_regular_file(path)) return "";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "";
    struct stat st;
    std::string text;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_at_most(fd, MAX_SETTINGS_BYTES + 1, text);
    ::close(fd);
    if (!ok) return "";
    // Cut after the last newline within the limit (npos + 1: none, nothing left).
    if (text.size() > MAX_SETTINGS_BYTES) text.resize(text.rfind('\n', MAX_SETTINGS_BYTES - 1) + 1);
    return text;
}

std::string getLogName(const std::string& dir, const std::string& name) {
    return logFileBase(dir, name) + ".log";
}

std::string getCmdLogName(const std::string& dir, const std::string& name) {
    return logFileBase(dir, name) + "_cmd.log";
}

int getLogLevel(const std::string& cfgPath) {
    const std::string value = StringUtil::get_config(readSettingsText(cfgPath), "InternalLogLevel");
    if (value.empty()) return DEFAULT_LEVEL;
    const int level = Common::string_to_int(value);
    if (level < 0 || level > HIGHEST_CONFIGURABLE_LEVEL) return DEFAULT_LEVEL;
    return level;
}

}  // namespace log
}  // namespace tesslib
