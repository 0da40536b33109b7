// TCP on the loopback address of the test's own network namespace.
#ifndef TESSTEST_LOCALPORT_H
#define TESSTEST_LOCALPORT_H

namespace tesstest {

// A connection to the port on the loopback address; -1 when refused.
int connectToLocalPort(int port);
// Whether a TCP socket listens on the port (read from /proc/net/tcp, which
// shows the sockets of the reader's network namespace).
bool isListening(int port);

}  // namespace tesstest

#endif
