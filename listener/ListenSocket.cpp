/*
 * Provides the listening descriptor in one of two ways, adopting descriptor 3 from the service
 * manager or binding a new socket, and words the record when the port is held. Both ways end with
 * a non-blocking, close-on-exec IPv4 TCP socket, or with -1 and a reason. Failure paths build the
 * reason from errno before any cleanup call can change it.
 */
#include "ListenSocket.h"

#include "PortOwner.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
const int FIRST_PASSED_FD = 3;

bool socket_option(int fd, int option, int expected) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 && value == expected;
}

// IPv4 only: the accepted peers' addresses, AllowFrom and the kernel
// filter are IPv4's, and an IPv6 socket's peers would all read as 0.0.0.0.
bool listens_on_tcp(int fd) {
    int domain = 0;
    socklen_t length = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
           domain == AF_INET && socket_option(fd, SO_TYPE, SOCK_STREAM) &&
           socket_option(fd, SO_PROTOCOL, IPPROTO_TCP) && socket_option(fd, SO_ACCEPTCONN, 1);
}

// The listener's sockets are close-on-exec, as every other descriptor of it.
bool make_nonblocking_cloexec(int fd) {
    // Both flag words are read first and written back with one bit added, so that flags already
    // set on the descriptor survive.
    const int status = ::fcntl(fd, F_GETFL);
    const int flags = ::fcntl(fd, F_GETFD);
    return status >= 0 && flags >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

std::string error_reason(const std::string& what) { return what + ": " + std::strerror(errno); }

void close_keeping_errno(int fd) {
    // close() may set errno itself, while the caller still needs the error of the step that
    // failed.
    const int error = errno;
    ::close(fd);
    errno = error;
}

}  // namespace

std::string port_holder(std::uint16_t port, const std::string& installation, std::string& identity) {
    const std::vector<tesslib::port::Socket> sockets = tesslib::port::PortOwner(installation).conflicting(port);
    identity.clear();
    // One line per socket: its uid, then program:uid for each holder, so a socket of uid 0 held by
    // "web" as uid 33 gives "0 web:33". Pids stay out, or a respawned holder would look like a new
    // one.
    for (const tesslib::port::Socket& socket : sockets) {
        identity += std::to_string(socket.uid);
        for (const tesslib::port::Holder& h : socket.holders) identity += " " + h.program + ":" + std::to_string(h.uid);
        identity += "\n";
    }
    // Ended between the bind and the look: the next try will tell.
    if (sockets.empty()) return "Port " + std::to_string(port) + " is held by a program that has since ended";
    // Several sockets may conflict at once; the record names the one first_foreign picks, and the
    // first of them only when it picks none.
    const tesslib::port::Socket* foreign = tesslib::port::first_foreign(sockets);
    return tesslib::port::describe_holder(foreign != nullptr ? *foreign : sockets.front(), port);
}

int take_passed_socket(std::string& reason) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    // LISTEN_PID must be this very process: variables inherited from a parent would otherwise make
    // an unrelated descriptor 3 look like a passed socket.
    const bool passed = pid != nullptr && fds != nullptr && std::strtol(pid, nullptr, 10) == ::getpid() &&
                        std::strtol(fds, nullptr, 10) >= 1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // The reason is left untouched here, which lets a caller tell "none passed" from "passed but
    // unfit".
    if (!passed) return -1;
    if (!listens_on_tcp(FIRST_PASSED_FD)) {
        reason = "the socket passed by the service manager is no listening IPv4 TCP socket";
        return -1;
    }
    if (!make_nonblocking_cloexec(FIRST_PASSED_FD)) {
        reason = error_reason("Failed to set the passed socket's flags");
        return -1;
    }
    return FIRST_PASSED_FD;
}

int bind_listening_socket(std::uint16_t port, int backlog, std::string& reason) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        reason = error_reason("Failed to create http socket");
        return -1;
    }
    const int on = 1;
    // Both options must be set before bind(), which is where the kernel checks them against the
    // port's other sockets.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        reason = error_reason("Failed to set socket options");
        close_keeping_errno(fd);
        return -1;
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        reason = error_reason("Failed to bind socket");
        close_keeping_errno(fd);
        return -1;
    }
    if (::listen(fd, backlog) != 0) {
        reason = error_reason("Failed to listen socket");
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}
