// The record of the workers' own user, beside the worker program: "uid=N"
// and "gid=N" lines, written by the installer, read by the listener (which
// starts every worker as that user) and by a worker started as root by hand.
#ifndef TESSLIB_WORKERIDS_H
#define TESSLIB_WORKERIDS_H

#include <sys/types.h>

#include <string>

namespace tesslib {

extern const char* const WORKER_IDS_FILE;
// The environment variable that names the descriptor of the worker's log,
// opened for it by the listener: the worker, unprivileged, cannot open it.
extern const char* const WORKER_LOG_FD_VARIABLE;
// What one worker writes to its log at most; the log is rolled first when
// less than this is left below its limit.
const long WORKER_LOG_RESERVE = 4096;

struct WorkerIds {
    // Where the installer recorded no user of the workers' own (a package run
    // where it was staged, or installed by an earlier installer): the
    // kernel's overflow ids, "nobody" and "nogroup" on Debian and Ubuntu and
    // "nobody" on current Red Hat systems, which by convention own no file.
    // Other daemons may run as them too, so this is only the fall-back.
    uid_t uid = 65534;
    gid_t gid = 65534;
};

// The ids recorded in runPath, read without the C library's user look-up
// (the programs are static, and that look-up would load the guest's own NSS
// modules): the fall-back where there is no record. The record must be
// root's and changed by nobody else, never read through a link, and name
// no root ids. False, with why in error, when it is there but cannot be
// trusted or read.
bool read_worker_ids(const std::string& runPath, WorkerIds& ids, std::string& error);

}  // namespace tesslib

#endif
