#include "GateSettings.h"

#include "LogSettings.h"

#include <ctime>

namespace {
// The coarsest timestamps of a file system a guest may use (FAT keeps even
// seconds). A file changed again within this of the change before may keep
// its times, so a reading is trusted only once the file is older than this.
const time_t TIMESTAMP_GRANULARITY_SECONDS = 2;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

bool GateSettings::refresh() {
    struct stat now;
    if (::stat(cfgPath_.c_str(), &now) != 0) {
        trusted_ = false;
        read();
        return true;
    }
    if (trusted_ && unchanged(now)) return false;
    struct timespec readAt;
    const bool clockRead = ::clock_gettime(CLOCK_REALTIME, &readAt) == 0;
    // A change between the stat above and this read shows as a change at
    // the next stat, and the file is read again then.
    read();
    seen_ = now;
    trusted_ = clockRead && now.st_ctim.tv_sec + TIMESTAMP_GRANULARITY_SECONDS < readAt.tv_sec;
    return true;
}

// A file that is gone, cannot be read whole or is empty gives the default
// level, but leaves the addresses as they were (nobody, if they were never
// read): a file being replaced must not let everybody in for a moment, nor
// one cut short drop the key.
void GateSettings::read() {
    level_ = tesslib::log::getLogLevel(cfgPath_);
    AllowSettings read = read_allow_settings(cfgPath_);
    failure_ = read.failure;
    doubts_ = read.doubts;
    if (read.whole && !(read.empty && listRead_)) {
        allowFrom_ = read.list;
        listRead_ = true;
    } else if (!listRead_) {
        allowFrom_ = AllowList::nobody();
    }
}

// Every change of the file's contents or of what lies at its path changes
// one of these; the change time cannot be set back by its owner.
bool GateSettings::unchanged(const struct stat& now) const {
    return now.st_dev == seen_.st_dev && now.st_ino == seen_.st_ino && now.st_size == seen_.st_size &&
           same_time(now.st_mtim, seen_.st_mtim) && same_time(now.st_ctim, seen_.st_ctim);
}
