// tessgate: accepts TCP connections on port 8433 and hands each one to a
// fresh tessworker process. It never reads or writes a connection itself.
#include "AllowFilter.h"
#include "Common.h"
#include "Confinement.h"
#include "Constants.h"
#include "FairQueue.h"
#include "ListenSocket.h"
#include "GateSettings.h"
#include "KnownClients.h"
#include "LogSettings.h"
#include "LogText.h"
#include "MLog.h"
#include "ReportLimit.h"
#include "StringUtil.h"
#include "UnservedLog.h"
#include "WorkerLog.h"
#include "WorkerIds.h"
#include "WorkerSpawn.h"
#include "WorkerUser.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

std::string RUN_PATH;
std::string CFG_PATH;
MLog* mlog = nullptr;

namespace {
const int LISTEN_PORT = 8433;
const int LISTEN_BACKLOG = 10;
// Long enough for any client that is still reading, short enough that a
// worker whose client stopped reading does not hang for ever.
const time_t WORKER_SEND_TIMEOUT_SECONDS = 30;
// Workers alive at once. At the cap the next connection waits, accepted and
// queued, until one ends, so a flood of slow clients cannot take every
// process or all the memory of the guest.
const int MAX_LIVE_WORKERS = 64;
// Connections taken from the kernel in one go before the listener looks at
// its timer and the waiting connections again.
const int ACCEPTS_PER_WAKE = 16;
const std::string RUN_LABEL = LISTENER_NAME + "::run";
const std::string ACCEPT_FAILED = "Failed to accept a new connection on a socket";
const std::string START_FAILED = "Failed to start " + WORKER_NAME;
const std::string WAIT_FAILED = "Failed to wait for connections";
const std::string PACE_FAILED = "Failed to set the timer between two workers";
const std::string SIGNALS_FAILED = "Failed to set up signal handling";
const std::string BIND_FAILED = "Failed to bind socket";
const std::string FILTER_FAILED = "Failed to filter the listening socket by AllowFrom";
// With a filter attached, connections that AllowFrom newly allows are dropped
// by the kernel until the file is read again: it is looked at this often.
const long long ALLOW_CHECK_MS = 1000;
// The guest's only way in is the last process the OOM killer should take
// (-1000 would exempt it altogether, leaving a leaking listener to take the
// guest down instead); its workers serve clients and compete as any other.
const char* const LISTENER_OOM_SCORE_ADJ = "-900";
const char* const WORKER_OOM_SCORE_ADJ = "0";
// The listener's own oom_score_adj, opened while it may still open it, and
// its value: each worker inherits the listener's score as it is spawned, so
// the listener takes the worker's for that moment. Raising a score, and
// lowering it again to where a privileged write had set it, needs no
// capability. -1 where it cannot be opened, or where the score is the
// worker's already.
int ownOomScore = -1;
std::string ownOomScoreText;

// Changed by the SIGCHLD handler too: lock-free, so both sides may touch it.
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the worker count must be safe in a signal handler");
std::atomic<int> liveWorkers(0);

// Workers reaped since the loop last looked, for it to learn which clients
// were served. The handler runs only while the loop waits (SIGCHLD is blocked
// elsewhere), and no more than MAX_LIVE_WORKERS can end in one wait.
struct EndedWorker {
    pid_t pid;
    int status;
};
EndedWorker endedWorkers[MAX_LIVE_WORKERS];
std::atomic<int> endedCount(0);

// Set by SIGTERM (a restart, an upgrade, a removal), taken only while the
// loop waits: the listener stops accepting and hands what waits in its own
// queue to workers before it ends. What waits in the kernel's queue stays
// with the socket's holder, for the next listener.
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the stop request must be safe in a signal handler");
std::atomic<bool> stopAsked(false);
// A worker for each waiting connection, without the second between two: the
// queue is bounded (FairQueue::TOTAL). Only the cap on live workers can hold
// them up, and no longer than this: the installer and the package's scripts
// end a listener that is still there after 5 s.
const long long STOP_DRAIN_MS = 3000;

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

// Non-blocking: the accept loop takes every connection that is there and
// then waits for more, its timer and the waiting connections together. A
// port another program holds ends the listener at once, as every set-up
// failure does: waiting for the port is the job of whoever holds it for the
// guest (the keeper, the socket unit), and one started by hand is told now.
// passed: whether the socket came from its holder, which keeps it (and what
// waits in its queue) when this listener ends.
int open_listening_socket(const int& port, bool& passed) {
    std::string reason;
    const int taken = take_passed_socket(reason);
    passed = taken >= 0;
    if (passed) return taken;
    if (!reason.empty()) mlog->printWarnMsg(reason + "; " + LISTENER_NAME + " binds the port itself");
    const int fd = bind_listening_socket(static_cast<std::uint16_t>(port), LISTEN_BACKLOG, reason);
    if (fd >= 0) return fd;
    if (errno != EADDRINUSE) fail_setup(reason, reason.substr(0, reason.find(':')));
    std::string identity;
    const std::string installation = RUN_PATH.substr(0, RUN_PATH.rfind('/'));
    const std::string holder = port_holder(static_cast<std::uint16_t>(port), installation, identity);
    mlog->printErrorMsg(BIND_FAILED);
    mlog->printExitFN(RUN_LABEL);
    print_error("[Error]", BIND_FAILED);
    mlog->printErrorMsg(holder);
    std::exit(1);
}

// What the accept loop does after accept(2) failed.
enum class AcceptFailure {
    next,   // the error belongs to one connection: accept the next at once
    pause,  // a shortage (descriptors, buffers, memory) or an error of no known kind: wait, then go on
    end,    // the listening socket itself is unusable
};

AcceptFailure classify_accept_error(int error) {
    switch (error) {
        case EBADF: case EINVAL: case ENOTSOCK: case EFAULT:
            return AcceptFailure::end;
        // Aborted by the client, refused by a firewall rule, or a network
        // error already pending on the new connection.
        case EINTR: case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return AcceptFailure::next;
        default:
            return AcceptFailure::pause;
    }
}

// A failure the listener lives through: logged with its cause, and the
// usual line on standard error, both within the limit.
void report_failure(ReportLimit& limit, const std::string& message, int error) {
    const std::string logged = limit.admit(message + ": " + std::strerror(error));
    if (logged.empty()) return;
    mlog->printErrorMsg(logged);
    print_error("[ERROR]", message);
}

// The listening socket is unusable: nothing more can be accepted.
[[noreturn]] void fail_accept(int listenFd) {
    mlog->printErrorMsg(ACCEPT_FAILED);
    mlog->printExitFN(RUN_LABEL);
    print_error("[ERROR]", ACCEPT_FAILED);
    ::close(listenFd);
    std::exit(1);
}

// The whole second, even when a signal interrupts it: for a failure that
// would otherwise repeat at once.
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

// The log files that log4cplus opened carry no close-on-exec flag of their
// own. One call where the kernel has close_range (5.11 and later); older
// guests are walked through /proc.
void close_on_exec_all() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return;
    while (const struct dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != ::dirfd(fds)) (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(fds);
}

// 0, or why the value could not be written.
int set_oom_score_adj(const std::string& path, const char* value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const ssize_t length = static_cast<ssize_t>(std::strlen(value));
    const int error = ::write(fd, value, static_cast<size_t>(length)) == length ? 0 : errno;
    ::close(fd);
    return error;
}

// Opens the listener's own score and keeps it with its value, unless it is
// the workers' already.
void keep_own_oom_score() {
    const int fd = ::open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC);
    char text[16] = {};
    const ssize_t got = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    ownOomScoreText.assign(text, got > 0 ? static_cast<size_t>(got) : 0);
    while (!ownOomScoreText.empty() && ownOomScoreText.back() == '\n') ownOomScoreText.pop_back();
    if (got > 0 && ownOomScoreText != WORKER_OOM_SCORE_ADJ) {
        ownOomScore = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
}

// Writes a score through the listener's descriptor: false when it failed.
bool write_own_oom_score(const char* value) {
    const ssize_t length = static_cast<ssize_t>(std::strlen(value));
    return ::write(ownOomScore, value, static_cast<size_t>(length)) == length;
}

// Every worker's environment: the listener's, and the descriptor of the
// workers' log, which the listener holds for them. Made again only when
// that descriptor changes.
class WorkerEnvironment {
public:
    explicit WorkerEnvironment(const std::string& logPath) : log_(logPath) {}

