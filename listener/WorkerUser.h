// Whom the listener starts its workers as. The workers' own user that the
// installer recorded beside the worker program, unless the settings file's
// "WorkerUser" names another one for a platform whose own worker needs it
// ("root" only when it says so). Read once, as the listener starts.
#ifndef TESSGATE_WORKERUSER_H
#define TESSGATE_WORKERUSER_H

#include <sys/types.h>

#include <string>

struct WorkerUser {
    static const std::string KEY;

    enum class Kind {
        unprivileged,  // uid and gid below, no supplementary groups, no capabilities
        root,          // as the settings say: the listener keeps what root has, for it
        same,          // the listener is not root: its workers are its own user
        refused,       // the user cannot be told or trusted: no worker is started (error says why)
    };
    Kind kind = Kind::refused;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string error;
};

// From the settings file's text, the record in runPath and the password
// file (read without the C library's look-up, as the record is). A
// settings file that cannot be read names nobody: the recorded user.
WorkerUser worker_user(const std::string& settingsText, const std::string& runPath, const std::string& passwdPath);

#endif
