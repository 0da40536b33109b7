// Where a program logs and at which level.
#ifndef TESSLIB_LOGSETTINGS_H
#define TESSLIB_LOGSETTINGS_H

#include <string>

// Constant-initialised, so they already hold 2 and "/tmp/tmp.log" while static
// objects are built; the library takes its logger with these values.
extern int G_LOG_LEVEL;
extern const char* G_LOG_ABS_PATH;

namespace tesslib {
namespace log {

// base/run_logs/name.log, with doubled slashes reduced.
std::string getLogName(const std::string& dir, const std::string& name);
// base/run_logs/name_cmd.log
std::string getCmdLogName(const std::string& dir, const std::string& name);
// "InternalLogLevel" of the configuration file, 2 unless it is 0 to 5.
int getLogLevel(const std::string& cfgPath);
// The text of a settings file that is a regular file, its first 64 KiB in
// whole lines; empty for anything else or when it cannot be read.
std::string readSettingsText(const std::string& path);

}  // namespace log
}  // namespace tesslib

#endif