    // For the next worker, its log made inheritable; without the variable
    // when no log can be passed.
    char* const* next() {
        const int fd = log_.descriptor();
        if (fd != passed_ || envp_.empty()) build(fd);
        if (fd >= 0 && ::fcntl(fd, F_SETFD, 0) != 0) build(-1);
        return envp_.data();
    }

private:
    void build(int fd) {
        passed_ = fd;
        const std::string prefix = std::string(tesslib::WORKER_LOG_FD_VARIABLE) + "=";
        variable_ = fd >= 0 ? prefix + std::to_string(fd) : "";
        envp_.clear();
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) envp_.push_back(*entry);
        }
        if (!variable_.empty()) envp_.push_back(const_cast<char*>(variable_.c_str()));
        envp_.push_back(nullptr);
    }

    WorkerLog log_;
    int passed_ = -1;
    std::string variable_;
    std::vector<char*> envp_;
};

// Starts the worker on the connection, as its user: 0, or why it could not
// be started. The child shares the listener's memory until the exec instead
// of copying it as fork does, which is most of what a hand-off costs.
int spawn_worker(const std::string& workerPath, const WorkerCredentials& credentials, WorkerEnvironment& environment,
                 int conn, in_addr_t peer, const std::string& webDir, int logLevel, pid_t& pid) {
    const std::string level = std::to_string(logLevel);
    const std::string descriptor = std::to_string(conn);
    struct in_addr address = {};
    address.s_addr = peer;
    const std::string client = ::inet_ntoa(address);
    char* const argv[] = {const_cast<char*>(workerPath.c_str()), const_cast<char*>(descriptor.c_str()),
                          const_cast<char*>(client.c_str()), const_cast<char*>(webDir.c_str()),
                          const_cast<char*>(level.c_str()), nullptr};
    // The worker is to inherit its connection and the standard streams only:
    // every other descriptor gets close-on-exec, the connection loses it.
    close_on_exec_all();
    if (::fcntl(conn, F_SETFD, 0) != 0) return errno;
    char* const* envp = environment.next();
    const bool scoreTaken = ownOomScore >= 0 && write_own_oom_score(WORKER_OOM_SCORE_ADJ);
    const int error = spawn_as(credentials, workerPath.c_str(), argv, envp, pid);
    if (scoreTaken && !write_own_oom_score(ownOomScoreText.c_str())) {
        mlog->printWarnMsg(std::string("Failed to protect ") + LISTENER_NAME + " from the OOM killer: " +
                           std::strerror(errno));
    }
    if (error != 0) return error;
    // Woken by the exec, the listener would otherwise take the processor
    // from the starting worker for bookkeeping that can wait.
    ::sched_yield();
    ++liveWorkers;
    return 0;
}

