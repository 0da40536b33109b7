// The locks that keep one installer at a time and keep the listener's
// keeper (tessguard) from starting a listener while an installer runs. They
// live in a directory only root may enter, so no other user can open them,
// let alone hold them.
#ifndef TESSKIT_SETUP_LOCK_H
#define TESSKIT_SETUP_LOCK_H

#include <string>

// Takes the installer's lock (in /run/tesskit, or /var/run/tesskit on the
// guests that predate /run) for the rest of the process (close-on-exec, so
// that the listener that the initialisation task starts does not keep it),
// waiting at most wait_seconds for another installer, with a line saying
// so. False, with the reason printed, when it could not be taken.
bool take_install_lock(int wait_seconds);

// The lock that keepers of earlier builds take, shared, before they start a
// listener: held here too, for at most wait_seconds of waiting, so that such
// a keeper, still running through an upgrade, starts no listener while the
// old one is replaced. Anybody could hold that file open: when it stays
// held, the installation goes on without it, with a warning.
void take_earlier_install_lock(int wait_seconds);

#endif
