// The log level every worker is started with: "InternalLogLevel" of the
// configuration file, read again whenever the file may have changed since
// it was last read, so that a change reaches the next worker while a
// hand-off does not pay for reading a file that stayed the same.
#ifndef TESSGATE_WORKERLOGLEVEL_H
#define TESSGATE_WORKERLOGLEVEL_H

#include <sys/stat.h>

#include <string>

class WorkerLogLevel {
public:
    explicit WorkerLogLevel(const std::string& cfgPath) : cfgPath_(cfgPath) {}

    int level();

private:
    bool unchanged(const struct stat& now) const;

    const std::string cfgPath_;
    bool trusted_ = false;
    struct stat seen_ = {};
    int level_ = 0;
};

#endif