// At the cap the next connection waits, accepted and queued, until a
// SIGCHLD brings the count below it.
void warn_at_cap(ReportLimit& limit) {
    const std::string warning =
        limit.admit(std::to_string(MAX_LIVE_WORKERS) + " workers alive: the next connection waits for one to end");
    if (!warning.empty()) mlog->printWarnMsg(warning);
}

// Descriptors 0 to 2 left closed by the starter would go to the first files
// and sockets opened, and the error lines meant for standard error would
// then reach a client's connection (or the log file). The logger is built,
// and may open its first file, while static objects are built, so this runs
// from .preinit_array, before the constructors of the program and of every
// library it loads.
void open_missing_standard_streams(int, char**, char**) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        // The lower ones are open by now, so /dev/null lands on fd itself.
        // Without it no descriptor here is safe to leave to a connection.
        if (::open("/dev/null", O_RDWR) != fd) ::_exit(1);
    }
}
__attribute__((section(".preinit_array"), used)) void (*preinit_standard_streams)(int, char**, char**) =
    open_missing_standard_streams;

// The directory of the running program. A bare name in argv[0] was found
// through PATH and says nothing of where; the kernel knows.
std::string program_dir(int argc, char** argv) {
    const std::string argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (argv0.find('/') != std::string::npos) return StringUtil::tokPath(argv0);
    char exe[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof exe) return "";
    const std::string path(exe, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/'));
}
// The accept loop. Connections are taken from the kernel as they come, also
// in the second between two hand-offs, and wait here, where a flood from one
// address can be told from the other clients: they are handed over in turns
// between addresses, at most one a second and only below the cap on workers.
class Gate {
public:
    Gate(int listenFd, bool passed, int gapTimer, const sigset_t& waitMask, const std::string& workerPath,
         const std::string& webDir, const WorkerCredentials& credentials, bool startsWorkers)
        : listenFd_(listenFd), passed_(passed), gapTimer_(gapTimer), waitMask_(waitMask), workerPath_(workerPath),
          webDir_(webDir), credentials_(credentials), startsWorkers_(startsWorkers), environment_(workerLogPath()),
          settings_(CFG_PATH) {
        polled_.reserve(FairQueue::TOTAL + 2);
        followSettings();
    }

    [[noreturn]] void serve() {
        for (;;) {
            handOverIfDue();
            if (stopping_ && (queue_.empty() || Common::monotonic_ms() >= stopEnds_)) stop();
            wait();
        }
    }

private:
    // Where the worker would put its log itself.
    static std::string workerLogPath() {
        const std::string logBase = Common::is_dir_exist(CLIENT_RUN_DIR) ? CLIENT_RUN_DIR : RUN_PATH;
        return tesslib::log::getLogName(logBase, WORKER_NAME);
    }

    void handOverIfDue() {
        while (stopping_ && !queue_.empty() && liveWorkers.load() < MAX_LIVE_WORKERS) {
            const FairQueue::Connection next = nextStillWaiting();
            if (next.fd >= 0) handOver(next);
        }
        if (gapRunning_ || queue_.empty()) return;
        if (liveWorkers.load() >= MAX_LIVE_WORKERS) {
            if (!atCap_) warn_at_cap(capLimit_);
            atCap_ = true;
            return;
        }
        atCap_ = false;
        const FairQueue::Connection next = nextStillWaiting();
        if (next.fd < 0) return;
        handOver(next);
        startGap();
    }

    // A connection accepted in this wake has not been polled yet, and one
    // found still there before is watched no more: the client of either may
    // have left since.
    FairQueue::Connection nextStillWaiting() {
        for (;;) {
            const FairQueue::Connection next = queue_.next();
            if (next.fd < 0 || !clientLeft(next.fd)) return next;
            ::close(next.fd);
        }
    }

    void handOver(const FairQueue::Connection& next) {
        set_send_timeout(next.fd);
        followSettings();
        const bool requestWaiting = requestArrived(next.fd);
        pid_t pid = 0;
        // A workers' user that cannot be told or trusted serves nothing.
        const int error = !startsWorkers_ ? EACCES
                                          : spawn_worker(workerPath_, credentials_, environment_, next.fd,
                                                         next.address, webDir_, settings_.workerLevel(), pid);
        if (error != 0) report_failure(startLimit_, START_FAILED, error);
        if (error == 0) known_.started(pid, next.address, requestWaiting);
        // The worker has its own copy by now.
        ::close(next.fd);
    }

    // After every hand-off, whether the worker started or not: that second
    // is what limits the listener to one new worker a second.
    void startGap() {
        struct itimerspec oneSecond = {};
        oneSecond.it_value.tv_sec = 1;
        if (::timerfd_settime(gapTimer_, 0, &oneSecond, nullptr) == 0) {
            gapRunning_ = true;
            return;
        }
        // Only a bad argument fails here. Should it, the second is still
        // kept, though nothing is accepted meanwhile.
        report_failure(paceLimit_, PACE_FAILED, errno);
        pause_one_second();
    }

    // Waits for a connection, the end of the gap, a waiting client going
    // away, a worker ending (SIGCHLD is taken only here), the end of a pause
    // in accepting or the next report of connections closed unserved.
    void wait() {
        const long long now = Common::monotonic_ms();
        const bool accepting = !stopping_ && now >= acceptResumes_;
        polled_.clear();
        if (accepting) polled_.push_back({listenFd_, POLLIN, 0});
        if (gapRunning_) polled_.push_back({gapTimer_, POLLIN, 0});
        queue_.forEachWatched([this](int fd) { polled_.push_back({fd, POLLRDHUP, 0}); });
        long long timeoutMs = accepting ? -1 : acceptResumes_ - now;
        if (!settings_.allowFrom().everybody() && (timeoutMs < 0 || timeoutMs > ALLOW_CHECK_MS)) {
            timeoutMs = ALLOW_CHECK_MS;
        }
        const long long dueMs = unserved_.dueIn(now / 1000) * 1000LL;
        if (dueMs >= 0 && (timeoutMs < 0 || dueMs < timeoutMs)) timeoutMs = dueMs;
        if (stopping_ && (timeoutMs < 0 || stopEnds_ - now < timeoutMs)) timeoutMs = std::max(0LL, stopEnds_ - now);
        const struct timespec timeout = {static_cast<time_t>(timeoutMs / 1000), (timeoutMs % 1000) * 1000000};
        const int ready = ::ppoll(polled_.data(), polled_.size(), timeoutMs < 0 ? nullptr : &timeout, &waitMask_);
        const int error = errno;
        learnFromEndedWorkers();
        followSettings();
        if (stopAsked.load() && !stopping_) beginStop();
        if (ready < 0) {
            if (error == EINTR) return;  // a worker ended (room below the cap), or the stop
            report_failure(waitLimit_, WAIT_FAILED, error);
            pause_one_second();
            return;
        }
        // The listening socket last: a connection it closes to make room
        // would otherwise be looked at below under a number that a new
        // connection may have taken.
        bool incoming = false;
        for (const struct pollfd& polled : polled_) {
            if (polled.revents == 0) continue;
            if (polled.fd == listenFd_) {
                incoming = true;
            } else if (polled.fd == gapTimer_) {
                gapRunning_ = false;  // left unread: setting the timer again starts its count afresh
            } else {
                checkGone(polled.fd);
            }
        }
        if (incoming) acceptWaiting();
        logUnserved();
    }

    // Whether more may wait: it stopped at ACCEPTS_PER_WAKE.
    bool acceptWaiting() {
        if (stopping_) return false;
        for (int taken = 0; taken < ACCEPTS_PER_WAKE; ++taken) {
            struct sockaddr_in peer = {};
            socklen_t peerLength = sizeof peer;
            const int conn =
                ::accept4(listenFd_, reinterpret_cast<struct sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
            if (conn >= 0) {
                const in_addr_t address = peer.sin_addr.s_addr;
                if (!settings_.allowFrom().allows(address)) {
                    closeUnserved({conn, address});
                    continue;
                }
                const time_t knownSince = known_.knownSince(address, Common::monotonic_ms() / 1000);
                const FairQueue::Connection refused = queue_.admit(conn, address, knownSince >= 0, knownSince);
                if (refused.fd >= 0) closeUnserved(refused);
                continue;
            }
            const int error = errno;
            if (error == EAGAIN) return false;  // none left for now (EWOULDBLOCK is the same)
            const AcceptFailure failure = classify_accept_error(error);
            if (failure == AcceptFailure::end) fail_accept(listenFd_);
            report_failure(acceptLimit_, ACCEPT_FAILED, error);
            if (failure == AcceptFailure::pause) {
                // Hand-offs go on meanwhile, and each frees a descriptor.
                acceptResumes_ = Common::monotonic_ms() + 1000;
                return false;
            }
        }
        return true;
    }

    // Nothing more is accepted. A socket this listener bound itself goes
    // with it, and so would the connections in its kernel queue: they are
    // taken into its own queue first, and served with the rest.
    void beginStop() {
        if (!passed_) {
            while (acceptWaiting()) {
            }
        }
        stopping_ = true;
        stopEnds_ = Common::monotonic_ms() + STOP_DRAIN_MS;
        mlog->printInfoMsg("Asked to stop: " + std::to_string(queue_.size()) +
                           " waiting connections go to workers, and the next ones to the next " + LISTENER_NAME);
    }

    // At the cap for the whole of the drain, the connections left are closed.
    [[noreturn]] void stop() {
        if (!queue_.empty()) {
            mlog->printWarnMsg(std::to_string(queue_.size()) + " waiting connections closed: " +
                               std::to_string(MAX_LIVE_WORKERS) + " workers stayed alive while " + LISTENER_NAME +
                               " stopped");
        }
        for (FairQueue::Connection left = queue_.next(); left.fd >= 0; left = queue_.next()) closeUnserved(left);
        logUnserved();
        mlog->printExitFN(RUN_LABEL);
        std::exit(0);
    }

    // A client that closed before its turn would cost a hand-off, and its
    // second would be lost to the others. One that closed only its sending
    // side after its request still waits for the answer.
    static bool clientLeft(int fd) {
        char first;
        const ssize_t got = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR && errno != ENOMEM);
    }

    // Whether the client's request came before its hand-off: only then does
    // the worker's success tell that this client completed a request.
    static bool requestArrived(int fd) {
        char first;
        return ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    void learnFromEndedWorkers() {
        const time_t now = Common::monotonic_ms() / 1000;
        const int ended = endedCount.load();
        for (int i = 0; i < ended; ++i) known_.ended(endedWorkers[i].pid, endedWorkers[i].status, now);
        endedCount.store(0);
    }

    // A change of AllowFrom applies to the next connection accepted, and to
    // the kernel's filter at once. Entries that cannot be read are logged
    // once for each change of the list.
    void followSettings() {
        if (!settings_.refresh()) return;
        reportSettingsReading();
        if (settings_.allowFrom() == allowed_) return;
        allowed_ = settings_.allowFrom();
        for (const std::string& entry : allowed_.unreadable()) {
            mlog->printWarnMsg("Ignored the " + AllowList::KEY + " entry \"" + tesslib::log::escape(entry) +
                               "\": not an IPv4 address or network");
        }
        if (!allowed_.everybody() && allowed_.networks().empty()) {
            mlog->printWarnMsg(AllowList::KEY + " allows no address: every connection is closed");
        }
        const int error = set_allow_filter(listenFd_, allowed_);
        if (error == E2BIG) {
            mlog->printWarnMsg(AllowList::KEY + " lists more than " + std::to_string(MAX_FILTERED_NETWORKS) +
                               " networks, more than the kernel filter holds: the filter is removed, and each "
                               "connection is checked as it is accepted");
        } else if (error == EPERM) {
            // Some kernels let only CAP_NET_ADMIN attach a filter, which the
            // listener gave up after the first: no fault, only more work.
            mlog->printWarnMsg(AllowList::KEY + " changed: the kernel lets " + LISTENER_NAME +
                               " filter the listening socket no more; connections are checked as they are accepted");
        } else if (error != 0) {
            report_failure(filterLimit_, FILTER_FAILED, error);
        }
    }

    // A file that could not be read whole, and lines that do not do what
    // their writer may think, are logged once for as long as they last.
    void reportSettingsReading() {
        if (settings_.failure() != loggedFailure_ && !settings_.failure().empty()) {
            mlog->printErrorMsg("Failed to read \"" + tesslib::log::escape(CFG_PATH) + "\" whole: " +
                                settings_.failure() + "; " + AllowList::KEY + " stays " +
                                (settings_.allowFrom().everybody() ? std::string("unset, as last read")
                                                                   : "as last read (nobody, if never read whole)"));
        }
        loggedFailure_ = settings_.failure();
        if (settings_.doubts() == loggedDoubts_) return;
        loggedDoubts_ = settings_.doubts();
        for (const std::string& doubt : loggedDoubts_) {
            mlog->printWarnMsg("\"" + tesslib::log::escape(CFG_PATH) + "\": " + tesslib::log::escape(doubt));
        }
    }

    // A client still there is watched no more: the poll would report it
    // again at once.
    void checkGone(int fd) {
        if (!clientLeft(fd)) {
            queue_.unwatch(fd);
            return;
        }
        queue_.remove(fd);
        ::close(fd);
    }

    void closeUnserved(const FairQueue::Connection& refused) {
        ::close(refused.fd);
        unserved_.count(refused.address);
    }

    void logUnserved() {
        const std::string line = unserved_.take(Common::monotonic_ms() / 1000);
        if (!line.empty()) mlog->printWarnMsg(line);
    }

    const int listenFd_;
    const bool passed_;  // the socket's holder keeps it, and its kernel queue
    const int gapTimer_;
    const sigset_t waitMask_;
    const std::string workerPath_;
    const std::string webDir_;
    const WorkerCredentials& credentials_;
    const bool startsWorkers_;
    WorkerEnvironment environment_;
    // A changed configuration reaches the next worker and the next connection;
    // the listener keeps its own level.
    GateSettings settings_;
    AllowList allowed_;  // as the filter has it
    std::string loggedFailure_;
    std::vector<std::string> loggedDoubts_;
    KnownClients known_;
    FairQueue queue_;
    UnservedLog unserved_;
    std::vector<struct pollfd> polled_;
    bool gapRunning_ = false;
    bool atCap_ = false;
    bool stopping_ = false;
    long long stopEnds_ = 0;
    long long acceptResumes_ = 0;
    ReportLimit acceptLimit_, startLimit_, capLimit_, paceLimit_, waitLimit_, filterLimit_;
};
}  // namespace

void handler(int sig) {
    (void)sig;
    // Signals coalesce: one SIGCHLD may stand for several finished workers.
    const int savedErrno = errno;
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0) {
        // No worker stops of its own accord: one stopped by someone else's
        // signal would hold its place under the cap for ever. Not yet
        // reaped, its pid cannot have been reused; its end comes back here.
        // A worker of another user is let go on instead (SIGCONT needs no
        // capability within the listener's session), to end as it would:
        // the listener keeps no CAP_KILL for it.
        if (WIFSTOPPED(status)) {
            if (::kill(pid, SIGKILL) != 0) (void)::kill(pid, SIGCONT);
            continue;
        }
        --liveWorkers;
        const int ended = endedCount.load();
        if (ended < MAX_LIVE_WORKERS) {
            endedWorkers[ended] = {pid, status};
            endedCount.store(ended + 1);
        }
    }
    errno = savedErrno;
}

