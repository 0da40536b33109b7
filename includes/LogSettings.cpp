#include "LogSettings.h"

#include "Common.h"
#include "Constants.h"
#include "Profile.h"

int G_LOG_LEVEL = 2;
const char* G_LOG_ABS_PATH = "/tmp/tmp.log";

namespace tesslib {
namespace log {

namespace {
const int DEFAULT_LEVEL = 2;
const int HIGHEST_CONFIGURABLE_LEVEL = 5;

std::string logFileBase(const std::string& dir, const std::string& name) {
    return Common::format_dir_path(dir) + Common::format_dir_path(LOG_DIR_NAME) + name;
}
}  // namespace

std::string getLogName(const std::string& dir, const std::string& name) {
    return logFileBase(dir, name) + ".log";
}

std::string getCmdLogName(const std::string& dir, const std::string& name) {
    return logFileBase(dir, name) + "_cmd.log";
}

int getLogLevel(const std::string& cfgPath) {
    Profile profile(cfgPath);
    const std::string value = profile.getValue("InternalLogLevel");
    if (value.empty()) return DEFAULT_LEVEL;
    const int level = Common::string_to_int(value);
    if (level < 0 || level > HIGHEST_CONFIGURABLE_LEVEL) return DEFAULT_LEVEL;
    return level;
}

}  // namespace log
}  // namespace tesslib
