// The workers' own user: no other program runs as it, so no other program
// may signal a worker. Made once by the installer, kept by every upgrade,
// and recorded beside the worker program, which reads the record without
// the C library's user look-up.
#ifndef TESSKIT_SETUP_WORKER_USER_H
#define TESSKIT_SETUP_WORKER_USER_H

#include <string>

extern const std::string WORKER_USER;
// Its name beside the worker program: "uid=N" and "gid=N" lines.
extern const std::string WORKER_IDS_RECORD;

// Finds the user, or makes it as a system user with a group of its own,
// and records its ids in run_dir. False, with a warning, when it could be
// neither found nor made, or not recorded: workers then run as the
// kernel's overflow ids, as before.
bool record_worker_user(const std::string& run_dir);

#endif
