// Giving up root before anything a client sends is looked at.
#ifndef TESSWORKER_PRIVILEGES_H
#define TESSWORKER_PRIVILEGES_H

#include <string>

// Makes the process an unprivileged user for good: started as root, it takes
// the worker's user and group with no supplementary groups; started by
// another user, it keeps that user, which has nothing to give up. Either way
// no program it could run may gain rights (no new privileges), and it checks
// that root cannot be had back. False with the failed call and its error in
// error; the process must then serve nothing.
bool drop_privileges(std::string& error);

#endif
