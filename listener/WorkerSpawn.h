// Starting a worker as its own user. As posix_spawn does, the child shares
// the listener's memory until its exec instead of copying it; unlike
// posix_spawn, it takes the worker's credentials first.
#ifndef TESSGATE_WORKERSPAWN_H
#define TESSGATE_WORKERSPAWN_H

#include <sys/types.h>

#include <vector>

struct WorkerCredentials {
    // False: the worker keeps the listener's user (root as configured, or a
    // listener that is not root) and only gains no new privileges.
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // What the listener's bounding set still holds: the child drops each one.
    std::vector<int> boundingCaps;
};

// The capabilities of this process's bounding set.
std::vector<int> bounding_capabilities();

// Starts path with argv and envp in a child with every signal at its
// default action and none blocked, no new privileges and, when asked, the
// credentials: no supplementary groups, gid and uid (real, effective and
// saved) and an empty bounding set. 0 and the child's pid, or the error of
// the step that failed (the child is then reaped).
int spawn_as(const WorkerCredentials& credentials, const char* path, char* const argv[], char* const envp[],
             pid_t& pid);

#endif
