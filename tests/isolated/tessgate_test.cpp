// The real tessgate, black-box, on the real port 8433 inside a private
// network namespace, with a recording stand-in for the worker.
#include "Flood.h"
#include "Isolation.h"
#include "LocalPort.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "Wait.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tesstest::readFile;
using tesstest::writeFile;

namespace {

const int PORT = 8433;

using tesstest::waitFor;

bool portIsListening() { return tesstest::isListening(PORT); }

// Reads a connection to the listener until the other side closes it (or
// stays silent for the given seconds), and closes it.
std::string readConnection(int fd, time_t silence = 10) {
    struct timeval timeout = {silence, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return tesstest::readAll(fd);
}

std::string exchange() {
    const int fd = tesstest::connectToLocalPort(PORT);
    return fd < 0 ? "" : readConnection(fd);
}

struct Answer {
    std::string text;
    double seconds;
};

// One request from the source address: what came back, and how long it took.
Answer requestFrom(const std::string& source) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = tesstest::connectFrom(source, PORT);
    std::string text = fd < 0 ? "" : readConnection(fd, 20);
    return {text, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// What a connection from the source got within the time: "" when it was
// closed unserved at accept, or its handshake never completed (the kernel
// filter drops it).
std::string answerWithin(const std::string& source, time_t seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const struct timeval limit = {seconds, 0};
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    struct sockaddr_in remote = local;
    remote.sin_port = htons(PORT);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
                           ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) == 1 &&
                           ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                           ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    if (connected) return readConnection(fd, seconds);
    if (fd >= 0) ::close(fd);
    return "";
}

// What became of a connection to the listener so far, without reading it.
std::string fateOf(int fd) {
    struct pollfd polled = {fd, POLLIN, 0};
    if (::poll(&polled, 1, 0) != 1) return "waiting";
    char first;
    return ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? "answered" : "closed";
}

struct Record {
    double started = 0;
    // When the listener spawned it (the kernel's record, in seconds since
    // the boot): the pace is judged by it, as an exec a loaded machine
    // delays would move started.
    double spawned = 0;
    long sendTimeout = -1;
    std::vector<std::string> argv;
    std::vector<int> fds;
    int logFd = -1;        // the worker's log, opened for it by the listener
    std::string logPath;
    std::map<std::string, std::string> status;  // its /proc/self/status lines, blanks made single spaces

    // What a worker inherits: the standard streams, its connection and its log.
    std::vector<int> inheritable() const {
        std::vector<int> expected = {0, 1, 2, std::atoi(argv.at(1).c_str()), logFd};
        std::sort(expected.begin(), expected.end());
        return expected;
    }
};

Record parseRecord(const std::string& text) {
    Record record;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("started: ", 0) == 0) record.started = std::stod(line.substr(9));
        if (line.rfind("spawned: ", 0) == 0) record.spawned = std::stod(line.substr(9));
        if (line.rfind("sndtimeo: ", 0) == 0) record.sendTimeout = std::stol(line.substr(10));
        if (line.rfind("argv[", 0) == 0) record.argv.push_back(line.substr(line.find(": ") + 2));
        if (line.rfind("log: ", 0) == 0) {
            std::istringstream fields(line.substr(5));
            fields >> record.logFd >> record.logPath;
        }
        if (line.rfind("status ", 0) == 0) {
            std::istringstream fields(line.substr(7));
            std::string name, value, all;
            fields >> name;
            while (fields >> value) all += (all.empty() ? "" : " ") + value;
            record.status[name.substr(0, name.size() - 1)] = all;
        }
        if (line.rfind("fds:", 0) == 0) {
            std::istringstream numbers(line.substr(4));
            int fd;
            while (numbers >> fd) record.fds.push_back(fd);
        }
    }
    return record;
}

std::vector<int> childrenOf(pid_t parent, char state) {
    std::vector<int> children;
    DIR* proc = ::opendir("/proc");
    while (struct dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold blanks.
        const std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
        const std::string::size_type close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char s;
        int ppid;
        if (fields >> s >> ppid && ppid == parent && s == state) children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

char stateOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

pid_t tracerOf(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::string::size_type at = status.find("TracerPid:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 10);
}

// A signal set of /proc/PID/status ("SigBlk:", "SigIgn:"), as a bit mask.
unsigned long long signalSet(pid_t pid, const std::string& field) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::string::size_type at = status.find(field);
    return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + field.size()), nullptr, 16);
}

std::string linkOf(pid_t pid, int fd) {
    char target[4096];
    const ssize_t length =
        ::readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return length < 0 ? "" : std::string(target, static_cast<size_t>(length));
}

// Whether the process has the file (a /proc/PID/fd link's target) open.
bool holds(pid_t pid, const std::string& link) {
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        if (linkOf(pid, std::atoi(fd.path().filename().c_str())) == link) return true;
    }
    return false;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (std::string::size_type at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class TessgateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Whatever the host has installed stays out of sight.
        tesstest::mountTmpfs("/usr/local");
        run_ = dir_.path() + "/run";
        records_ = dir_.path() + "/records";
        ASSERT_EQ(0, ::mkdir(run_.c_str(), 0755));
        // Workers run as the workers' user: they must reach their program
        // and write their records.
        ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(records_.c_str(), 0755));
        ASSERT_EQ(0, ::chmod(records_.c_str(), 01777));
        ASSERT_EQ(0, ::symlink(TESS_RUN_DIR "/tessgate", (run_ + "/tessgate").c_str()));
        installWorker();
        setLevel("2");
        ::setenv("TESS_RECORD_DIR", records_.c_str(), 1);
    }

    void TearDown() override {
        if (pid_ > 0) {
            for (const int worker : childrenOf(pid_, 'S')) ::kill(worker, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (tracer_ > 0) {
            ::kill(tracer_, SIGKILL);
            ::waitpid(tracer_, nullptr, 0);
        }
    }

    // Attaches strace to the running listener (not to its workers), so that
    // its system calls fail or succeed as the injections (strace's
    // "inject=" expressions) say from now on.
    void injectIntoListener(const std::vector<std::string>& injections) {
        // Only the system calls named in the injections stop the listener.
        std::string traced = "trace=";
        std::vector<std::string> args = {"strace", "-o", "/dev/null", "-p", std::to_string(pid_)};
        for (const std::string& injection : injections) {
            args.push_back("-e");
            args.push_back("inject=" + injection);
            traced += injection.substr(0, injection.find(':')) + ",";
        }
        traced.pop_back();
        args.push_back("-e");
        args.push_back(traced);
        tracer_ = tesstest::startProgram(args);
        ASSERT_GE(tracer_, 0);
        // A listener that ends at the first injected failure may be gone already.
        ASSERT_TRUE(waitFor([&] { return tracerOf(pid_) == tracer_ || stateOf(pid_) == 'Z'; })) << "strace did not attach";
    }

    // Shortens the second after each hand-off to a nanosecond: the timer
    // that measures it is set to that instead (an itimerspec, interval zero).
    void withoutTheGap() {
        const std::string nanosecond = std::string(48, '0') + "0100000000000000";
        injectIntoListener({"timerfd_settime:poke_enter=@arg3=" + nanosecond});
    }

    // The sanitizers' leak check cannot run under strace: the listener is
    // to end as it would without it.
    static void withoutLeakCheck() {
        const char* options = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", (std::string(options == nullptr ? "" : options) + ":detect_leaks=0").c_str(), 1);
    }

    bool logHas(const std::string& text) const { return logText().find(text) != std::string::npos; }

    void installWorker() {
        ASSERT_EQ(0, ::symlink(TESS_FAKES_DIR "/recordworker", (run_ + "/tessworker").c_str()));
    }
    void setLevel(const std::string& level) { writeFile(run_ + "/webserver.cfg.ini", "InternalLogLevel=" + level + "\n"); }

    // Starts tessgate as argv0 from the working directory cwd; its standard
    // output and error go to files, or both to streams when that is given.
    // starter runs last before the exec, as the listener's parent.
    void start(const std::string& argv0, const std::string& cwd, int streams = -1,
               const std::function<void()>& starter = [] {}) {
        const std::string dir = dir_.path();
        pid_ = tesstest::startProgram({argv0}, [&] {
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            const int out = streams >= 0 ? streams : ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = streams >= 0 ? streams : ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // The test's own descriptors are no business of the listener's,
            // but for the socket it passes as a socket unit would.
            if (passed_ >= 0 && ::dup2(passed_, 3) != 3) ::_exit(126);
            ::close_range(passed_ >= 0 ? 4 : 3, ~0U, 0);
            starter();
        });
        ASSERT_GE(pid_, 0);
    }
    void startListening() {
        start(run_ + "/tessgate", "/");
        ASSERT_TRUE(waitFor(portIsListening)) << stderrText();
    }

    // Runs clients while the listener is stopped, so that it finds all
    // their connections waiting at once.
    void whileStopped(const std::function<void()>& clients) {
        ASSERT_EQ(0, ::kill(pid_, SIGSTOP));
        ASSERT_TRUE(waitFor([&] { return stateOf(pid_) == 'T'; }));
        clients();
        ASSERT_EQ(0, ::kill(pid_, SIGCONT));
    }

    size_t openDescriptors() const {
        size_t count = 0;
        DIR* fds = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
        while (fds != nullptr && ::readdir(fds) != nullptr) ++count;
        if (fds != nullptr) ::closedir(fds);
        return count;
    }

    void stop() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    int waitExit() {
        int status = 0;
        EXPECT_TRUE(waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }));
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<Record> waitRecords(size_t count) {
        std::map<int, Record> found;
        waitFor([&] {
            DIR* dir = ::opendir(records_.c_str());
            while (struct dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name[0] == '.' || name.find(".part") != std::string::npos) continue;
                found[std::atoi(name.c_str())] = parseRecord(readFile(records_ + "/" + name));
            }
            ::closedir(dir);
            return found.size() >= count;
        });
        std::vector<Record> records;
        for (const auto& entry : found) records.push_back(entry.second);
        // In the order the listener handed them off.
        std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.spawned < b.spawned; });
        return records;
    }

    // The hand-off, counted from the first after asked, in which the client
    // got its worker (its record is written before its answer); 0: none.
    int turnOf(const std::string& client, double asked) {
        int turn = 0;
        for (const Record& record : waitRecords(1)) {
            if (record.started < asked) continue;
            ++turn;
            if (record.argv.size() > 2 && record.argv[2] == client) return turn;
        }
        return 0;
    }

    // A listener with as many workers alive as the cap allows, each held
    // until the test ends it.
    void fillTheCap(size_t cap) {
        ::setenv("TESS_WORKER_EXIT_AT", std::to_string(std::time(nullptr) + 300).c_str(), 1);
        withoutLeakCheck();
        startListening();
        // Without the one-second pause after each hand-off the cap is reached in moments.
        withoutTheGap();
        for (size_t i = 0; i < cap; ++i) ASSERT_EQ("ok\n", exchange()) << i;
        ASSERT_EQ(cap, waitRecords(cap).size());
    }

    // The keeper beside the listener, with a /run of its own for its lock.
    void keeperOnly() {
        tesstest::mountTmpfs("/run");
        ASSERT_EQ(0, ::symlink(TESS_RUN_DIR "/tessguard", (run_ + "/tessguard").c_str()));
    }
    // The listener the keeper (pid_) runs, or 0.
    pid_t keptListener() const {
        for (const int child : childrenOf(pid_, 'S')) {
            if (linkOf(child, 3).rfind("socket:[", 0) == 0) return child;
        }
        return 0;
    }
    std::string keeperLog() const { return readFile(run_ + "/run_logs/tessguard.log"); }
    size_t recordCount() const {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(records_)) {
            const std::string name = entry.path().filename().string();
            if (name[0] != '.' && name.find(".part") == std::string::npos) ++count;
        }
        return count;
    }

    std::string stdoutText() const { return readFile(dir_.path() + "/stdout"); }
    std::string stderrText() const { return readFile(dir_.path() + "/stderr"); }
    std::string logText() const { return readFile(run_ + "/run_logs/tessgate.log"); }

    tesstest::TempDir dir_;
    std::string run_;
    std::string records_;
    pid_t pid_ = -1;
    pid_t tracer_ = -1;
    int passed_ = -1;  // passed to the listener as descriptor 3
};

