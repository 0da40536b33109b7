// The allowed addresses as a socket filter on the listening socket: TCP runs
// it on every segment that reaches the socket, the SYNs included, so a client
// not on the list is dropped by the kernel before it costs the listener a
// wake-up, an accept or a descriptor. The listener checks every accepted
// connection all the same: a filter that could not be attached opens no door.
#ifndef TESSGATE_ALLOWFILTER_H
#define TESSGATE_ALLOWFILTER_H

#include "AllowList.h"

#include <cstddef>

// Networks one filter can hold (its jumps reach at most 255 instructions).
const size_t MAX_FILTERED_NETWORKS = 64;

// Attaches the filter for the list, or takes the filter away when everybody
// may connect: 0, or why not (E2BIG: more networks than a filter holds),
// and then no filter is left attached unless it could not be taken away.
int set_allow_filter(int listenFd, const AllowList& allowed);

#endif
