// What the listener keeps of root once its socket is taken: no new
// privileges, and of the capabilities only those its hand-off needs.
#ifndef TESSGATE_CONFINEMENT_H
#define TESSGATE_CONFINEMENT_H

#include <string>

// CAP_SETUID and CAP_SETGID to start each worker as its user, and
// CAP_SETPCAP, in the effective set only and not in the bounding set, to
// empty each worker's bounding set. (A worker that another process stopped
// is let go on, which needs no CAP_KILL.) keepRoot (a worker configured to run as
// root) keeps every capability, for that worker. "" or why a step failed.
std::string confine_listener(bool keepRoot);

bool has_effective_capability(int cap);

#endif
