// Where the listening socket comes from: the one passed by whoever holds
// the port for the life of the guest (systemd's socket unit, or the keeper
// tessguard), or else one bound here. Shared by the listener and the keeper.
#ifndef TESSGATE_LISTENSOCKET_H
#define TESSGATE_LISTENSOCKET_H

#include <cstdint>
#include <string>

// The socket systemd passed (LISTEN_FDS, LISTEN_PID; descriptor 3) when it
// is a listening TCP socket, made non-blocking and close-on-exec; -1 when
// none was passed or it is unfit (why in reason). The variables are unset
// either way, so that no worker takes them for its own.
int take_passed_socket(std::string& reason);

// A non-blocking, close-on-exec TCP socket listening on 0.0.0.0:port, in
// SO_REUSEPORT so that a keeper can join a listener of an earlier build
// before it ends, and the port is never free; the kernel lets only the same
// user join. -1 on failure: errno kept, why in reason ("Failed to bind
// socket: ..." and the like; EADDRINUSE when another program holds the port).
int bind_listening_socket(std::uint16_t port, int backlog, std::string& reason);

// Who holds the port, as a record names it ("Port 8433 is held by pid N
// (PROGRAM) of user U"), and in identity every
// holder's program and user, by which a change of holder is told (a
// respawned one is none).
std::string port_holder(std::uint16_t port, const std::string& installation, std::string& identity);

#endif
