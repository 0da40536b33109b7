// Who holds a TCP port, and whether it is this installation's listener.
// Silent (it logs nothing) and without NSS, so that the installer, which
// links nothing else of the library, shares it with the package's programs.
#ifndef TESSLIB_PORTOWNER_H
#define TESSLIB_PORTOWNER_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tesslib {
namespace port {

// A process that has a listening socket open.
struct Holder {
    pid_t pid = 0;
    uid_t uid = 0;          // its effective user
    std::string program;    // /proc/PID/exe as the kernel names it, " (deleted)" included
    std::time_t started = 0;  // seconds since the epoch; 0 when unknown
};

// A listening socket that keeps a bind of 0.0.0.0:PORT from succeeding.
struct Socket {
    std::string address;    // as bound: "0.0.0.0", "::", "::ffff:127.0.0.1", ...
    uid_t uid = 0;          // the user that made it
    unsigned long inode = 0;
    std::vector<Holder> holders;  // lowest pid first; empty when none can be seen
    bool ours = false;            // see PortOwner::isOurs
};

class PortOwner {
public:
    // installation: the installation's name (/usr/local/tesskit), not the
    // tree it leads to now, which an upgrade replaces.
    explicit PortOwner(std::string installation);

    // The listening TCP sockets, IPv4 and IPv6, that conflict with binding
    // 0.0.0.0:port: IPv4 on any address, IPv6 on :: or a v4-mapped address
    // unless IPV6_V6ONLY. Others (for example [::1]:port IPv6-only) do not
    // hold our port and are left out.
    std::vector<Socket> conflicting(std::uint16_t port) const;

    // Root's processes, in this mount namespace, that run this installation's
    // listener: another user's copy of the program is not ours.
    std::vector<pid_t> listeners() const;

    // Whether exe (a /proc/PID/exe target) is this installation's listener:
    // run/tessgate under its name, under a tree its link led to or an
    // earlier version set aside, also once the file is deleted.
    bool isListenerProgram(const std::string& exe) const;

    // Whether the process is root's listener of this installation, its
    // keeper (which holds the socket it passes the listener), or the service
    // manager (pid 1, root) that holds the socket for its unit.
    bool isOurs(const Holder& holder) const;

    // "tesskit-XXXXXX" (or "tesskit-XXXXXX.link", the link before it took the
    // name): a tree made beside the installation by the installer.
    bool isTreeName(const std::string& name) const;

private:
    bool sameMounts(pid_t pid) const;
    // run/NAME (name: "/run/PROGRAM") of the installation or a tree of it.
    bool isPackageProgram(const std::string& exe, const std::string& name) const;

    std::string installation_;
    std::string parent_;
    std::string base_;
    std::string resolved_;
    std::string ownMounts_;
};

// The line that names a socket's holder: "Port 8433 is held by pid N
// (PROGRAM) of user U".
std::string describe_holder(const Socket& socket, std::uint16_t port);

// The first socket that is not ours, or nullptr when all are.
const Socket* first_foreign(const std::vector<Socket>& sockets);

}  // namespace port
}  // namespace tesslib

#endif
