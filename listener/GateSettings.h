// What the listener takes from its configuration file while it runs: the
// log level every worker is started with ("InternalLogLevel") and the
// addresses that may connect ("AllowFrom"). The file is read again whenever
// it may have changed since it was last read, so that a change reaches the
// next connection while a hand-off does not pay for reading a file that
// stayed the same.
#ifndef TESSGATE_GATESETTINGS_H
#define TESSGATE_GATESETTINGS_H

#include "AllowList.h"

#include <sys/stat.h>

#include <string>
#include <vector>

class GateSettings {
public:
    explicit GateSettings(const std::string& cfgPath) : cfgPath_(cfgPath) {}

    // Reads the file again if it may have changed: true when it was read.
    bool refresh();
    int workerLevel() const { return level_; }
    const AllowList& allowFrom() const { return allowFrom_; }
    // Why the last reading of the file could not be believed, or "".
    const std::string& failure() const { return failure_; }
    // The doubts of AllowSettings, of the last reading.
    const std::vector<std::string>& doubts() const { return doubts_; }

private:
    bool unchanged(const struct stat& now) const;
    void read();

    const std::string cfgPath_;
    bool trusted_ = false;
    struct stat seen_ = {};
    int level_ = 2;
    AllowList allowFrom_;
    bool listRead_ = false;
    std::string failure_;
    std::vector<std::string> doubts_;
};

#endif
