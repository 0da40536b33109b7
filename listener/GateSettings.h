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

class GateSettings {
public:
    explicit GateSettings(const std::string& cfgPath) : cfgPath_(cfgPath) {}

    // Reads the file again if it may have changed: true when it was read.
    bool refresh();
    int workerLevel() const { return level_; }
    const AllowList& allowFrom() const { return allowFrom_; }

private:
    bool unchanged(const struct stat& now) const;
    void read();

    const std::string cfgPath_;
    bool trusted_ = false;
    struct stat seen_ = {};
    int level_ = 2;
    AllowList allowFrom_;
};

#endif
