// The reference worker, started as the listener starts it, on one end of a
// socket pair. Isolated so that its log never lands in a real installation.
#include "Isolation.h"
#include "TestFiles.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using tesstest::writeFile;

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
        writeFile(dir_ / "secret", "secret");
        ASSERT_EQ(0, ::symlink((dir_ / "secret").c_str(), (root_ + "/out").c_str()));
        ASSERT_EQ(0, ::symlink("index.html", (root_ + "/in").c_str()));
    }

    struct Result {
        int status;  // the worker's exit status
        std::string answer;
        std::string errors;
    };

    // Runs the worker on a connection that carries request, as tessgate would.
    Result serve(const std::string& request, std::vector<std::string> args = {}) {
        int pair[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        const std::string fd = std::to_string(pair[1]);
        if (args.empty()) args = {fd, "127.0.0.1", root_, "2"};
        const std::string errors = dir_ / "stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::fcntl(pair[1], F_SETFD, 0);
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(TESS_RUN_DIR "/tessworker")};
            for (std::string& arg : args) argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pair[1]);
        EXPECT_EQ(static_cast<ssize_t>(request.size()), ::write(pair[0], request.data(), request.size()));
        ::shutdown(pair[0], SHUT_WR);
        Result result;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(pair[0], buffer, sizeof buffer)) > 0) result.answer.append(buffer, got);
        ::close(pair[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.errors = tesstest::readFile(errors);
        return result;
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
    const std::pair<const char*, int> cases[] = {
        {"GET /../secret HTTP/1.0\r\n\r\n", 403},
        {"GET /docs/../../secret HTTP/1.0\r\n\r\n", 403},
        {"GET /%2e%2e/secret HTTP/1.0\r\n\r\n", 403},
        {"GET /out HTTP/1.0\r\n\r\n", 403},  // a link leading out of the tree
        {"GET " TESS_RUN_DIR "/webserver.cfg.ini HTTP/1.0\r\n\r\n", 404},
        {"GET /missing HTTP/1.0\r\n\r\n", 404},
        {"GET /a%00b HTTP/1.0\r\n\r\n", 400},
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
        EXPECT_EQ(std::string::npos, result.answer.find("secret\0", 0, 7)) << c.first;
    }
}

TEST_F(TessworkerTest, BoundsTheRequestHead) {
    const Result result = serve("GET / HTTP/1.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 431 Request Header Fields Too Large", statusLine(result.answer));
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
