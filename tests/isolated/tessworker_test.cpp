// The reference worker, started as the listener starts it, on one end of a
// socket pair. Isolated so that its log never lands in a real installation.
#include "Isolation.h"
#include "ProgramRun.h"
#include "TestFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;
using tesstest::writeFile;

// The file outside the web root holds a text that no request names, so that
// finding it in an answer means the file was served.
const char* const SECRET_CONTENT = "only-in-the-file-outside-the-root";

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
        writeFile(dir_ / "secret", SECRET_CONTENT);
        ASSERT_EQ(0, ::symlink((dir_ / "secret").c_str(), (root_ + "/out").c_str()));
        ASSERT_EQ(0, ::symlink("index.html", (root_ + "/in").c_str()));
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

    // Starts the worker on one end of a socket pair, as tessgate would.
    Started start(std::vector<std::string> args = {}) {
        int pair[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        const std::string fd = std::to_string(pair[1]);
        if (args.empty()) args = {fd, "127.0.0.1", root_, "2"};
        const std::string errors = dir_ / "stderr";
        std::vector<std::string> argv{TESS_RUN_DIR "/tessworker"};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = tesstest::startProgram(argv, [&] {
            ::fcntl(pair[1], F_SETFD, 0);
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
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

    // Runs the worker on a connection that carries request and then ends.
    Result serve(const std::string& request, std::vector<std::string> args = {}) {
        const Started worker = start(std::move(args));
        EXPECT_EQ(static_cast<ssize_t>(request.size()), ::write(worker.client, request.data(), request.size()));
        ::shutdown(worker.client, SHUT_WR);
        return finish(worker);
    }

    tesstest::TempDir dir_;
    std::string root_;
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
    const Started worker = start();
    const auto started = std::chrono::steady_clock::now();
    const std::string request = "GET / HTTP/1.0\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(worker.client, request.data(), request.size()));
    // One byte of a header field every half second; each would restart a
    // per-read time-out. The worker answers (and closes) when its time is up.
    struct pollfd answer = {worker.client, POLLIN, 0};
    while (::poll(&answer, 1, 500) == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(14)) {
        ::send(worker.client, "a", 1, MSG_NOSIGNAL);  // the worker may have closed just now
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
    ::send(worker.client, ":\r\n\r\n", 5, MSG_NOSIGNAL);  // too late
    const Result result = finish(worker);
    EXPECT_EQ("HTTP/1.0 408 Request Timeout", statusLine(result.answer));
    EXPECT_NEAR(10.0, waited.count(), 1.0);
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
