#include "LocalPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <cstdio>
#include <fstream>
#include <string>

namespace tesstest {

int connectToLocalPort(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool isListening(int port) {
    char local[16];
    // Port 8080 becomes ":1F90 ", as the table writes ports: four upper-case hex digits, with the
    // space ending the field. A listening row has remote port 0000, so a nonzero port matches only
    // its local address.
    std::snprintf(local, sizeof local, ":%04X ", static_cast<unsigned>(port));
    const char* const LISTEN_STATE = " 0A ";
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        if (line.find(local) != std::string::npos && line.find(LISTEN_STATE) != std::string::npos) return true;
    }
    return false;
}

pid_t listenAs(uid_t uid, const std::string& address, int port) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sockaddr_in6 six = {};
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(static_cast<uint16_t>(port));
        struct sockaddr_in four = {};
        four.sin_family = AF_INET;
        four.sin_port = htons(static_cast<uint16_t>(port));
        const bool v6 = address.find(':') != std::string::npos;
        const bool parsed = v6 ? ::inet_pton(AF_INET6, address.c_str(), &six.sin6_addr) == 1
                               : ::inet_pton(AF_INET, address.c_str(), &four.sin_addr) == 1;
        const int on = 1;
        const struct sockaddr* bound = v6 ? reinterpret_cast<sockaddr*>(&six) : reinterpret_cast<sockaddr*>(&four);
        // The group ids go first, because a process that has given up root as its user may no
        // longer change them.
        if (!parsed || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // Connections of a listener just stopped may still wait out their end on the port.
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
            ::bind(fd, bound, v6 ? sizeof six : sizeof four) != 0 || ::listen(fd, 1) != 0 ||
            ::write(ready[1], "l", 1) != 1) {
            ::_exit(1);
        }
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char state;
    // The parent's writing end is closed by now, so a child that exits early ends this read with 0
    // instead of leaving it blocked.
    const bool listening = pid > 0 && ::read(ready[0], &state, 1) == 1;
    ::close(ready[0]);
    // A positive pid without the byte means a child that failed, which is reaped below so that no
    // zombie stays.
    if (listening || pid <= 0) return listening ? pid : -1;
    ::waitpid(pid, nullptr, 0);
    return -1;
}

pid_t listenFromProgram(uid_t uid, const std::string& program, int port) {
    std::error_code error;
    if (!std::filesystem::copy_file("/usr/bin/perl", program, std::filesystem::copy_options::overwrite_existing, error) ||
        ::chmod(program.c_str(), 0755) != 0) {
        return -1;
    }
    const std::string script = "use Socket; socket(my $s, PF_INET, SOCK_STREAM, 0) or exit 1; "
                               "bind($s, sockaddr_in(" + std::to_string(port) + ", INADDR_ANY)) or exit 1; "
                               "listen($s, 1) or exit 1; sleep 3600;";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        ::execl(program.c_str(), "perl", "-e", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int tenth = 0; pid > 0 && tenth < 100; ++tenth) {
        if (isListening(port)) return pid;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return -1;
}

}  // namespace tesstest
