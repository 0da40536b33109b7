// Opening a file by a path that must stay beneath one directory, however the
// tree changes meanwhile.
#ifndef TESSWORKER_BENEATH_H
#define TESSWORKER_BENEATH_H

#include <string>

// Opens path (relative) beneath the directory open on dir with the given
// open flags. Symbolic links are followed as long as they stay beneath it;
// an absolute link, or a ".." that climbs above dir, fails with EXDEV, also
// when the tree changes while the path is resolved. Magic links
// (/proc/PID/fd/N) are never followed. The kernel resolves the path itself
// where it has openat2 (Linux 5.6); older kernels get the same rules one
// component at a time. The descriptor, or -1 with errno set.
int open_beneath(int dir, const std::string& path, int flags);

#endif
