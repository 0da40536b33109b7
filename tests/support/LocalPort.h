// TCP on the loopback address of the test's own network namespace.
#ifndef TESSTEST_LOCALPORT_H
#define TESSTEST_LOCALPORT_H

#include <sys/types.h>

#include <string>

namespace tesstest {

// A connection to the port on the loopback address; -1 when refused.
int connectToLocalPort(int port);
// Whether a TCP socket listens on the port (read from /proc/net/tcp, which
// shows the sockets of the reader's network namespace).
bool isListening(int port);
// A process of the user's that listens on address:port until killed (an
// IPv6 address IPv6 only); -1 when it could not.
pid_t listenAs(uid_t uid, const std::string& address, int port);
// The same on 0.0.0.0:port, from a program at the path (a copy of perl,
// made there): /proc names the holder by that path.
pid_t listenFromProgram(uid_t uid, const std::string& program, int port);

}  // namespace tesstest

#endif
