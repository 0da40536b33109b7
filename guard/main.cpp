// tessguard: holds the listener's port for the life of the guest and keeps
// the listener running on it. Started from rc.local at boot where systemd
// does not run (and by tesskit_setup after an installation), and by
// tessgate.service where it does. It binds 0.0.0.0:8433 once, or takes the
// socket that systemd's socket unit passes, and starts tessgate with it as
// systemd passes a socket (descriptor 3, LISTEN_FDS, LISTEN_PID), again
// whenever the listener ends: a listener that dies, is killed or is upgraded
// never frees the port, and the connections in the kernel's queue wait there
// for the next one. While another program holds the port, it tries again
// every 2 s and names the holder once, and again only for another holder
// or after an hour.
// SIGTERM: the listener is asked to stop (it hands what waits in its own
// queue to workers), and the keeper ends with it. One keeper runs at a time.
#include "HeldPortRecord.h"
#include "ListenSocket.h"
#include "ReportLimit.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
const std::uint16_t LISTEN_PORT = 8433;
// As the listener's own, and the socket unit's.
const int LISTEN_BACKLOG = 10;
const int BIND_RETRY_SECONDS = 2;
// A listener that ends at once is started again a second later at the
// soonest: one that cannot run does not make the keeper spin, and one that
// crashed is back within that second.
const long long START_GAP_MS = 1000;
const int PASSED_FD = 3;
// This loop cannot grow, so the OOM killer never takes it. The listener
// sets its own adjustment (-900) as it starts.
const char* const KEEPER_OOM_SCORE_ADJ = "-1000";

std::string RUN_DIR;

