// What the listener keeps of root once its socket is taken: no new
// privileges, and of the capabilities only those its hand-off needs.
#ifndef TESSGATE_CONFINEMENT_H
#define TESSGATE_CONFINEMENT_H

#include <string>
#include <vector>

// CAP_SETUID and CAP_SETGID to start each worker as its user, and
// CAP_SETPCAP, in the effective set only and not in the bounding set, to
// empty each worker's bounding set. (A worker that another process stopped
// is let go on, which needs no CAP_KILL.) keepRoot (a worker configured to
// run as root) keeps every capability, and the file system, for that worker.
//
// Where the kernel has Landlock, the listener and every program it starts
// may then change the file system only beneath the places writable names
// (its logs, the directories for temporary files): uid 0 without
// capabilities could otherwise still write every file of root's that has
// its owner's write bit (/etc, /proc/sys/kernel/core_pattern). Reading and
// running programs are left as they are. Where the kernel has none, note
// says so. "" or why a step failed.
std::string confine_listener(bool keepRoot, const std::vector<std::string>& writable, std::string& note);

bool has_effective_capability(int cap);

#endif
