// Giving up root before anything a client sends is looked at.
#ifndef TESSWORKER_PRIVILEGES_H
#define TESSWORKER_PRIVILEGES_H

#include <string>

// Makes the process an unprivileged user for good: started as root (by hand:
// the listener starts it as the workers' user), it takes the workers' user
// and group (from the record in runPath, or the kernel's overflow ids where
// there is none) with no supplementary groups; started by
// another user, it keeps that user, which has nothing to give up. Either way
// no program it could run may gain rights (no new privileges), and it checks
// that root cannot be had back. False with the failed step and its error in
// error; the process must then serve nothing.
bool drop_privileges(const std::string& runPath, std::string& error);

#endif