long long monotonic_ms() {
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A record in run/run_logs/tessguard.log, and on standard error (the
// journal, under the unit).
void log(const std::string& text) {
    char stamp[32];
    const time_t now = ::time(nullptr);
    struct tm utc = {};
    ::gmtime_r(&now, &utc);
    ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    const std::string line = std::string(stamp) + " tessguard: " + text + "\n";
    const std::string dir = RUN_DIR + "/run_logs";
    (void)::mkdir(dir.c_str(), 0755);
    const int fd = ::open((dir + "/tessguard.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The directory the keeper was called from, by name (not the tree the
// installation's link leads to now): the listener it starts after an
// upgrade is the new one. Made absolute: the keeper works from "/".
std::string program_dir(const char* argv0) {
    const std::string called = argv0 != nullptr ? argv0 : "";
    if (called.find('/') != std::string::npos) {
        const std::string dir = called.substr(0, called.rfind('/'));
        if (dir.empty() || dir[0] == '/') return dir;
        char cwd[PATH_MAX];
        return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + dir : dir;
    }
    char exe[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof exe) return "";
    const std::string path(exe, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/'));
}

// Root's, not a link, and nobody else may add or swap an entry in it.
bool lock_dir_usable(const std::string& dir) {
    (void)::mkdir(dir.c_str(), 0700);
    struct stat status = {};
    return ::lstat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
           (status.st_mode & 022) == 0;
}

// One keeper at a time: false when another one holds the lock. Its lock is
// not the one of the keepers of earlier builds (a shell loop), which may
// still run after an upgrade: held by ours, the port is never free for them
// to start a listener on. The descriptor stays open for the keeper's life.
bool only_keeper() {
    // /var/run on the guests that predate /run, as for the installer.
    struct stat status = {};
    const std::string dir = ::stat("/run", &status) == 0 ? "/run/tesskit" : "/var/run/tesskit";
    if (!lock_dir_usable(dir)) {
        log("\"" + dir + "\" is not a directory of root's that only root may change: keeping tessgate without a lock");
        return true;
    }
    const std::string path = dir + "/keeper.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log("Cannot open \"" + path + "\": " + std::strerror(errno) + ": keeping tessgate without a lock");
        return true;
    }
    // Made private again when found open to others, as the installer's lock is.
    struct stat lock = {};
    if (::fstat(fd, &lock) != 0 || ((lock.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
        log("Cannot make \"" + path + "\" private: " + std::strerror(errno) + ": keeping tessgate without a lock");
        ::close(fd);
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    log("Cannot lock \"" + path + "\": " + std::strerror(errno) + ": keeping tessgate without a lock");
    return true;
}

// The signals the keeper takes, blocked and waited for.
sigset_t taken_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Waits up to ms (-1: for ever) for one of the taken signals: the signal, or
// 0 when the time ran out.
int wait_signal(long long ms) {
    const sigset_t set = taken_signals();
    for (;;) {
        int got;
        if (ms < 0) {
            got = ::sigwaitinfo(&set, nullptr);
        } else {
            const struct timespec timeout = {static_cast<time_t>(ms / 1000), (ms % 1000) * 1000000};
            got = ::sigtimedwait(&set, nullptr, &timeout);
        }
        if (got > 0) return got;
        if (errno == EAGAIN) return 0;
        // EINTR: a signal that is not taken here (SIGSTOP and SIGCONT).
    }
}

bool is_stop(int signal) { return signal == SIGTERM || signal == SIGINT; }

// A pause that a stop ends: the keeper then ends too (no listener runs).
void pause_ms(long long ms) {
    const long long end = monotonic_ms() + ms;
    for (long long left = ms; left > 0; left = end - monotonic_ms()) {
        if (is_stop(wait_signal(left))) std::exit(0);
    }
}

// The listening socket, once the port is free: the one systemd passed, or
// one bound here. The holder of a held port is named at once, then again
// only when another program or user holds it, or an hour has passed.
int hold_port() {
    std::string reason;
    const int passed = take_passed_socket(reason);
    if (passed >= 0) return passed;
    if (!reason.empty()) log(reason + "; the port is bound here");
    const std::string installation = RUN_DIR.substr(0, RUN_DIR.rfind('/'));
    HeldPortRecord record;
    for (;;) {
        const int fd = bind_listening_socket(LISTEN_PORT, LISTEN_BACKLOG, reason);
        if (fd >= 0) return fd;
        // "Failed to bind socket: Port 8433 is held by ...", or the failure as it is.
        std::string identity = reason;
        if (errno == EADDRINUSE) reason = reason.substr(0, reason.find(':')) + ": " + port_holder(LISTEN_PORT, installation, identity);
        if (record.admit(identity, monotonic_ms() / 1000)) log(reason);
        pause_ms(BIND_RETRY_SECONDS * 1000LL);
    }
}

// In the child: the socket on descriptor 3 and no other descriptor but the
// standard streams, the variables systemd would set, the signals as a clean
// parent leaves them.
[[noreturn]] void exec_listener(const std::string& listener, int socket) {
    sigset_t none;
    sigemptyset(&none);
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const bool placed =
        socket == PASSED_FD ? ::fcntl(PASSED_FD, F_SETFD, 0) == 0 : ::dup2(socket, PASSED_FD) == PASSED_FD;
    if (!placed) ::_exit(126);
    // Fails on kernels before 5.9, where what the keeper opened is
    // close-on-exec all the same (the listener makes the rest so itself).
    (void)::close_range(PASSED_FD + 1, ~0U, 0);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::unsetenv("LISTEN_FDNAMES");
    ::execl(listener.c_str(), listener.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

std::string how_it_ended(int status) {
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

// Runs one listener to its end: false when the keeper was asked to stop.
bool keep_one(const std::string& listener, int socket, ReportLimit& ends) {
    const pid_t pid = ::fork();
    if (pid == 0) exec_listener(listener, socket);
    if (pid < 0) {
        const std::string report = ends.admit("Cannot start tessgate: " + std::string(std::strerror(errno)));
        if (!report.empty()) log(report);
        return true;
    }
    bool stopping = false;
    for (;;) {
        const int signal = wait_signal(-1);
        if (is_stop(signal) && !stopping) {
            stopping = true;
            (void)::kill(pid, SIGTERM);
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) continue;
        // A listener asked to stop by another (an upgrade) ends with status 0.
        if (!stopping && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            const std::string report = ends.admit("tessgate (pid " + std::to_string(pid) + ") " + how_it_ended(status) +
                                                  ": started again");
            if (!report.empty()) log(report);
        }
        return !stopping;
    }
}
}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    RUN_DIR = program_dir(argv[0]);
    const std::string listener = RUN_DIR + "/tessgate";
    const sigset_t taken = taken_signals();
    if (::sigprocmask(SIG_BLOCK, &taken, nullptr) != 0 || ::signal(SIGHUP, SIG_IGN) == SIG_ERR ||
        ::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        log(std::string("Failed to set up signal handling: ") + std::strerror(errno));
        return 1;
    }
    if (!only_keeper()) return 0;
    if (::chdir("/") != 0) {
        log(std::string("Cannot change to \"/\": ") + std::strerror(errno));
        return 1;
    }
    const int oom = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (oom >= 0) {
        (void)!::write(oom, KEEPER_OOM_SCORE_ADJ, std::strlen(KEEPER_OOM_SCORE_ADJ));
        ::close(oom);
    }
    const int socket = hold_port();
    ReportLimit ends;
    for (;;) {
        // The package was removed by hand: nothing left to keep.
        if (::access(listener.c_str(), X_OK) != 0) {
            log("\"" + listener + "\" cannot be run: nothing left to keep");
            return 0;
        }
        const long long started = monotonic_ms();
        if (!keep_one(listener, socket, ends)) return 0;
        pause_ms(started + START_GAP_MS - monotonic_ms());
    }
}
