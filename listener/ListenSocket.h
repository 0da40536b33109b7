// Where the listening socket comes from: the one systemd's socket unit
// passes (it holds the port from early boot, also while the listener
// restarts), or else one the listener binds itself, waiting while another
// program holds the port.
#ifndef TESSGATE_LISTENSOCKET_H
#define TESSGATE_LISTENSOCKET_H

#include <cstdint>
#include <functional>
#include <string>

// The socket systemd passed (LISTEN_FDS, LISTEN_PID; descriptor 3) when it
// is a listening TCP socket, made non-blocking and close-on-exec; -1 when
// none was passed or it is unfit (why in reason). The variables are unset
// either way, so that no worker takes them for its own.
int take_passed_socket(std::string& reason);

// What the listener does when another program holds the port: told the
// holder ("Port 8433 is held by pid N (PROGRAM) of user U") and its identity
// (program and user), after which the next try comes.
using HeldPortWait = std::function<void(const std::string& holder, const std::string& identity)>;

// A non-blocking, close-on-exec TCP socket listening on 0.0.0.0:port, in
// SO_REUSEPORT so that an upgrade's new listener can join the old one's
// before it ends, and the port is never free; the kernel lets only the same
// user join. While the port is held, held() is called and the bind tried
// again. -1 (why in reason, errno kept) on any other failure.
int bind_listening_socket(std::uint16_t port, int backlog, const std::string& installation, const HeldPortWait& held,
                          std::string& reason);

#endif