TEST_F(TessgateTest, HandsTheConnectionToTheWorkerWithTheFixedCommandLine) {
    startListening();
    EXPECT_EQ("ok\n", exchange());
    const std::vector<Record> records = waitRecords(1);
    ASSERT_EQ(1u, records.size());
    const Record& worker = records[0];
    ASSERT_EQ(5u, worker.argv.size());
    EXPECT_EQ(run_ + "/tessworker", worker.argv[0]);
    EXPECT_EQ("127.0.0.1", worker.argv[2]);
    EXPECT_EQ(run_ + "/web", worker.argv[3]);
    EXPECT_EQ("2", worker.argv[4]);
    // Standard streams and the connection: the listening socket stays behind.
    // Its log is opened for it: the workers' user cannot open root's file.
    EXPECT_EQ(worker.inheritable(), worker.fds);
    EXPECT_EQ(run_ + "/run_logs/tessworker.log", worker.logPath);
    EXPECT_EQ(30, worker.sendTimeout);
    EXPECT_EQ("\ntessgate v1.2.1\n", stdoutText().substr(0, 17));
}

// Kernels before 5.11 have no close_range: the listener's descriptors are
// kept from the worker all the same.
TEST_F(TessgateTest, OnAKernelWithoutCloseRangeTheWorkerInheritsOnlyItsConnection) {
    startListening();
    injectIntoListener({"close_range:error=ENOSYS"});
    EXPECT_EQ("ok\n", exchange());
    const std::vector<Record> records = waitRecords(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(records[0].inheritable(), records[0].fds);
}

TEST_F(TessgateTest, RelativeStartKeepsRelativePaths) {
    start("./tessgate", run_);
    ASSERT_TRUE(waitFor(portIsListening)) << stderrText();
    EXPECT_EQ("ok\n", exchange());
    const std::vector<Record> records = waitRecords(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("./tessworker", records[0].argv[0]);
    EXPECT_EQ("./web", records[0].argv[3]);
    EXPECT_EQ(0, ::access((run_ + "/run_logs/tessgate.log").c_str(), F_OK));
}

TEST_F(TessgateTest, ALevelChangeReachesTheNextWorker) {
    startListening();
    exchange();
    setLevel("0");
    exchange();
    setLevel("7");  // out of range: the default
    exchange();
    const std::vector<Record> records = waitRecords(3);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("2", records[0].argv[4]);
    EXPECT_EQ("0", records[1].argv[4]);
    EXPECT_EQ("2", records[2].argv[4]);
    // The listener itself keeps the level it started with: no trace records of its own.
    EXPECT_EQ(std::string::npos, logText().find("[TRACE]"));
}

TEST_F(TessgateTest, StartsAtMostOneWorkerPerSecond) {
    startListening();
    // The workers measured below all start warm: none pays for a first exec.
    ASSERT_EQ("ok\n", exchange());
    ASSERT_EQ(1u, waitRecords(1).size());
    // Quick workers: their SIGCHLD arrives during the pause after each hand-off.
    std::thread first(exchange);
    std::thread second(exchange);
    std::thread third(exchange);
    first.join();
    second.join();
    third.join();
    const std::vector<Record> records = waitRecords(4);
    ASSERT_EQ(4u, records.size());
    // Measured where the listener spawned each worker: a pause cut short by
    // SIGCHLD would leave only milliseconds.
    EXPECT_GE(records[2].spawned - records[1].spawned, 0.9);
    EXPECT_GE(records[3].spawned - records[2].spawned, 0.9);
}

TEST_F(TessgateTest, LeavesNoZombieWhenWorkersEndTogether) {
    const size_t workers = 4;
    const long exitAt = static_cast<long>(std::time(nullptr)) + workers + 2;
    ::setenv("TESS_WORKER_EXIT_AT", std::to_string(exitAt).c_str(), 1);  // inherited through the listener
    startListening();
    for (size_t i = 0; i < workers; ++i) exchange();
    ASSERT_EQ(workers, waitRecords(workers).size());
    // Stopped while its workers end, the listener gets their SIGCHLDs as one.
    ASSERT_EQ(0, ::kill(pid_, SIGSTOP));
    ASSERT_TRUE(waitFor([&] { return childrenOf(pid_, 'Z').size() == workers; }));
    ASSERT_EQ(0, ::kill(pid_, SIGCONT));
    EXPECT_TRUE(waitFor([&] { return childrenOf(pid_, 'Z').empty(); }, 3000ms))
        << childrenOf(pid_, 'Z').size() << " zombies left";
    EXPECT_EQ("ok\n", exchange());  // and it still serves
}

// Whether this process may lower its OOM score adjustment (a container may
// have taken CAP_SYS_RESOURCE away).
bool mayLowerOomScore() {
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY);
    const bool lowered = fd >= 0 && ::write(fd, "-1", 2) == 2 && ::write(fd, "0", 1) == 1;
    if (fd >= 0) ::close(fd);
    return lowered;
}

// The OOM killer takes the listener last, whoever started it; its workers
// compete as any other process, whatever the listener was started with.
TEST_F(TessgateTest, KeptByTheOomKillerLastItsWorkersNot) {
    ::setenv("TESS_WORKER_EXIT_AT", std::to_string(std::time(nullptr) + 8).c_str(), 1);  // to look at the worker
    start(run_ + "/tessgate", "/", -1, [] {
        const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY);
        if (fd < 0 || ::write(fd, "500", 3) != 3) ::_exit(125);
    });
    ASSERT_TRUE(waitFor(portIsListening)) << stderrText();
    if (mayLowerOomScore()) {
        EXPECT_EQ("-900\n", readFile("/proc/" + std::to_string(pid_) + "/oom_score_adj"));
    } else {
        EXPECT_TRUE(logHas("Failed to protect tessgate from the OOM killer: Permission denied")) << logText();
    }
    EXPECT_EQ("ok\n", exchange());
    ASSERT_EQ(1u, waitRecords(1).size());
    std::vector<int> workers;
    ASSERT_TRUE(waitFor([&] { return (workers = childrenOf(pid_, 'S')).size() == 1; }));
    EXPECT_EQ("0\n", readFile("/proc/" + std::to_string(workers[0]) + "/oom_score_adj"));
}