namespace {
const char* const PASSWD_PATH = "/etc/passwd";

// The directory of the listener's log and the workers' (made at start-up).
std::string log_dir() {
    const std::string logBase = Common::is_dir_exist(CLIENT_RUN_DIR) ? CLIENT_RUN_DIR : RUN_PATH;
    const std::string logPath = tesslib::log::getLogName(logBase, LISTENER_NAME);
    return logPath.substr(0, logPath.rfind('/'));
}

// Once its start-up is done (the socket taken, the AllowFrom filter
// attached: some kernels let only CAP_NET_ADMIN attach it), the listener
// gives up what its workers do not need it to keep, and says as whom they
// run. What the worker's child is to drop is known only then.
void confine(const WorkerUser& user, WorkerCredentials& credentials) {
    const bool root = user.kind == WorkerUser::Kind::root;
    std::string note;
    const std::string error = confine_listener(root, {log_dir(), "/tmp", "/var/tmp", "/dev/null"}, note);
    if (!error.empty()) mlog->printWarnMsg("Failed to give up the rights " + LISTENER_NAME + " does not need: " + error);
    if (!note.empty()) mlog->printInfoMsg(note);
    if (root) mlog->printWarnMsg(WorkerUser::KEY + "=root: every " + WORKER_NAME + " runs as root");
    if (user.kind == WorkerUser::Kind::refused) {
        mlog->printErrorMsg("Not starting " + WORKER_NAME + ": its user cannot be told: " + user.error);
    }
    if (user.kind != WorkerUser::Kind::unprivileged) return;
    credentials.change = true;
    credentials.uid = user.uid;
    credentials.gid = user.gid;
    if (has_effective_capability(CAP_SETPCAP)) credentials.boundingCaps = bounding_capabilities();
}
}  // namespace

