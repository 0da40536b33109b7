// The reference worker, started as the listener starts it, on one end of a
// socket pair. Isolated so that its log never lands in a real installation.
#include "Isolation.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "Wait.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;
using tesstest::writeFile;

// The files outside the web root hold texts that no request names, so that
// finding one in an answer means its file was served. The secret is root's
// alone; anyone may read the other, so only the worker's own rules keep it
// from clients.
const char* const SECRET_CONTENT = "only-in-roots-file-outside-the-root";
const char* const OUTSIDE_CONTENT = "only-in-the-public-file-outside-the-root";
// A user of the guest's own, who may write to the web root in some tests.
const uid_t OTHER_USER = 4321;
const char* const LOG_PATH = "/usr/local/tesskit/run/run_logs/tessworker.log";
const std::string::size_type LOG_LIMIT = 10485760;

class TessworkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tesstest::mountTmpfs("/usr/local");
        root_ = dir_ / "web";
        ASSERT_EQ(0, ::mkdir(root_.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((root_ + "/docs").c_str(), 0755));
        writeFile(root_ + "/index.html", "<p>home</p>");
        writeFile(root_ + "/docs/index.html", "docs");
        writeFile(root_ + "/style.css", "p{}");
        writeFile(root_ + "/data.bin", "bin");
        ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
        writeFile(dir_ / "secret", SECRET_CONTENT);
        ASSERT_EQ(0, ::chmod((dir_ / "secret").c_str(), 0600));
        writeFile(dir_ / "outside", OUTSIDE_CONTENT);
        ASSERT_EQ(0, ::chmod((dir_ / "outside").c_str(), 0644));
        const std::pair<std::string, std::string> links[] = {
            {"out", dir_ / "outside"}, {"rel-out", "../outside"}, {"docs/up-out", "../../outside"},
            {"in", "index.html"},     {"docs/up", "../index.html"}, {"docs-link", "docs"},
            {"chain", "docs/up"},     {"abs-in", root_ + "/index.html"}, {"loop", "loop"},
        };
        for (const auto& link : links) ASSERT_EQ(0, ::symlink(link.second.c_str(), (root_ + "/" + link.first).c_str()));
    }

    struct Result {
        int status;  // the worker's exit status
        std::string answer;
        std::string errors;
    };

    struct Started {
        pid_t pid;
        int client;  // the test's end of the connection
    };

    // From now on the worker runs under strace, tracing the calls named and
    // making them fail as the injection says.
    void underStrace(const std::string& calls, const std::string& injection) {
        launcher_ = {"strace", "-f", "-o", dir_ / "trace", "-e", "trace=" + calls, "-e", "inject=" + injection};
    }
    // As on kernels before 5.6, which have no openat2.
    void withoutOpenat2() { underStrace("openat2", "openat2:error=ENOSYS"); }
    std::string trace() const { return tesstest::readFile(dir_ / "trace"); }

    // Starts the worker on one end of a socket pair, as tessgate would.
    Started start(std::vector<std::string> args = {}) {
        int pair[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        const std::string fd = std::to_string(pair[1]);
        if (args.empty()) args = {fd, "127.0.0.1", root_, "2"};
        const std::string errors = dir_ / "stderr";
        std::vector<std::string> argv = launcher_;
        argv.push_back(program_);
        argv.insert(argv.end(), args.begin(), args.end());
        const bool traced = !launcher_.empty();
        const pid_t pid = tesstest::startProgram(argv, [&] {
            ::fcntl(pair[1], F_SETFD, 0);
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            // The sanitizers' leak check cannot run under strace.
            if (traced) ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        });
        ::close(pair[1]);
        return {pid, pair[0]};
    }

    // Reads the answer until the worker closes, and waits for it.
    Result finish(const Started& worker) {
        Result result;
        result.answer = tesstest::readAll(worker.client);
        result.status = tesstest::exitStatus(worker.pid);
        result.errors = tesstest::readFile(dir_ / "stderr");
        return result;
    }

    static void send(const Started& worker, const std::string& request) {
        EXPECT_EQ(static_cast<ssize_t>(request.size()), ::write(worker.client, request.data(), request.size()));
        ::shutdown(worker.client, SHUT_WR);
    }

    // Runs the worker on a connection that carries request and then ends.
    Result serve(const std::string& request, std::vector<std::string> args = {}) {
        const Started worker = start(std::move(args));
        send(worker, request);
        return finish(worker);
    }

    // The worker's log then lies in the private /usr/local.
    static void makeRunDir() {
        ASSERT_EQ(0, ::mkdir("/usr/local/tesskit", 0755));
        ASSERT_EQ(0, ::mkdir("/usr/local/tesskit/run", 0755));
    }

    // Its directory is where the worker looks for the record of its user.
    std::string program_ = TESS_RUN_DIR "/tessworker";
    tesstest::TempDir dir_;
    std::string root_;
    std::vector<std::string> launcher_;  // what runs the worker, when anything does
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body(const std::string& answer) {
    const std::string::size_type end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST_F(TessworkerTest, ServesFilesUnderTheWebRoot) {
    struct Case {
        const char* request;
        const char* status;
        const char* type;
        const char* body;
    };
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "text/html; charset=utf-8", "<p>home</p>"},
        {"GET /docs HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK", "text/html; charset=utf-8", "docs"},
        {"GET /style.css?v=1 HTTP/1.1\n\n", "HTTP/1.0 200 OK", "text/css", "p{}"},
        {"GET /data.bin HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "application/octet-stream", "bin"},
        {"GET /%69ndex.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "text/html; charset=utf-8", "<p>home</p>"},
        {"GET /in HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "text/html; charset=utf-8", "<p>home</p>"},
        {"HEAD /index.html HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", "text/html; charset=utf-8", ""},
    };
    for (const Case& c : cases) {
        const Result result = serve(c.request);
        EXPECT_EQ(c.status, statusLine(result.answer)) << c.request;
        EXPECT_NE(std::string::npos, result.answer.find(std::string("\r\nContent-Type: ") + c.type + "\r\n")) << c.request;
        EXPECT_EQ(c.body, body(result.answer)) << c.request;
        EXPECT_EQ(0, result.status);
    }
}

TEST_F(TessworkerTest, RefusesWhatLiesOutsideTheRootOrTheProtocol) {
    const std::pair<std::string, int> cases[] = {
        {"GET /../secret HTTP/1.0\r\n\r\n", 403},
        {"GET /docs/../../secret HTTP/1.0\r\n\r\n", 403},
        {"GET /%2e%2e/secret HTTP/1.0\r\n\r\n", 403},
        {"GET /out HTTP/1.0\r\n\r\n", 403},  // a link leading out of the tree
        {"GET " TESS_RUN_DIR "/webserver.cfg.ini HTTP/1.0\r\n\r\n", 404},
        {"GET /missing HTTP/1.0\r\n\r\n", 404},
        {"GET /a%00b HTTP/1.0\r\n\r\n", 400},
        // Raw control bytes in the request line, where a file name could be cut.
        {"GET /index.html\0.txt HTTP/1.0\r\n\r\n"s, 400},
        {"GET /index.html\r.txt HTTP/1.0\r\n\r\n", 400},
        {"GET /index.html\x7F HTTP/1.0\r\n\r\n", 400},
        {"GET\t/ HTTP/1.0\r\n\r\n", 400},
        {"GET http://x/ HTTP/1.0\r\n\r\n", 400},
        {"POST / HTTP/1.0\r\n\r\n", 501},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"nonsense\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\n", 400},  // the client closed before the head ended
    };
    for (const auto& c : cases) {
        const Result result = serve(c.first);
        const std::string code = std::to_string(c.second);
        EXPECT_EQ("HTTP/1.0 " + code, statusLine(result.answer).substr(0, 12)) << c.first;
        EXPECT_EQ("<result>" + code + "</result>", body(result.answer).substr(0, 8 + code.size() + 9)) << c.first;
        EXPECT_EQ(std::string::npos, result.answer.find(SECRET_CONTENT)) << c.first;
    }
}

// Links are followed while they stay inside the tree, alike where the kernel
// resolves the path (openat2) and where the worker walks it itself.
TEST_F(TessworkerTest, FollowsLinksOnlyWhileTheyStayInside) {
    ASSERT_EQ(0, ::mkfifo((root_ + "/fifo").c_str(), 0644));
    writeFile(root_ + "/private", "root's own");
    ASSERT_EQ(0, ::chmod((root_ + "/private").c_str(), 0600));
    const std::pair<const char*, const char*> cases[] = {
        {"/", "200 <p>home</p>"},
        {"/docs/up", "200 <p>home</p>"},
        {"/chain", "200 <p>home</p>"},
        {"/docs-link", "200 docs"},
        {"/docs-link/", "200 docs"},
        {"/docs-link/up", "200 <p>home</p>"},
        {"/out", "403"},
        {"/rel-out", "403"},
        {"/docs/up-out", "403"},
        {"/docs-link/up-out", "403"},
        {"/abs-in", "403"},  // absolute, though it names a file inside
        {"/private", "403"},
        {"/loop", "404"},
        {"/fifo", "404"},
        {"/index.html/", "404"},
        {"/docs/missing", "404"},
    };
    for (const bool walking : {false, true}) {
        if (walking) withoutOpenat2();
        for (const auto& c : cases) {
            const Result result = serve(std::string("GET ") + c.first + " HTTP/1.0\r\n\r\n");
            const std::string status = statusLine(result.answer).substr(9, 3);
            const std::string got = status == "200" ? status + " " + body(result.answer) : status;
            EXPECT_EQ(c.second, got) << c.first << (walking ? " walking" : "");
            EXPECT_EQ(0, result.status) << c.first;
        }
        if (walking) {
            EXPECT_NE(std::string::npos, trace().find("= -1 ENOSYS (Function not implemented) (INJECTED)")) << trace();
        }
    }
}

// The value of one field of /proc/PID/status, without the spaces around it.
std::string statusField(pid_t pid, const std::string& name) {
    const std::string status = tesstest::readFile("/proc/" + std::to_string(pid) + "/status");
    const std::string::size_type at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return "(none)";
    const std::string::size_type begin = at + name.size() + 3;
    std::string value = status.substr(begin, status.find('\n', begin) - begin);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

// The number of the system call the process waits in, or -1.
long waitingIn(pid_t pid) {
    const std::string text = tesstest::readFile("/proc/" + std::to_string(pid) + "/syscall");
    return text.empty() || text[0] < '0' || text[0] > '9' ? -1 : std::atol(text.c_str());
}

// Started from a run directory with the installer's record of the
// workers' own user, or without one (a staged package, an installation by
// an earlier installer): the kernel's overflow ids then.
TEST_F(TessworkerTest, ServesAsAnUnprivilegedUserForGood) {
    const std::string run = dir_ / "run";
    ASSERT_EQ(0, ::mkdir(run.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(TESS_RUN_DIR "/tessworker", (run + "/tessworker").c_str()));
    const std::pair<const char*, const char*> cases[] = {{nullptr, "65534"}, {"uid=4455\ngid=4466\n", "4455"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first == nullptr ? "no record" : c.first);
        if (c.first != nullptr) writeFile(run + "/tessworker.ids", c.first);
        program_ = run + "/tessworker";
        const std::string gid = c.first == nullptr ? "65534" : "4466";
        const Started worker = start();
        const std::string head = "GET / HTTP/1.0\r\n";
        ASSERT_EQ(static_cast<ssize_t>(head.size()), ::write(worker.client, head.data(), head.size()));
        // Waiting for the rest of the request: past whatever it did before.
        EXPECT_TRUE(tesstest::waitFor([&] {
            const long call = waitingIn(worker.pid);
            return call == SYS_poll || call == SYS_ppoll;
        }));
        const std::string uids = std::string(c.second) + "\t" + c.second + "\t" + c.second + "\t" + c.second;
        const std::pair<const char*, std::string> fields[] = {
            {"Uid", uids}, {"Gid", gid + "\t" + gid + "\t" + gid + "\t" + gid}, {"Groups", ""},
            {"CapPrm", "0000000000000000"}, {"CapEff", "0000000000000000"}, {"NoNewPrivs", "1"},
        };
        for (const auto& field : fields) EXPECT_EQ(field.second, statusField(worker.pid, field.first)) << field.first;
        send(worker, "\r\n");
        const Result result = finish(worker);
        EXPECT_EQ("<p>home</p>", body(result.answer));
        EXPECT_EQ(0, result.status);
    }
}

// A record that someone other than root could have written, or that names
// root, is not taken: the worker serves nothing and logs why.
TEST_F(TessworkerTest, ServesNothingUnderARecordItCannotTrust) {
    makeRunDir();
    const std::string run = dir_ / "run";
    const std::string record = run + "/tessworker.ids";
    ASSERT_EQ(0, ::mkdir(run.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(TESS_RUN_DIR "/tessworker", (run + "/tessworker").c_str()));
    program_ = run + "/tessworker";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string why;
    };
    const Case cases[] = {
        {"another user's", [&] { writeFile(record, "uid=4455\ngid=4455\n"); ::chown(record.c_str(), OTHER_USER, 0); },
         record + ": not a file of root's that only root may change"},
        {"writable by the group", [&] { writeFile(record, "uid=4455\ngid=4455\n"); ::chmod(record.c_str(), 0664); },
         record + ": not a file of root's that only root may change"},
        {"writable by all", [&] { writeFile(record, "uid=4455\ngid=4455\n"); ::chmod(record.c_str(), 0646); },
         record + ": not a file of root's that only root may change"},
        {"a link", [&] { writeFile(dir_ / "ids", "uid=4455\ngid=4455\n"); ::symlink((dir_ / "ids").c_str(), record.c_str()); },
         record + ": Too many levels of symbolic links"},
        {"root's ids", [&] { writeFile(record, "uid=0\ngid=0\n"); }, record + ": no valid uid and gid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(record.c_str());
        c.make();
        const Result result = serve("GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ("", result.answer);
        EXPECT_EQ(1, result.status);
        const std::string log = tesstest::readFile(LOG_PATH);
        EXPECT_NE(std::string::npos, log.find("root could not be given up: " + c.why + "\n")) << log;
    }
}

TEST_F(TessworkerTest, ServesNothingWhenRootCannotBeGivenUp) {
    makeRunDir();
    const std::pair<const char*, const char*> cases[] = {
        {"setgroups", "setgroups: Operation not permitted"},
        {"setresgid", "setresgid: Operation not permitted"},
        {"setresuid", "setresuid: Operation not permitted"},
        {"prctl", "prctl(PR_SET_NO_NEW_PRIVS): Operation not permitted"},
    };
    for (const auto& c : cases) {
        underStrace(c.first, std::string(c.first) + ":error=EPERM");
        const Result result = serve("GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ("", result.answer) << c.first;
        EXPECT_EQ(1, result.status) << c.first;
        const std::string log = tesstest::readFile(LOG_PATH);
        EXPECT_NE(std::string::npos,
                  log.find("[ERROR] Not serving 127.0.0.1: root could not be given up: " + std::string(c.second) + "\n"))
            << log;
    }
}

// Ends a child process when the test leaves its scope, whichever way.
struct Ended {
    pid_t pid;
    ~Ended() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// Another user who may write to the web root swaps a page with a link out of
// it, over and over, while clients ask for the page. The links lead to a
// file that the worker's own user may read, so only the worker's walk
// beneath its root keeps it out.
TEST_F(TessworkerTest, ALinkSwappedInNeverLeadsOut) {
    ASSERT_EQ(0, ::chown(root_.c_str(), OTHER_USER, OTHER_USER));
    const std::pair<const char*, std::string> swaps[] = {{"page", dir_ / "outside"}, {"note", "../outside"}};
    for (const auto& swap : swaps) {
        writeFile(root_ + "/" + swap.first, swap.first);
        ASSERT_EQ(0, ::symlink(swap.second.c_str(), (root_ + "/" + swap.first + ".swap").c_str()));
    }
    const std::string root = root_;
    const Ended swapper{::fork()};
    if (swapper.pid == 0) {
        if (::chdir(root.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(OTHER_USER, OTHER_USER, OTHER_USER) != 0 || ::setresuid(OTHER_USER, OTHER_USER, OTHER_USER) != 0) {
            ::_exit(1);
        }
        for (;;) {
            for (const auto& swap : swaps) {
                const std::string other = std::string(swap.first) + ".swap";
                if (::renameat2(AT_FDCWD, swap.first, AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0) ::_exit(2);
            }
        }
    }
    ASSERT_GT(swapper.pid, 0);
    for (const bool walking : {false, true}) {
        if (walking) withoutOpenat2();
        const std::string how = walking ? "walking, request " : "request ";
        int served = 0, refused = 0;
        // At least 3 s of the race, and both sides of the swap met often
        // however slowly the worker runs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int i = 0; (std::chrono::steady_clock::now() < end || served < 20 || refused < 20) &&
                        std::chrono::steady_clock::now() < limit;
             ++i) {
            const std::string name = swaps[i % 2].first;
            const Result result = serve("GET /" + name + " HTTP/1.0\r\n\r\n");
            ASSERT_EQ(std::string::npos, result.answer.find(OUTSIDE_CONTENT)) << how << i;
            const std::string status = statusLine(result.answer);
            if (status == "HTTP/1.0 200 OK" && body(result.answer) == name) ++served;
            else if (status == "HTTP/1.0 403 Forbidden") ++refused;
            else ADD_FAILURE() << how << i << ": " << status;
        }
        // Both sides of the swap were met.
        EXPECT_GE(served, 20);
        EXPECT_GE(refused, 20);
        if (walking) {
            EXPECT_NE(std::string::npos, trace().find("(INJECTED)"));
        }
        std::printf("%s: %d served, %d refused\n", walking ? "walking" : "openat2", served, refused);
    }
    EXPECT_EQ(0, ::waitpid(swapper.pid, nullptr, WNOHANG)) << "the swapper ended early";
}

// Request line, one header field padded to the size, the empty line.
std::string headOfSize(std::string::size_type size) {
    const std::string start = "GET / HTTP/1.0\r\nX: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

TEST_F(TessworkerTest, BoundsTheRequestHeadTo8192Bytes) {
    const std::pair<std::string::size_type, const char*> cases[] = {
        {8192, "HTTP/1.0 200 OK"},
        {8193, "HTTP/1.0 431 Request Header Fields Too Large"},
        {9200, "HTTP/1.0 431 Request Header Fields Too Large"},
        {20000, "HTTP/1.0 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, statusLine(serve(headOfSize(c.first)).answer)) << c.first << " bytes";
    }
}

TEST_F(TessworkerTest, AHeadTrickledOutPastTenSecondsGets408) {
    // The worker's time begins after it was started and before its first
    // read, which empties the socket's queue: the answer is judged against
    // both, so that a slow start cannot move the verdict.
    const auto started = std::chrono::steady_clock::now();
    const Started worker = start();
    const std::string request = "GET / HTTP/1.0\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(worker.client, request.data(), request.size()));
    ASSERT_TRUE(tesstest::waitFor([&] {
        int queued = -1;
        return ::ioctl(worker.client, SIOCOUTQ, &queued) == 0 && queued == 0;
    }, std::chrono::seconds(60)));
    const auto firstRead = std::chrono::steady_clock::now();
    // One byte of a header field every half second; each would restart a
    // per-read time-out. The worker answers (and closes) when its time is up.
    struct pollfd answer = {worker.client, POLLIN, 0};
    while (::poll(&answer, 1, 500) == 0 && std::chrono::steady_clock::now() - firstRead < std::chrono::seconds(14)) {
        ::send(worker.client, "a", 1, MSG_NOSIGNAL);  // the worker may have closed just now
    }
    const auto answered = std::chrono::steady_clock::now();
    ::send(worker.client, ":\r\n\r\n", 5, MSG_NOSIGNAL);  // too late
    const Result result = finish(worker);
    EXPECT_EQ("HTTP/1.0 408 Request Timeout", statusLine(result.answer));
    EXPECT_GE(std::chrono::duration<double>(answered - started).count(), 9.9);
    EXPECT_LE(std::chrono::duration<double>(answered - firstRead).count(), 11.0);
}

TEST_F(TessworkerTest, ClientBytesReachTheLogEscaped) {
    // Its log then lies in the private /usr/local.
    ASSERT_EQ(0, ::mkdir("/usr/local/tesskit", 0755));
    ASSERT_EQ(0, ::mkdir("/usr/local/tesskit/run", 0755));
    serve("GET /x%0A2024-01-01%2000:00:00%20[1]%20[%20INFO]%20forged%1B[2J HTTP/1.0\r\n\r\n");
    serve("G\xC3\x28T / HTTP/1.0\r\n\r\n");
    const std::string log = tesstest::readFile("/usr/local/tesskit/run/run_logs/tessworker.log");
    EXPECT_NE(std::string::npos, log.find("127.0.0.1 GET /x\\x0A2024-01-01 00:00:00 [1] [ INFO] forged\\x1B[2J 404\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("127.0.0.1 G\\xC3(T  501\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("\n2024-01-01 00:00:00 [1]")) << log;
}

std::string::size_type fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::string::size_type>(st.st_size) : 0;
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

TEST_F(TessworkerTest, OneRequestAddsOneBoundedRecordToTheLog) {
    makeRunDir();
    // Bytes that are escaped one by one, four characters each.
    const std::string high(8150, '\x80');
    const std::pair<std::string, std::string> cases[] = {
        {"GET /" + high + " HTTP/1.0\r\n\r\n", "127.0.0.1 GET /" + repeated("\\x80", 255) + "... (8151 bytes) 404\n"},
        {high + " / HTTP/1.0\r\n\r\n", "127.0.0.1 " + repeated("\\x80", 32) + "... (8150 bytes)  501\n"},
    };
    for (const auto& c : cases) {
        const std::string::size_type before = fileSize(LOG_PATH);
        serve(c.first);
        EXPECT_LE(fileSize(LOG_PATH) - before, 1200u);
        EXPECT_NE(std::string::npos, tesstest::readFile(LOG_PATH).find(c.second)) << tesstest::readFile(LOG_PATH);
    }
}

class TessworkerLogTest : public TessworkerTest {
protected:
    // A log ten bytes short of its limit, and two backups.
    void SetUp() override {
        TessworkerTest::SetUp();
        makeRunDir();
        ASSERT_EQ(0, ::mkdir("/usr/local/tesskit/run/run_logs", 0755));
        full_ = "first line\n" + std::string(LOG_LIMIT - 10 - 11, 'a');
        writeFile(LOG_PATH, full_);
        writeFile(std::string(LOG_PATH) + ".1", "one");
        writeFile(std::string(LOG_PATH) + ".2", "two");
    }

    static std::string backup(int n) { return tesstest::readFile(std::string(LOG_PATH) + "." + std::to_string(n)); }
    static std::string record(int n) { return "] [ INFO] 127.0.0.1 GET /request-" + std::to_string(n) + " 404\n"; }

    std::string full_;
};

TEST_F(TessworkerLogTest, WorkersRollTheirLogAtItsLimit) {
    // Workers that start at once, as when the listener hands over
    // connections faster than they end: they roll the log once between them.
    const int count = 8;
    std::vector<Started> workers;
    for (int i = 0; i < count; ++i) workers.push_back(start());
    for (int i = 0; i < count; ++i) send(workers[i], "GET /request-" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
    for (const Started& worker : workers) EXPECT_EQ(0, finish(worker).status);
    // Compared whole, but not shown: ten mebibytes.
    EXPECT_TRUE(backup(1) == full_) << "the full log is not the first backup as it was: " << backup(1).size() << " bytes";
    EXPECT_TRUE(backup(2) == "one") << backup(2).size() << " bytes";
    EXPECT_TRUE(backup(3) == "two") << backup(3).size() << " bytes";
    const std::string log = tesstest::readFile(LOG_PATH);
    ASSERT_LT(log.size(), 1000u * count);
    for (int i = 0; i < count; ++i) {
        const std::string::size_type at = log.find(record(i));
        EXPECT_TRUE(at != std::string::npos && log.find(record(i), at + 1) == std::string::npos) << i << ":\n" << log;
    }
}

// Anyone who may read the log may lock it (an older log may be readable by
// all), and keep the lock: the worker waits for it only briefly, and rolls
// the log all the same.
TEST_F(TessworkerLogTest, ALockKeptByAnotherUserHoldsNoWorkerUp) {
    ASSERT_EQ(0, ::chmod(LOG_PATH, 0644));
    const std::string user = std::to_string(OTHER_USER);
    const std::string own = dir_ / "own";  // where the other user may write
    ASSERT_EQ(0, ::mkdir(own.c_str(), 0755));
    ASSERT_EQ(0, ::chown(own.c_str(), OTHER_USER, OTHER_USER));
    const std::string locked = own + "/locked";
    const Ended squatter{tesstest::startProgram({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                                 "flock", "--no-fork", "--shared", LOG_PATH, "sh", "-c",
                                                 "touch " + locked + " && exec sleep 60"})};
    ASSERT_TRUE(tesstest::waitFor([&] { return ::access(locked.c_str(), F_OK) == 0; }));
    const auto started = std::chrono::steady_clock::now();
    const Result result = serve("GET /request-0 HTTP/1.0\r\n\r\n");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ("HTTP/1.0 404 Not Found", statusLine(result.answer));
    // The squatter holds its lock for 60 s; the worker gives up on it long before.
    EXPECT_LT(took.count(), 30.0);
    EXPECT_TRUE(backup(1) == full_) << "the full log is not the first backup as it was: " << backup(1).size() << " bytes";
    EXPECT_NE(std::string::npos, tesstest::readFile(LOG_PATH).find(record(0)));
}

// Where the log cannot be rolled (here every rename fails), the worker goes on
// writing to it as it is rather than lose it.
TEST_F(TessworkerLogTest, ALogThatCannotRollIsKeptWhole) {
    underStrace("rename,renameat,renameat2", "rename,renameat,renameat2:error=EROFS");
    EXPECT_EQ("HTTP/1.0 404 Not Found", statusLine(serve("GET /request-0 HTTP/1.0\r\n\r\n").answer));
    const std::string log = tesstest::readFile(LOG_PATH);
    EXPECT_TRUE(log.compare(0, full_.size(), full_) == 0) << "the log lost its records: " << log.size() << " bytes";
    EXPECT_NE(std::string::npos, log.find(record(0), full_.size()));
    EXPECT_TRUE(backup(1) == "one") << backup(1).size() << " bytes";
    EXPECT_NE(std::string::npos, trace().find("(INJECTED)"));
}

TEST_F(TessworkerTest, RefusesAnythingButTheListenersCommandLine) {
    const std::vector<std::vector<std::string>> wrong = {
        {"x"}, {"4", "127.0.0.1", "/srv"}, {"four", "127.0.0.1", "/srv", "2"}, {"4", "127.0.0.1", "/srv", "9"},
        {"4", "127.0.0.1", "/srv", "2", "extra"}, {"-4", "127.0.0.1", "/srv", "2"},
    };
    for (const auto& args : wrong) {
        const Result result = serve("", args);
        EXPECT_EQ(2, result.status);
        EXPECT_EQ(0u, result.errors.find("usage: tessworker FD CLIENT_ADDRESS WEB_ROOT LOG_LEVEL")) << result.errors;
    }
}

}  // namespace