// The listener, not the worker, gives up root: a worker that does nothing
// about it (this one) starts as the recorded user, with no group of root's,
// no capability and nothing it could gain by running another program.
// Without a record the kernel's overflow ids stand in.
TEST_F(TessgateTest, StartsEveryWorkerAsTheWorkersUserWithNothingToRegain) {
    struct Case {
        std::string record;
        std::string uid;
        std::string gid;
    };
    for (const Case& c : {Case{"uid=4242\ngid=4343\n", "4242", "4343"}, Case{"", "65534", "65534"}}) {
        SCOPED_TRACE(c.uid);
        if (!c.record.empty()) writeFile(run_ + "/tessworker.ids", c.record);
        startListening();
        EXPECT_EQ("ok\n", exchange());
        const std::vector<Record> records = waitRecords(1);
        ASSERT_EQ(1u, records.size());
        const std::map<std::string, std::string>& status = records[0].status;
        const std::string uids = c.uid + " " + c.uid + " " + c.uid + " " + c.uid;
        const std::string gids = c.gid + " " + c.gid + " " + c.gid + " " + c.gid;
        EXPECT_EQ(uids, status.at("Uid"));
        EXPECT_EQ(gids, status.at("Gid"));
        EXPECT_EQ("", status.at("Groups"));
        for (const char* set : {"CapPrm", "CapEff", "CapBnd", "CapAmb"}) EXPECT_EQ("0000000000000000", status.at(set)) << set;
        EXPECT_EQ("1", status.at("NoNewPrivs"));
        stop();
        ::unlink((run_ + "/tessworker.ids").c_str());
        for (const auto& entry : std::filesystem::directory_iterator(records_)) std::filesystem::remove(entry.path());
    }
}

// The listener keeps only what the hand-off needs once it listens: the ids
// of a worker (CAP_SETUID, CAP_SETGID) and, outside its bounding set, the
// emptying of a worker's (CAP_SETPCAP).
TEST_F(TessgateTest, KeepsOnlyWhatTheHandOffNeedsOnceItListens) {
    startListening();
    EXPECT_EQ("ok\n", exchange());  // the hand-off needs no more than that
    ASSERT_EQ(1u, waitRecords(1).size());
    const std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
    const auto field = [&status](const std::string& name) {
        const std::string::size_type at = status.find("\n" + name + ":\t");
        return at == std::string::npos ? "" : status.substr(at + name.size() + 3, status.find('\n', at + 1) - at - name.size() - 3);
    };
    EXPECT_EQ("1", field("NoNewPrivs"));
    EXPECT_EQ("00000000000000c0", field("CapBnd"));
    EXPECT_EQ("00000000000001c0", field("CapEff"));
    EXPECT_EQ("00000000000001c0", field("CapPrm"));
    EXPECT_EQ("0000000000000000", field("CapInh"));
}

// Where the kernel has Landlock, what the listener starts writes only where
// the listener writes (its logs, the temporary directories): a directory
// any user may write to elsewhere is closed to the worker, while the same
// worker writes its records in one under /tmp.
TEST_F(TessgateTest, WorkersWriteOnlyWhereTheListenerWrites) {
    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the ABI's version */) < 1) {
        GTEST_SKIP() << "the kernel has no Landlock";
    }
    tesstest::mountTmpfs("/srv");
    ASSERT_EQ(0, ::chmod("/srv", 01777));
    ::setenv("TESS_RECORD_DIR", "/srv", 1);
    startListening();
    EXPECT_EQ("", exchange());  // the stand-in fails before it answers when it cannot write its record
    EXPECT_FALSE(waitFor([] { return !std::filesystem::is_empty("/srv"); }, std::chrono::milliseconds(1000)));
    ::setenv("TESS_RECORD_DIR", records_.c_str(), 1);
    stop();
    startListening();
    EXPECT_EQ("ok\n", exchange());
    EXPECT_EQ(1u, waitRecords(1).size());
}