void run(const int& port, const std::string& webDir) {
    mlog->printEnterFN(RUN_LABEL);
    bool passed = false;
    const int listenFd = open_listening_socket(port, passed);
    const std::string workerPath = RUN_PATH + "/" + WORKER_NAME;
    const WorkerUser user = worker_user(tesslib::log::readSettingsText(CFG_PATH), RUN_PATH, PASSWD_PATH);
    WorkerCredentials credentials;
    const int gapTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (gapTimer < 0) fail_setup(PACE_FAILED + ": " + std::strerror(errno), PACE_FAILED);
    // SIGCHLD and SIGTERM are blocked but while the loop waits, so that a
    // worker ending (or a stop asked) between the test against the cap and
    // the wait still ends the wait.
    sigset_t taken, waitMask;
    sigemptyset(&taken);
    sigaddset(&taken, SIGCHLD);
    sigaddset(&taken, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &taken, &waitMask) != 0) fail_setup(SIGNALS_FAILED, SIGNALS_FAILED);
    sigdelset(&waitMask, SIGCHLD);
    sigdelset(&waitMask, SIGTERM);
    Gate gate(listenFd, passed, gapTimer, waitMask, workerPath, webDir, credentials,
              user.kind != WorkerUser::Kind::refused);
    confine(user, credentials);
    gate.serve();
}

