// tessgate: accepts TCP connections on port 8433 and hands each one to a
// fresh tessworker process. It never reads or writes a connection itself.
#include "Common.h"
#include "Constants.h"
#include "LogSettings.h"
#include "MLog.h"
#include "StringUtil.h"

#include <arpa/inet.h>
#include <linux/close_range.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

std::string RUN_PATH;
std::string CFG_PATH;
MLog* mlog = nullptr;

namespace {
const int LISTEN_PORT = 8433;
const int LISTEN_BACKLOG = 10;
// Long enough for any client that is still reading, short enough that a
// worker whose client stopped reading does not hang for ever.
const time_t WORKER_SEND_TIMEOUT_SECONDS = 30;
const std::string RUN_LABEL = LISTENER_NAME + "::run";
const std::string ACCEPT_FAILED = "Failed to accept a new connection on a socket";
const std::string START_FAILED = "Failed to start " + WORKER_NAME;

void print_banner() {
    std::printf("\n%s %s\nCopyright (C) Tessary. All rights reserved.\n"
                "Welcome to use Tessary <https://www.tessary.com/tessary/>.\n",
                LISTENER_NAME.c_str(), LISTENER_VERSION.c_str());
    std::fflush(stdout);
}

void print_error(const std::string& tag, const std::string& message) {
    std::fprintf(stderr, "%s %s\n", tag.c_str(), message.c_str());
    std::fflush(stderr);
}

// A set-up step failed: nothing has been accepted yet.
[[noreturn]] void fail_setup(const std::string& logged, const std::string& printed) {
    mlog->printErrorMsg(logged);
    mlog->printExitFN(RUN_LABEL);
    print_error("[Error]", printed);
    std::exit(1);
}

int open_listening_socket(const int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) fail_setup("Failed to create http socket", "Create HTTP Socket Failed!");
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        fail_setup("Failed to set socket options", "Failed to set socket options");
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        fail_setup("Failed to bind socket", "Failed to bind socket");
    }
    if (::listen(fd, LISTEN_BACKLOG) != 0) fail_setup("Failed to listen socket", "Failed to listen socket");
    const int flags = ::fcntl(fd, F_GETFD);
    (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return fd;
}

// Errors that accept(2) reports for one connection (aborted by the client,
// or a network error already pending on it), not for the listening socket.
bool is_transient_accept_error(int error) {
    switch (error) {
        case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// The whole second, even when SIGCHLD from a quick worker interrupts it:
// that pause is what limits the listener to one new worker per second.
void pause_one_second() {
    struct timespec left = {1, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void set_send_timeout(int conn) {
    struct timeval timeout = {};
    timeout.tv_sec = WORKER_SEND_TIMEOUT_SECONDS;
    (void)::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// The worker is to inherit its connection and the standard streams only; the
// log files that log4cplus opened carry no close-on-exec flag of their own.
bool close_on_exec_range(unsigned first, unsigned last) {
    return first > last || ::close_range(first, last, CLOSE_RANGE_CLOEXEC) == 0;
}

void close_on_exec_all_but(int keep) {
    // One call each side of the connection where the kernel has close_range
    // (5.11 and later); older guests are walked through /proc.
    const unsigned kept = static_cast<unsigned>(keep);
    if (close_on_exec_range(3, kept - 1) && close_on_exec_range(std::max(kept + 1, 3U), ~0U)) return;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return;
    while (const struct dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != keep && fd != ::dirfd(fds)) {
            (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        }
    }
    ::closedir(fds);
}

// Starts the worker on the connection: 0, or why it could not be started.
// The level is read again for every connection, so a changed configuration
// reaches the next worker; the listener keeps its own. posix_spawn shares the
// listener's memory until the exec instead of copying it as fork does, which
// is most of what a hand-off costs.
int spawn_worker(const std::string& workerPath, int conn, const struct sockaddr_in& peer,
                 const std::string& webDir) {
    const std::string level = std::to_string(tesslib::log::getLogLevel(CFG_PATH));
    const std::string descriptor = std::to_string(conn);
    const std::string client = ::inet_ntoa(peer.sin_addr);
    char* const argv[] = {const_cast<char*>(workerPath.c_str()), const_cast<char*>(descriptor.c_str()),
                          const_cast<char*>(client.c_str()), const_cast<char*>(webDir.c_str()),
                          const_cast<char*>(level.c_str()), nullptr};
    close_on_exec_all_but(conn);
    pid_t pid;
    return ::posix_spawn(&pid, workerPath.c_str(), nullptr, nullptr, argv, environ);
}

// No process could be created: the listener cannot serve any more.
bool is_process_shortage(int error) { return error == EAGAIN || error == ENOMEM; }
}  // namespace

void handler(int sig) {
    (void)sig;
    // Signals coalesce: one SIGCHLD may stand for several finished workers.
    const int savedErrno = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = savedErrno;
}

void run(const int& port, const std::string& webDir) {
    mlog->printEnterFN(RUN_LABEL);
    const int listenFd = open_listening_socket(port);
    const std::string workerPath = RUN_PATH + "/" + WORKER_NAME;
    for (;;) {
        struct sockaddr_in peer = {};
        socklen_t peerLength = sizeof peer;
        const int conn = ::accept(listenFd, reinterpret_cast<struct sockaddr*>(&peer), &peerLength);
        if (conn < 0) {
            const int error = errno;
            mlog->printErrorMsg(ACCEPT_FAILED);
            if (is_transient_accept_error(error)) continue;
            mlog->printExitFN(RUN_LABEL);
            print_error("[ERROR]", ACCEPT_FAILED);
            ::close(listenFd);
            std::exit(1);
        }
        set_send_timeout(conn);
        ::signal(SIGCHLD, handler);
        const int error = spawn_worker(workerPath, conn, peer, webDir);
        if (error != 0) {
            mlog->printErrorMsg(START_FAILED);
            print_error("[ERROR]", START_FAILED);
            ::close(conn);
            if (is_process_shortage(error)) {
                ::close(listenFd);
                std::exit(0);
            }
        }
        pause_one_second();
        if (error == 0) ::close(conn);
    }
}

int main(int argc, char** argv) {
    print_banner();
    RUN_PATH = StringUtil::tokPath(argc > 0 ? argv[0] : "");
    CFG_PATH = RUN_PATH + "/" + LISTENER_CFG_NAME;
    G_LOG_LEVEL = tesslib::log::getLogLevel(CFG_PATH);
    const std::string logBase = Common::is_dir_exist(CLIENT_RUN_DIR) ? CLIENT_RUN_DIR : RUN_PATH;
    const std::string logPath = tesslib::log::getLogName(logBase, LISTENER_NAME);
    G_LOG_ABS_PATH = logPath.c_str();
    mlog = MLog::getInstance(G_LOG_LEVEL, logPath);
    if (!Common::is_file_exist(CFG_PATH)) {
        const std::string message = "Failed to open \"" + CFG_PATH + "\"";
        mlog->printErrorMsg(message);
        print_error("[ERROR]", message);
        return 1;
    }
    run(LISTEN_PORT, RUN_PATH + "/" + WEB_DIR_NAME);
    return 0;
}