// A platform's own worker may need another user, named in the settings; as
// root only when they say "root", and it then keeps what root has. A name
// that is no user, root's ids under another name, or a record that is not
// root's alone starts no worker: the connection is closed and the reason
// logged.
TEST_F(TessgateTest, WorkerUserNamesAnotherUserOrRootAndNothingElse) {
    writeFile(dir_.path() + "/passwd", "root:x:0:0::/root:/bin/sh\nplatform:x:5151:5252::/:/bin/sh\n"
                                       "toor:x:0:0::/:/bin/sh\n");
    ASSERT_EQ(0, ::mount((dir_.path() + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr));
    const std::string rootCaps = readFile("/proc/self/status").substr(readFile("/proc/self/status").find("CapBnd:") + 8, 16);
    struct Case {
        std::string setting;
        std::string uid;  // "" when no worker may start
        std::string capEff;
    };
    const std::vector<Case> cases = {
        {"WorkerUser=platform\n", "5151", "0000000000000000"},
        {"WorkerUser=root\n", "0", rootCaps},
        {"WorkerUser=toor\n", "", ""},
        {"WorkerUser=nobody-here\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        writeFile(run_ + "/webserver.cfg.ini", "InternalLogLevel=2\n" + c.setting);
        startListening();
        if (c.uid.empty()) {
            EXPECT_EQ("", exchange());
            EXPECT_TRUE(waitFor([&] { return logHas("Not starting tessworker: its user cannot be told"); })) << logText();
        } else {
            EXPECT_EQ("ok\n", exchange());
            const std::vector<Record> records = waitRecords(1);
            ASSERT_EQ(1u, records.size());
            EXPECT_EQ(c.uid + " " + c.uid + " " + c.uid + " " + c.uid, records[0].status.at("Uid"));
            EXPECT_EQ(c.capEff, records[0].status.at("CapEff"));
        }
        stop();
        for (const auto& entry : std::filesystem::directory_iterator(records_)) std::filesystem::remove(entry.path());
        ::unlink((run_ + "/run_logs/tessgate.log").c_str());
    }
    writeFile(run_ + "/webserver.cfg.ini", "InternalLogLevel=2\n");
    writeFile(run_ + "/tessworker.ids", "uid=4242\ngid=4343\n");
    ASSERT_EQ(0, ::chmod((run_ + "/tessworker.ids").c_str(), 0664));
    startListening();
    EXPECT_EQ("", exchange());
    EXPECT_TRUE(waitFor([&] { return logHas("not a file of root's that only root may change"); })) << logText();
}

TEST_F(TessgateTest, MissingConfigurationEndsWithStatusOne) {
    ASSERT_EQ(0, ::unlink((run_ + "/webserver.cfg.ini").c_str()));
    start(run_ + "/tessgate", "/");
    EXPECT_EQ(1, waitExit());
    const std::string expected = "Failed to open \"" + run_ + "/webserver.cfg.ini\"";
    EXPECT_EQ("[ERROR] " + expected + "\n", stderrText());
    EXPECT_NE(std::string::npos, logText().find("[ERROR] " + expected));
    EXPECT_NE(std::string::npos, stdoutText().find("Welcome to use Tessary <"));
    EXPECT_FALSE(portIsListening());
}


// A listener that must bind the port itself, started while another program
// holds it, ends at once with status 1: the failure logged, the trace exit,
// the line on standard error, and the holder in a record of its own.
TEST_F(TessgateTest, OnAPortAnotherProgramHoldsItEndsAtOnceWithStatusOne) {
    setLevel("0");
    const pid_t user = tesstest::listenAs(65534, "127.0.0.1", PORT);
    ASSERT_GT(user, 0);
    start(run_ + "/tessgate", "/");
    const int status = waitExit();
    ::kill(user, SIGKILL);
    ::waitpid(user, nullptr, 0);

    EXPECT_EQ(1, status);
    EXPECT_EQ("[Error] Failed to bind socket\n", stderrText());
    const std::string log = logText();
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const std::size_t failed = log.find("[ERROR] Failed to bind socket\n");
    const std::size_t exited = log.find("[TRACE] Exit function: tessgate::run\n");
    const std::size_t holder =
        log.find("[ERROR] Port 8433 is held by pid " + std::to_string(user) + " (" + program + ") of user 65534\n");
    ASSERT_NE(std::string::npos, failed) << log;
    EXPECT_LT(failed, exited) << log;
    EXPECT_NE(std::string::npos, exited) << log;
    EXPECT_LT(exited, holder) << log;
    EXPECT_NE(std::string::npos, holder) << log;
}

// The keeper waits for a held port instead: it tries the bind again every
// two seconds and names the holder once, and again only when another one
// holds it (a port held for a day costs a few records, not one per try).
// The listener is not started meanwhile; once the port is free the keeper
// binds it and the listener serves.
TEST_F(TessgateTest, TheKeeperWaitsForAHeldPortAndNamesItsHolderOncePerHolder) {
    withoutLeakCheck();
    keeperOnly();
    const pid_t user = tesstest::listenAs(65534, "127.0.0.1", PORT);
    ASSERT_GT(user, 0);
    start(run_ + "/tessguard", "/");
    const std::string trace = dir_.path() + "/binds";
    tracer_ = tesstest::startProgram({"strace", "-qq", "-o", trace, "-e", "trace=bind", "-p", std::to_string(pid_)});
    ASSERT_GE(tracer_, 0);
    const auto refusedBinds = [&] { return occurrences(readFile(trace), "EADDRINUSE"); };
    const std::string named = " tessguard: Failed to bind socket: Port 8433 is held by pid ";
    const std::string program = fs::read_symlink("/proc/self/exe").string();

    ASSERT_TRUE(waitFor([&] { return refusedBinds() >= 3; }, 60s)) << readFile(trace);
    EXPECT_EQ(1u, occurrences(keeperLog(), named)) << keeperLog();
    EXPECT_NE(std::string::npos, keeperLog().find(named + std::to_string(user) + " (" + program + ") of user 65534\n"))
        << keeperLog();

    const pid_t root = tesstest::listenAs(0, "127.0.0.2", PORT);
    ASSERT_GT(root, 0);
    const std::size_t before = refusedBinds();
    ASSERT_TRUE(waitFor([&] { return refusedBinds() >= before + 3; }, 60s)) << readFile(trace);
    EXPECT_EQ(2u, occurrences(keeperLog(), named)) << keeperLog();
    EXPECT_TRUE(childrenOf(pid_, 'S').empty()) << "a listener was started on a held port";

    for (const pid_t holder : {user, root}) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
    ASSERT_TRUE(waitFor([&] { return portIsListening(); }, 60s)) << stderrText();
    EXPECT_EQ("ok\n", exchange());
    EXPECT_EQ(2u, occurrences(keeperLog(), named)) << keeperLog();
    EXPECT_FALSE(logHas("Failed to bind")) << logText();
}

// The keeper binds the port once and passes that socket to every listener it
// starts, as systemd does: a listener that crashes or is killed never frees
// the port, and the next one serves the same socket. Asked to stop, the
// keeper stops its listener and ends with it; the port is free then.
TEST_F(TessgateTest, TheKeeperPassesItsOneSocketToEveryListenerItStarts) {
    keeperOnly();
    start(run_ + "/tessguard", "/");
    ASSERT_TRUE(waitFor([&] { return portIsListening() && keptListener() > 0; })) << keeperLog();
    const std::string socket = linkOf(keptListener(), 3);
    EXPECT_TRUE(holds(pid_, socket)) << "the keeper does not hold " << socket;
    for (const int signal : {SIGSEGV, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        const pid_t listener = keptListener();
        EXPECT_EQ(socket, linkOf(listener, 3));
        EXPECT_EQ("ok\n", exchange());
        ::kill(listener, signal);
        ASSERT_TRUE(waitFor([&] { return keptListener() > 0 && keptListener() != listener; }, 5s)) << keeperLog();
        EXPECT_EQ(socket, linkOf(keptListener(), 3));
    }
    EXPECT_EQ("ok\n", exchange());
    EXPECT_NE(std::string::npos, keeperLog().find(" (pid ")) << "a crash is recorded: " << keeperLog();

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, waitExit());
    EXPECT_TRUE(waitFor([] { return !portIsListening(); })) << "the listener outlived its keeper";
}

// Started as ./tessguard from its own directory, the keeper still finds the
// listener beside it once it works from "/".
TEST_F(TessgateTest, TheKeeperStartedByARelativePathStartsTheListener) {
    keeperOnly();
    start("./tessguard", run_);
    ASSERT_TRUE(waitFor([&] { return keptListener() > 0; })) << keeperLog();
    EXPECT_EQ("ok\n", exchange());
}

// A listener asked to stop (SIGTERM) stops accepting and hands every
// connection waiting in its own queue to a worker before it ends, at once,
// without the second between two hand-offs. A socket it was passed keeps
// the connections of the kernel's queue for the next listener; one it bound
// itself would close them with it, so it takes them into its queue first.
TEST_F(TessgateTest, AskedToStopItHandsWhatWaitsToWorkers) {
    const int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in bound = {};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(PORT);
    const int on = 1;
    ASSERT_EQ(0, ::setsockopt(made, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    ASSERT_EQ(0, ::bind(made, reinterpret_cast<sockaddr*>(&bound), sizeof bound));
    ASSERT_EQ(0, ::listen(made, 10));
    passed_ = ::fcntl(made, F_DUPFD_CLOEXEC, 100);
    ::close(made);
    ASSERT_GE(passed_, 4);
    const auto withPassedSocket = [] {
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
    };

    // Passed: three clients at once, the first handed over, two in the
    // listener's queue when it is asked to stop.
    start(run_ + "/tessgate", "/", -1, withPassedSocket);
    // Served, its second begins: the next ones wait in the listener's queue.
    EXPECT_EQ("ok\n", exchange());
    const size_t idle = openDescriptors();
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(tesstest::connectToLocalPort(PORT));
    ASSERT_TRUE(waitFor([&] { return recordCount() == 2 && openDescriptors() == idle + 2; }))
        << openDescriptors() << " descriptors, " << idle << " idle";
    ASSERT_EQ(0, ::kill(pid_, SIGTERM));
    EXPECT_EQ(0, waitExit());
    for (const int client : clients) EXPECT_EQ("ok\n", readConnection(client));
    EXPECT_TRUE(std::regex_search(logText(), std::regex("Asked to stop: [12] waiting connections go to workers")))
        << logText();

    // The next one waits in the kernel's queue of the passed socket, for the
    // next listener.
    const int waiting = tesstest::connectToLocalPort(PORT);
    ASSERT_GE(waiting, 0);
    start(run_ + "/tessgate", "/", -1, withPassedSocket);
    EXPECT_EQ("ok\n", readConnection(waiting));
    stop();
    ::close(passed_);
    passed_ = -1;

    // Bound by itself: two clients in the kernel's queue when it stops.
    startListening();
    whileStopped([&] {
        clients = {tesstest::connectToLocalPort(PORT), tesstest::connectToLocalPort(PORT)};
        ASSERT_EQ(0, ::kill(pid_, SIGTERM));
    });
    EXPECT_EQ(0, waitExit());
    for (const int client : clients) EXPECT_EQ("ok\n", readConnection(client));
}

// Another user's program whose file name carries terminal escapes, a quote
// and line breaks followed by a made-up record holds the port: the listener
// (its log and standard error) and tessport name it escaped.
TEST_F(TessgateTest, AHolderWithAHostileNameIsNamedEscaped) {
    withoutLeakCheck();
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
    const std::string name = "/evil\x1b[2J\"\n\n2020-01-01 00:00:00 [1] [ERROR] forged";
    const std::string escaped = "/evil\\x1B[2J\"\\x0A\\x0A2020-01-01 00:00:00 [1] [ERROR] forged";
    const pid_t user = tesstest::listenFromProgram(65534, dir_.path() + name, PORT);
    ASSERT_GT(user, 0);
    start(run_ + "/tessgate", "/");
    EXPECT_EQ(1, waitExit());
    // Standard error keeps its one fixed line; the holder is named in the log.
    EXPECT_EQ("[Error] Failed to bind socket\n", stderrText());
    const std::string holder = "Port 8433 is held by pid " + std::to_string(user) + " (" + dir_.path() + escaped +
                               ") of user 65534";
    const tesstest::Outcome port = tesstest::runProgram(std::vector<std::string>{TESS_RUN_DIR "/tessport"});
    ::kill(user, SIGKILL);
    ::waitpid(user, nullptr, 0);
    for (const auto& [where, text] :
         {std::pair<std::string, std::string>{"log", logText()}, {"tessport", port.output}}) {
        EXPECT_NE(std::string::npos, text.find(holder)) << where << ": " << text;
        EXPECT_EQ(std::string::npos, text.find("\n2020-01-01")) << where << ": " << text;
        EXPECT_EQ(std::string::npos, text.find('\x1b')) << where;
    }
}

// The socket systemd's socket unit passes is the one served, made
// close-on-exec; one that is no listening IPv4 TCP socket is not, and the
// listener binds the port itself: an IPv6 socket's peers would all read as
// 0.0.0.0, one address shutting out everybody, or nobody let in by AllowFrom.
TEST_F(TessgateTest, TakesTheListeningSocketThatSystemdPasses) {
    enum Passed { LISTENING, UDP, IPV6 };
    for (const Passed passed : {LISTENING, UDP, IPV6}) {
        SCOPED_TRACE(passed == LISTENING ? "a listening TCP socket" : passed == UDP ? "a UDP socket" : "IPv6");
        start(run_ + "/tessgate", "/", -1, [passed] {
            struct sockaddr_in bound = {};
            bound.sin_family = AF_INET;
            bound.sin_port = htons(PORT);
            struct sockaddr_in6 bound6 = {};
            bound6.sin6_family = AF_INET6;
            bound6.sin6_port = htons(PORT);
            const int fd = ::socket(passed == IPV6 ? AF_INET6 : AF_INET, passed == UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
            // SO_REUSEADDR as systemd sets it; without SO_REUSEPORT, so that a
            // listener that bound the port itself beside it would wait. The
            // IPv6 one leaves IPv4's port to the listener.
            const int on = 1;
            const bool bound_ = passed == IPV6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
                                                     ::bind(fd, reinterpret_cast<sockaddr*>(&bound6), sizeof bound6) == 0
                                               : ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
            if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || !bound_ ||
                (passed != UDP && ::listen(fd, 8) != 0) || ::dup2(fd, 3) != 3) {
                ::_exit(126);
            }
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
            ::setenv("LISTEN_FDS", "1", 1);
        });
        ASSERT_TRUE(waitFor(portIsListening)) << stderrText();
        EXPECT_EQ("ok\n", exchange());
        EXPECT_EQ(passed == LISTENING, !logHas("no listening IPv4 TCP socket")) << logText();
        if (passed == LISTENING) {
            // flags: in octal; 02000000 is O_CLOEXEC.
            const std::string fdinfo = readFile("/proc/" + std::to_string(pid_) + "/fdinfo/3");
            const std::size_t at = fdinfo.find("flags:");
            ASSERT_NE(at, std::string::npos);
            EXPECT_NE(0UL, std::stoul(fdinfo.substr(at + 6), nullptr, 8) & O_CLOEXEC) << fdinfo;
        }
        stop();
    }
}

TEST_F(TessgateTest, MissingWorkerClosesTheConnectionAndKeepsServing) {
    ASSERT_EQ(0, ::unlink((run_ + "/tessworker").c_str()));
    startListening();
    EXPECT_EQ("", exchange());
    ASSERT_TRUE(waitFor([&] { return stderrText().find("Failed to start") != std::string::npos; }));
    EXPECT_EQ("[ERROR] Failed to start tessworker\n", stderrText());
    installWorker();
    EXPECT_EQ("ok\n", exchange());
    // The failed start printed no second banner.
    EXPECT_EQ(1u, occurrences(stdoutText(), "\ntessgate v1.2.1\n")) << stdoutText();
}

TEST_F(TessgateTest, LogRecordsFollowTheLayoutAndTraceOnlyAtLevelZero) {
    const std::regex record(
        "\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[\\d+\\] \\[TRACE\\] Enter function: tessgate::run\n");
    for (const std::string level : {"1", "0"}) {
        setLevel(level);
        startListening();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        EXPECT_EQ(level == "0", std::regex_search(logText(), record)) << "level " << level << ":\n" << logText();
    }
}

TEST_F(TessgateTest, LogsUnderTheInstallationDirectoryWhenItExists) {
    ASSERT_EQ(0, ::mkdir("/usr/local/tesskit", 0755));
    ASSERT_EQ(0, ::mkdir("/usr/local/tesskit/run", 0755));
    setLevel("0");
    startListening();
    EXPECT_NE(std::string::npos,
              readFile("/usr/local/tesskit/run/run_logs/tessgate.log").find("Enter function: tessgate::run"));
    EXPECT_NE(0, ::access((run_ + "/run_logs").c_str(), F_OK));
}

struct AcceptErrorCase {
    const char* name;  // as strace knows it
    int value;
    bool ends;
};

void PrintTo(const AcceptErrorCase& c, std::ostream* out) { *out << c.name; }

class TessgateAcceptErrorTest : public TessgateTest, public ::testing::WithParamInterface<AcceptErrorCase> {};

// Two failures in a row: a listener that lives through them reports the
// first only and then serves the waiting client; an unusable listening
// socket ends it.
TEST_P(TessgateAcceptErrorTest, OnlyAnUnusableListeningSocketEndsTheListener) {
    const AcceptErrorCase& c = GetParam();
    const std::string failed = "Failed to accept a new connection on a socket";
    withoutLeakCheck();
    startListening();
    injectIntoListener({std::string("accept,accept4:error=") + c.name + ":when=1..2"});
    const int client = tesstest::connectToLocalPort(PORT);
    ASSERT_GE(client, 0);
    if (c.ends) {
        EXPECT_EQ(1, waitExit());
        EXPECT_EQ("[ERROR] " + failed + "\n", stderrText());
        EXPECT_TRUE(logHas("[ERROR] " + failed + "\n")) << logText();
        ::close(client);
        return;
    }
    ASSERT_TRUE(waitFor([&] { return logHas(failed); })) << stderrText();
    EXPECT_EQ("ok\n", readConnection(client));
    EXPECT_EQ(1u, occurrences(logText(), failed + ": " + std::strerror(c.value) + "\n")) << logText();
    EXPECT_EQ("[ERROR] " + failed + "\n", stderrText());
}

INSTANTIATE_TEST_SUITE_P(Errors, TessgateAcceptErrorTest,
                         ::testing::Values(AcceptErrorCase{"EMFILE", EMFILE, false},
                                           AcceptErrorCase{"ENFILE", ENFILE, false},
                                           AcceptErrorCase{"ENOBUFS", ENOBUFS, false},
                                           AcceptErrorCase{"ENOMEM", ENOMEM, false},
                                           AcceptErrorCase{"ECONNABORTED", ECONNABORTED, false},
                                           AcceptErrorCase{"EBADF", EBADF, true},
                                           AcceptErrorCase{"EINVAL", EINVAL, true},
                                           AcceptErrorCase{"ENOTSOCK", ENOTSOCK, true},
                                           AcceptErrorCase{"EFAULT", EFAULT, true}),
                         [](const ::testing::TestParamInfo<AcceptErrorCase>& info) { return std::string(info.param.name); });

TEST_F(TessgateTest, AWorkerThatCannotBeCreatedCostsOnlyItsConnection) {
    startListening();
    // The first accept fails: then strace is surely in place.
    injectIntoListener({"accept,accept4:error=ECONNABORTED:when=1", "clone,clone3:error=EAGAIN:when=1"});
    const int client = tesstest::connectToLocalPort(PORT);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(waitFor([&] { return logHas("Failed to accept a new connection on a socket"); }));
    EXPECT_EQ("", readConnection(client));
    EXPECT_TRUE(logHas("[ERROR] Failed to start tessworker: " + std::string(std::strerror(EAGAIN)) + "\n"))
        << logText();
    EXPECT_EQ("ok\n", exchange());
    EXPECT_EQ(1u, waitRecords(1).size());
}

struct LoopFailure {
    const char* name;
    const char* injection;  // once, into the running listener
    const char* logged;     // the error line, cause included
    const char* first;      // what the client meeting the failure gets
};

void PrintTo(const LoopFailure& c, std::ostream* out) { *out << c.name; }

class TessgateLoopFailureTest : public TessgateTest, public ::testing::WithParamInterface<LoopFailure> {};

// A failure of the wait, of the timer between two workers or of handing the
// connection its descriptor is reported with its cause, costs at most the
// one connection, and the listener serves on.
TEST_P(TessgateLoopFailureTest, IsReportedAndLivedThrough) {
    const LoopFailure& c = GetParam();
    withoutLeakCheck();
    startListening();
    injectIntoListener({c.injection});
    EXPECT_EQ(c.first, exchange());
    ASSERT_TRUE(waitFor([&] { return logHas(c.logged); })) << logText();
    EXPECT_EQ("ok\n", exchange());
    EXPECT_EQ(1u, occurrences(logText(), "[ERROR] ")) << logText();
    // Still no more than one worker a second.
    const size_t workers = std::string(c.first).empty() ? 1 : 2;
    const std::vector<Record> records = waitRecords(workers);
    ASSERT_EQ(workers, records.size());
    if (workers == 2) {
        EXPECT_GE(records[1].spawned - records[0].spawned, 0.9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TessgateLoopFailureTest,
    ::testing::Values(
        LoopFailure{"Wait", "ppoll:error=ENOMEM:when=1", "[ERROR] Failed to wait for connections: Cannot allocate memory\n",
                    "ok\n"},
        LoopFailure{"Timer", "timerfd_settime:error=EINVAL:when=1",
                    "[ERROR] Failed to set the timer between two workers: Invalid argument\n", "ok\n"},
        LoopFailure{"Descriptor", "fcntl:error=EBADF:when=1", "[ERROR] Failed to start tessworker: Bad file descriptor\n",
                    ""}),
    [](const ::testing::TestParamInfo<LoopFailure>& info) { return std::string(info.param.name); });

TEST_F(TessgateTest, AtTheCapTheNextConnectionWaitsForAWorkerToEnd) {
    const size_t cap = 64;
    ASSERT_NO_FATAL_FAILURE(fillTheCap(cap));
    const int next = tesstest::connectToLocalPort(PORT);
    ASSERT_GE(next, 0);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(cap, waitRecords(cap).size());
    EXPECT_TRUE(logHas("[ WARN] 64 workers alive")) << logText();
    const std::vector<int> workers = childrenOf(pid_, 'S');
    ASSERT_EQ(cap, workers.size());
    ASSERT_EQ(0, ::kill(workers[0], SIGKILL));
    EXPECT_EQ(cap + 1, waitRecords(cap + 1).size());
    EXPECT_EQ("ok\n", readConnection(next));
}

// Asked to stop while the cap holds a connection back, the listener waits
// its bound for a worker to end, then closes what still waits, says so, and
// ends with status 0 (the installer ends a listener still there after 5 s).
TEST_F(TessgateTest, AtTheCapAStopClosesWhatStillWaitsOnceItsBoundIsOver) {
    ASSERT_NO_FATAL_FAILURE(fillTheCap(64));
    const int next = tesstest::connectToLocalPort(PORT);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(waitFor([&] { return logHas("[ WARN] 64 workers alive"); })) << logText();
    const std::vector<int> workers = childrenOf(pid_, 'S');

    ASSERT_EQ(0, ::kill(pid_, SIGTERM));
    EXPECT_EQ(0, waitExit());
    EXPECT_EQ("", readConnection(next));
    EXPECT_TRUE(logHas("1 waiting connections closed: 64 workers stayed alive while tessgate stopped")) << logText();
    for (const int worker : workers) ::kill(worker, SIGKILL);
}

// A process of the workers' own user stops each new worker (SIGSTOP): no
// worker stops of its own accord, so the listener lets each one go on (it
// keeps no right to end another user's process), and a stopped worker never
// holds a place under the cap. Once the attacker is gone, the next client
// is served.
TEST_F(TessgateTest, AStoppedWorkerIsEndedAndReaped) {
    const uid_t workers = 4455;
    ASSERT_EQ(0, ::unlink((run_ + "/tessworker").c_str()));
    ASSERT_EQ(0, ::symlink(TESS_RUN_DIR "/tessworker", (run_ + "/tessworker").c_str()));
    writeFile(run_ + "/tessworker.ids", "uid=4455\ngid=4455\n");
    ASSERT_EQ(0, ::mkdir((run_ + "/web").c_str(), 0755));
    writeFile(run_ + "/web/index.html", "page");
    startListening();
    const int stops = 3;
    int stopped[2];
    ASSERT_EQ(0, ::pipe2(stopped, O_CLOEXEC));
    const pid_t listener = pid_;
    const pid_t attacker = ::fork();
    if (attacker == 0) {
        if (::setresgid(workers, workers, workers) != 0 || ::setresuid(workers, workers, workers) != 0) ::_exit(126);
        std::vector<int> seen;
        while (seen.size() < stops) {
            for (const int worker : childrenOf(listener, 'S')) {
                if (std::find(seen.begin(), seen.end(), worker) != seen.end() || ::kill(worker, SIGSTOP) != 0) continue;
                seen.push_back(worker);
                if (::write(stopped[1], &worker, sizeof worker) != sizeof worker) ::_exit(1);
            }
            std::this_thread::sleep_for(10ms);
        }
        ::_exit(0);
    }
    ::close(stopped[1]);
    std::vector<int> silent;
    for (int i = 0; i < stops; ++i) {
        // A client that sends nothing keeps its worker waiting, to be stopped.
        silent.push_back(tesstest::connectToLocalPort(PORT));
        int worker = 0;
        ASSERT_EQ(static_cast<ssize_t>(sizeof worker), ::read(stopped[0], &worker, sizeof worker)) << i;
        // Let go on, it finds its client gone and ends; stopped, it never would.
        ::close(silent.back());
        EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists("/proc/" + std::to_string(worker)); }))
            << "worker " << worker << " is still there, in state " << stateOf(worker);
    }
    EXPECT_EQ(0, tesstest::exitStatus(attacker));
    const int fd = tesstest::connectToLocalPort(PORT);
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(fd, request.data(), request.size()));
    const std::string answer = readConnection(fd);
    EXPECT_EQ("page", answer.substr(answer.find("\r\n\r\n") + 4)) << answer;
}

TEST_F(TessgateTest, AClosedStandardStreamDoesNotEndTheListener) {
    ASSERT_EQ(0, ::unlink((run_ + "/tessworker").c_str()));
    int streams[2];
    ASSERT_EQ(0, ::pipe2(streams, O_CLOEXEC));
    ::close(streams[0]);  // every write to the banner's and the errors' stream fails
    ::setenv("TESS_WORKER_EXIT_AT", std::to_string(std::time(nullptr) + 8).c_str(), 1);  // to look at the worker
    start(run_ + "/tessgate", "/", streams[1]);
    ::close(streams[1]);
    ASSERT_TRUE(waitFor(portIsListening));
    EXPECT_EQ("", exchange());
    ASSERT_TRUE(waitFor([&] { return logHas("Failed to start tessworker"); }));
    installWorker();
    EXPECT_EQ("ok\n", exchange());
    // The worker gets the default action for SIGPIPE back.
    const std::vector<int> workers = childrenOf(pid_, 'S');
    ASSERT_EQ(1u, workers.size());
    const std::string status = readFile("/proc/" + std::to_string(workers[0]) + "/status");
    const std::string::size_type at = status.find("SigIgn:");
    ASSERT_NE(std::string::npos, at);
    const unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
    EXPECT_EQ(0u, ignored & (1ULL << (SIGPIPE - 1)));
}

struct InheritedSigchld {
    const char* name;
    bool blocked;
    bool ignored;
};

void PrintTo(const InheritedSigchld& c, std::ostream* out) { *out << c.name; }

class TessgateSigchldTest : public TessgateTest, public ::testing::WithParamInterface<InheritedSigchld> {};

// What the starter blocked or ignored passes through exec. Workers end one
// after the other, more of them than the cap of live ones, so each must be
// reaped; and they start with nothing blocked or ignored, whatever the
// listener inherited.
TEST_P(TessgateSigchldTest, ReapsWorkersPastTheCapAndStartsThemClean) {
    const InheritedSigchld& c = GetParam();
    // The first worker stays alive a moment, to be looked at.
    ::setenv("TESS_WORKER_EXIT_AT", std::to_string(std::time(nullptr) + 5).c_str(), 1);
    start(run_ + "/tessgate", "/", -1, [&] {
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        if (c.blocked) ::sigprocmask(SIG_BLOCK, &child, nullptr);
        if (c.ignored) ::signal(SIGCHLD, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
    });
    ASSERT_TRUE(waitFor(portIsListening)) << stderrText();
    ASSERT_EQ("ok\n", exchange());
    const std::vector<int> first = childrenOf(pid_, 'S');
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(0u, signalSet(first[0], "SigBlk:"));
    // Except glibc's two internal signals, 32 and 33, which its posix_spawn
    // leaves ignored in every program it starts (glibc installs handlers of
    // its own when it needs them; nothing else uses them).
    const unsigned long long glibcInternal = 3ULL << 31;
    EXPECT_EQ(0u, signalSet(first[0], "SigIgn:") & ~glibcInternal);
    // Without the one-second pause after each hand-off.
    withoutTheGap();
    const int connections = 70;
    for (int i = 0; i < connections; ++i) ASSERT_EQ("ok\n", exchange()) << "connection " << i;
    EXPECT_EQ(connections + 1u, waitRecords(connections + 1).size());
    EXPECT_TRUE(waitFor([&] { return childrenOf(pid_, 'Z').empty() && childrenOf(pid_, 'S').empty(); }))
        << childrenOf(pid_, 'Z').size() << " zombies";
}

INSTANTIATE_TEST_SUITE_P(Starters, TessgateSigchldTest,
                         ::testing::Values(InheritedSigchld{"Blocked", true, false},
                                           InheritedSigchld{"Ignored", false, true},
                                           InheritedSigchld{"BlockedAndIgnored", true, true}),
                         [](const ::testing::TestParamInfo<InheritedSigchld>& info) { return std::string(info.param.name); });

// Descriptors the starter left closed are /dev/null to the listener: no
// connection becomes its standard error, so no client reads its error lines,
// and no worker gets its connection as a standard stream.
TEST_F(TessgateTest, ClosedStandardStreamsAreNoClientsConnection) {
    const std::vector<int> cases[] = {{0, 1, 2}, {2}};
    size_t served = 0;
    for (const std::vector<int>& closed : cases) {
        ASSERT_EQ(0, ::unlink((run_ + "/tessworker").c_str()));
        start(run_ + "/tessgate", "/", -1, [&] {
            for (const int fd : closed) ::close(fd);
        });
        ASSERT_TRUE(waitFor(portIsListening));
        // The worker cannot start: the listener writes its error line, then closes.
        EXPECT_EQ("", exchange()) << closed.size() << " closed";
        for (const int fd : closed) EXPECT_EQ("/dev/null", linkOf(pid_, fd)) << fd;
        installWorker();
        EXPECT_EQ("ok\n", exchange());
        const std::vector<Record> records = waitRecords(++served);
        ASSERT_EQ(served, records.size());
        const Record& worker = records.back();
        ASSERT_EQ(5u, worker.argv.size());
        EXPECT_EQ(worker.inheritable(), worker.fds);
        EXPECT_GT(std::atoi(worker.argv[1].c_str()), 2);
        stop();
    }
}

// Found through PATH, argv[0] names no directory; the configuration, the
// worker and the web root are still those beside the program file.
TEST_F(TessgateTest, StartedByBareNameFindsItsFilesBesideIt) {
    // A copy: through a link, the program file would be the build's.
    ASSERT_EQ(0, ::unlink((run_ + "/tessgate").c_str()));
    ASSERT_TRUE(std::filesystem::copy_file(TESS_RUN_DIR "/tessgate", run_ + "/tessgate"));
    ASSERT_EQ(0, ::symlink(TESS_RUN_DIR "/../lib", (dir_.path() + "/lib").c_str()));  // its shared libraries
    setLevel("0");
    const std::string path = run_;
    start("tessgate", "/", -1, [&] { ::setenv("PATH", path.c_str(), 1); });
    ASSERT_TRUE(waitFor(portIsListening)) << stderrText();
    EXPECT_EQ("ok\n", exchange());
    const std::vector<Record> records = waitRecords(1);
    ASSERT_EQ(1u, records.size());
    const std::string real = std::filesystem::canonical(run_);
    EXPECT_EQ(real + "/tessworker", records[0].argv[0]);
    EXPECT_EQ(real + "/web", records[0].argv[3]);
    EXPECT_EQ("0", records[0].argv[4]);
    EXPECT_TRUE(logHas("Enter function: tessgate::run")) << logText();
}

double realNow() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct FloodCase {
    const char* name;
    int rate;  // connections a second
    bool held;  // open and silent, else closed at once
    int requests;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class TessgateFloodTest : public TessgateTest, public ::testing::WithParamInterface<FloodCase> {};

// One address opens connections without end, held open longer than any
// client waits; a client at another address still gets its page, every time
// within its second turn (hand-offs are one a second: that is 3 s at most),
// and no more than one worker starts in any second.
TEST_P(TessgateFloodTest, AnotherAddressIsServedWithinItsSecondTurn) {
    const FloodCase& c = GetParam();
    startListening();
    tesstest::Flood flood({"127.0.0.9"}, PORT, c.rate, c.held, 10s);
    std::this_thread::sleep_for(1500ms);  // the flood has taken every place it may
    for (int i = 0; i < c.requests; ++i) {
        const int fd = tesstest::connectFrom("127.0.0.2", PORT);
        const double asked = realNow();  // from the end of the handshake
        EXPECT_EQ("ok\n", fd < 0 ? "" : readConnection(fd, 20)) << "request " << i;
        EXPECT_LE(turnOf("127.0.0.2", asked), 2) << "request " << i;
    }
    // Measured where the listener spawned each worker: a second apart.
    const std::vector<Record> records = waitRecords(static_cast<size_t>(c.requests));
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_GE(records[i].spawned - records[i - 1].spawned, 0.9) << "worker " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, TessgateFloodTest,
                         ::testing::Values(FloodCase{"Closed2", 2, false, 3}, FloodCase{"Held2", 2, true, 3},
                                           FloodCase{"Closed20", 20, false, 3}, FloodCase{"Held20", 20, true, 3},
                                           FloodCase{"Closed200", 200, false, 2}, FloodCase{"Held200", 200, true, 2}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// The platform's host may open 4 connections at once: during a flood from
// another address every one of them is served.
TEST_F(TessgateTest, FourConnectionsFromOneAddressAreNeverRefused) {
    startListening();
    tesstest::Flood flood({"127.0.0.9"}, PORT, 20, true);
    std::this_thread::sleep_for(1s);
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> host;
    for (int i = 0; i < 4; ++i) host.push_back(tesstest::connectFrom("127.0.0.2", PORT));
    for (const int fd : host) EXPECT_EQ("ok\n", readConnection(fd, 20));
    // Taking turns with the flood: a hand-off in every other second.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 12.0);
}

// More than 4 waiting from one address: the surplus is closed at once and
// logged, the first time at once, then no more than once a minute.
TEST_F(TessgateTest, AnAddresssSurplusIsClosedAtOnceAndLoggedOnceAMinute) {
    startListening();
    const std::string logged =
        "[ WARN] Closed 2 connections unserved, not allowed or no place to wait (4 per address, 16 per network, 64 in "
        "all): ";
    const std::vector<std::string> expected = {"waiting", "waiting", "waiting", "waiting", "closed", "closed"};
    std::vector<int> served;
    for (const std::string source : {"127.0.0.3", "127.0.0.4"}) {
        std::vector<int> burst;
        whileStopped([&] {
            for (int i = 0; i < 6; ++i) burst.push_back(tesstest::connectFrom(source, PORT));
        });
        std::this_thread::sleep_for(500ms);
        std::vector<std::string> fates;
        for (const int fd : burst) fates.push_back(fateOf(fd));
        fates[0] = fates[0] == "answered" ? "waiting" : fates[0];  // the first may have had its turn already
        EXPECT_EQ(expected, fates) << source;
        served.insert(served.end(), burst.begin(), burst.begin() + 4);
        ::close(burst[4]);
        ::close(burst[5]);
    }
    EXPECT_TRUE(logHas(logged + "127.0.0.3 (2)\n")) << logText();
    EXPECT_EQ(1u, occurrences(logText(), "Closed ")) << logText();
    for (const int fd : served) EXPECT_EQ("ok\n", readConnection(fd, 20));
}

// Clients that closed before their turn get no worker and cost the others
// no second; one that closed only its sending side after its request is
// still served.
TEST_F(TessgateTest, ClientsGoneBeforeTheirTurnCostNoWorker) {
    startListening();
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    int client = -1;
    whileStopped([&] {
        for (int i = 0; i < 3; ++i) ::close(tesstest::connectFrom("127.0.0.3", PORT));
        client = tesstest::connectFrom("127.0.0.4", PORT);
        (void)!::send(client, request.data(), request.size(), 0);
        ::shutdown(client, SHUT_WR);
    });
    ASSERT_GE(client, 0);
    EXPECT_EQ("ok\n", readConnection(client));
    // The first hand-off was the client's, and no other followed it.
    std::this_thread::sleep_for(1500ms);
    const std::vector<Record> records = waitRecords(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("127.0.0.4", records[0].argv[2]);
}

// A flood from many addresses in many networks, each connection held open:
// the listener keeps no more than the 48 places that clients not known may
// take (and the one it is refusing); once it is over, they go at once and
// the next client is served at once.
TEST_F(TessgateTest, AFloodFromManyAddressesHoldsNoMoreThan48Descriptors) {
    startListening();
    const size_t idle = openDescriptors();
    size_t most = 0;
    {
        std::vector<std::string> sources;
        for (int n = 0; n < 40; ++n) sources.push_back("127." + std::to_string(1 + n) + ".0.1");
        tesstest::Flood flood(sources, PORT, 200, true, 5000ms);
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(100ms);
            most = std::max(most, openDescriptors());
        }
    }
    EXPECT_GE(most, idle + 44);  // the flood did fill the places
    EXPECT_LE(most, idle + 48 + 1);
    const double asked = realNow();
    EXPECT_EQ("ok\n", requestFrom("127.0.0.2").text);
    EXPECT_GE(2, turnOf("127.0.0.2", asked));
}

struct SquattersCase {
    const char* name;
    bool oneNetwork;   // 127.0.1.0 to 127.0.1.99, else 127.1.0.1 to 127.100.0.1
    bool known;        // the client completed a request before
    bool allowFrom;    // AllowFrom names the client alone
};

void PrintTo(const SquattersCase& c, std::ostream* out) { *out << c.name; }

class TessgateSquattersTest : public TessgateTest, public ::testing::WithParamInterface<SquattersCase> {};

// 100 addresses each hold one silent connection and open another at once
// when it is closed. The client at 127.0.0.2 still gets its page every
// time, within its second turn once connected; with AllowFrom, in its
// first, and the flood never gets a worker.
TEST_P(TessgateSquattersTest, TheClientIsServedWithinItsSecondTurn) {
    const SquattersCase& c = GetParam();
    if (c.allowFrom) writeFile(run_ + "/webserver.cfg.ini", "InternalLogLevel=2\nAllowFrom=127.0.0.2\n");
    startListening();
    if (c.known) {
        // Its request is there before its turn: an answered request.
        int fd = -1;
        whileStopped([&] {
            fd = tesstest::connectFrom("127.0.0.2", PORT);
            (void)!::send(fd, "GET / HTTP/1.0\r\n\r\n", 18, 0);
        });
        ASSERT_EQ("ok\n", readConnection(fd));
    }
    // Without SYN cookies in this test's own network namespace: a silent
    // client whose handshake a cookie completed while the listener's backlog
    // was full believes it holds a connection the listener never hears of,
    // and would squat nothing. Without them its SYN is sent again instead.
    writeFile("/proc/sys/net/ipv4/tcp_syncookies", "0\n");
    ASSERT_EQ("0\n", readFile("/proc/sys/net/ipv4/tcp_syncookies"));
    std::vector<std::string> sources;
    for (int n = 0; n < 100; ++n) {
        sources.push_back(c.oneNetwork ? tesstest::loopbackAddress(256 + n) : "127." + std::to_string(1 + n) + ".0.1");
    }
    tesstest::Squatters squatters(sources, PORT);
    ASSERT_TRUE(waitFor([&] { return c.allowFrom || squatters.closings() > 100; })) << "the flood never filled the places";
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 3; ++i) {
        // Counted from the end of the handshake: a SYN the kernel dropped
        // while the flood filled the backlog is sent again a second later.
        const int fd = tesstest::connectFrom("127.0.0.2", PORT);
        const double asked = realNow();
        EXPECT_EQ("ok\n", fd < 0 ? "" : readConnection(fd, 20)) << "request " << i;
        EXPECT_GE(c.allowFrom ? 1 : 2, turnOf("127.0.0.2", asked)) << "request " << i;
        EXPECT_LE(1, turnOf("127.0.0.2", asked)) << "request " << i;
    }
    if (c.allowFrom) {
        for (const Record& record : waitRecords(1)) EXPECT_EQ("127.0.0.2", record.argv.at(2));
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, TessgateSquattersTest,
                         ::testing::Values(SquattersCase{"OneNetwork", true, false, false},
                                           SquattersCase{"ManyNetworksKnownClient", false, true, false},
                                           SquattersCase{"AllowFrom", false, false, true}),
                         [](const ::testing::TestParamInfo<SquattersCase>& info) { return std::string(info.param.name); });

// AllowFrom is followed without a restart: a connection from elsewhere is
// closed unserved and counted, and once the key is emptied, served again.
TEST_F(TessgateTest, AllowFromChangesReachTheListenerWithoutARestart) {
    startListening();
    EXPECT_EQ("ok\n", requestFrom("127.0.0.4").text);
    writeFile(run_ + "/webserver.cfg.ini", "InternalLogLevel=2\nAllowFrom=127.0.0.2, 10.0.0.0/33\n");
    EXPECT_EQ("", requestFrom("127.0.0.4").text);
    EXPECT_EQ("ok\n", requestFrom("127.0.0.2").text);
    writeFile(run_ + "/webserver.cfg.ini", "InternalLogLevel=2\nAllowFrom=\n");
    EXPECT_EQ("ok\n", requestFrom("127.0.0.4").text);
    EXPECT_TRUE(logHas("Ignored the AllowFrom entry \"10.0.0.0/33\"")) << logText();
    EXPECT_TRUE(logHas("connection unserved, not allowed or no place to wait (4 per address, 16 per network, 64 in "
                       "all): 127.0.0.4 (1)\n"))
        << logText();
    std::vector<std::string> served;
    for (const Record& record : waitRecords(3)) served.push_back(record.argv.at(2));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.4", "127.0.0.2", "127.0.0.4"}), served);
}

// Whether a connection begun without waiting completes its handshake within
// the time given.
bool handshakeCompletes(int fd, std::chrono::milliseconds within) {
    struct pollfd polled = {fd, POLLOUT, 0};
    if (::poll(&polled, 1, static_cast<int>(within.count())) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// AllowFrom's filter alone: another address's SYN is dropped in the kernel,
// so its handshake never completes (its SYN is sent again after 1 s and
// 3 s), whatever the check at accept would do with it.
TEST_F(TessgateTest, AllowFromsFilterDropsOthersBeforeTheHandshake) {
    writeFile(run_ + "/webserver.cfg.ini", "InternalLogLevel=2\nAllowFrom=127.0.0.2\n");
    startListening();
    EXPECT_EQ("ok\n", requestFrom("127.0.0.2").text);
    const int other = tesstest::beginConnectFrom("127.0.0.4", PORT);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(handshakeCompletes(other, 4000ms)) << "the handshake of an address left out completed";
    ::close(other);
    for (const Record& record : waitRecords(1)) EXPECT_EQ("127.0.0.2", record.argv.at(2));
}

// The listener waits in ppoll on its listening socket alone: no gap
// running, no connection waiting (the second argument is the count).
bool idleInPoll(pid_t pid) {
    std::istringstream call(readFile("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    std::string fds, count;
    call >> number >> fds >> count;
    return number == SYS_ppoll && count == "0x1";
}

// With AllowFrom set, the file is looked at once a second even when
// nothing wakes the listener: the filter drops every SYN it would hear of,
// so a client that a change allows would otherwise never get through.
TEST_F(TessgateTest, AClientNewlyAllowedGetsThroughWithoutAnythingWakingTheListener) {
    const std::string settings = run_ + "/webserver.cfg.ini";
    writeFile(settings, "InternalLogLevel=2\nAllowFrom=127.0.0.2\n");
    startListening();
    EXPECT_EQ("ok\n", requestFrom("127.0.0.2").text);
    ASSERT_TRUE(waitFor([&] { return idleInPoll(pid_); })) << readFile("/proc/" + std::to_string(pid_) + "/syscall");
    writeFile(settings, "InternalLogLevel=2\nAllowFrom=127.0.0.2,127.0.0.4\n");
    const int client = tesstest::beginConnectFrom("127.0.0.4", PORT);
    ASSERT_GE(client, 0);
    // The SYN is sent again 1, 3, 7 and 15 s later.
    ASSERT_TRUE(handshakeCompletes(client, 30000ms)) << "the newly allowed client never got through";
    const int flags = ::fcntl(client, F_GETFL);
    ASSERT_EQ(0, ::fcntl(client, F_SETFL, flags & ~O_NONBLOCK));
    EXPECT_EQ("ok\n", readConnection(client, 20));
}

// AllowFrom fails closed, and says so once: a file too large to read whole
// keeps the list last read whole (nobody, if none was), a list the kernel
// filter cannot hold takes the old filter away and is checked at accept,
// and a key in another case or set again keeps today's reading, logged with
// the line in force.
TEST_F(TessgateTest, AllowFromFailsClosedAndSaysSo) {
    const std::string settings = run_ + "/webserver.cfg.ini";
    std::string tooLarge = "InternalLogLevel=2\nAllowFrom=127.0.0.2";
    for (int n = 0; n < 6001; ++n) tooLarge += ",10." + std::to_string(n / 250) + "." + std::to_string(n % 250) + ".1";
    tooLarge += "\n";
    const std::string failed = "Failed to read \"" + settings + "\" whole: it is larger than 64 KiB";

    writeFile(settings, tooLarge);
    startListening();
    EXPECT_EQ("", answerWithin("127.0.0.2", 3)) << "never read whole: nobody";
    EXPECT_EQ("", answerWithin("127.0.0.4", 3));
    writeFile(settings, "InternalLogLevel=2\nAllowFrom=127.0.0.2\n");
    EXPECT_EQ("ok\n", requestFrom("127.0.0.2").text);
    writeFile(settings, tooLarge + "#\n");
    EXPECT_EQ("", answerWithin("127.0.0.4", 3)) << "the list last read whole stays";
    EXPECT_EQ("ok\n", requestFrom("127.0.0.2").text);
    EXPECT_EQ(2u, occurrences(logText(), failed)) << logText();

    // 65 networks: more than the filter holds. The one of 127.0.0.4 alone
    // would keep dropping 127.0.0.2.
    writeFile(settings, "InternalLogLevel=2\nAllowFrom=127.0.0.4\n");
    EXPECT_EQ("ok\n", requestFrom("127.0.0.4").text);
    std::string many = "InternalLogLevel=2\nAllowFrom=127.0.0.2";
    for (int n = 0; n < 64; ++n) many += ",10.0." + std::to_string(n) + ".0/24";
    writeFile(settings, many + "\n");
    ASSERT_TRUE(waitFor([&] { return logHas("more than the kernel filter holds: the filter is removed"); }))
        << logText();
    EXPECT_EQ("ok\n", requestFrom("127.0.0.2").text);
    EXPECT_EQ("", answerWithin("127.0.0.4", 3)) << "checked at accept";

    // Today's reading: the first exact setting; the others logged once.
    writeFile(settings, "InternalLogLevel=2\nAllowFrom=\nallowfrom=127.0.0.2\nAllowFrom=127.0.0.2\n");
    EXPECT_EQ("ok\n", requestFrom("127.0.0.4").text);
    EXPECT_EQ("ok\n", requestFrom("127.0.0.5").text);
    EXPECT_EQ(1u, occurrences(logText(), "\"" + settings + "\": line 3 (\"allowfrom=127.0.0.2\") is ignored, the "
                                         "key being written AllowFrom: line 2 (\"AllowFrom=\") is in force\n"))
        << logText();
    EXPECT_EQ(1u, occurrences(logText(), "\"" + settings + "\": line 4 (\"AllowFrom=127.0.0.2\") sets AllowFrom "
                                         "again and is ignored: line 2 (\"AllowFrom=\") is in force\n"))
        << logText();
}

}  // namespace