namespace {
void stop_handler(int) { stopAsked.store(true); }

// Blocked signals and ignored ones pass through exec: a starter that blocks
// or ignores SIGCHLD would leave every worker unreaped, and the listener
// would wait for ever at its cap. The handler comes before the mask is
// emptied, so a SIGCHLD already pending is handled, not lost.
bool set_signals() {
    struct sigaction child = {};
    child.sa_handler = handler;
    sigemptyset(&child.sa_mask);
    // A call the handler interrupts resumes instead of failing; the loop's
    // wait is never resumed, so a worker that ends wakes it. A worker that
    // stops is told too, so that it can be ended.
    child.sa_flags = SA_RESTART;
    // A closed standard stream must not end the listener: a failed write is
    // only a lost line.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction stop = {};
    stop.sa_handler = stop_handler;
    sigemptyset(&stop.sa_mask);
    sigset_t none;
    sigemptyset(&none);
    return ::sigaction(SIGCHLD, &child, nullptr) == 0 && ::sigaction(SIGPIPE, &ignore, nullptr) == 0 &&
           ::sigaction(SIGTERM, &stop, nullptr) == 0 && ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (!set_signals()) {
        print_error("[Error]", SIGNALS_FAILED);
        return 1;
    }
    print_banner();
    RUN_PATH = program_dir(argc, argv);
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
    // systemd's unit sets it already; rc.local and init do not. A listener
    // started by another user cannot lower it, and serves all the same.
    const int oomError = set_oom_score_adj("/proc/self/oom_score_adj", LISTENER_OOM_SCORE_ADJ);
    if (oomError != 0) {
        mlog->printWarnMsg(std::string("Failed to protect ") + LISTENER_NAME + " from the OOM killer: " +
                           std::strerror(oomError));
    }
    keep_own_oom_score();
    run(LISTEN_PORT, RUN_PATH + "/" + WEB_DIR_NAME);
    return 0;
}
