// tessworker: serves one connection handed over by tessgate. It answers one
// GET or HEAD request with a file under the web root, then closes.
//
// Command line: tessworker FD CLIENT_ADDRESS WEB_ROOT LOG_LEVEL
#include "Common.h"
#include "Constants.h"
#include "HttpRequest.h"
#include "LogSettings.h"
#include "LogText.h"
#include "MLog.h"
#include "Privileges.h"
#include "StringUtil.h"
#include "WebHelpers.h"
#include "WebRoot.h"
#include "WorkerIds.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {
// The whole request head must arrive within this time of the worker's start,
// however the client spreads it.
const time_t REQUEST_TIMEOUT_SECONDS = 10;
const size_t CHUNK_SIZE = 65536;
// A client's bytes in a record: at most this many of each field, escaped.
constexpr std::string::size_type LOGGED_METHOD_BYTES = 32;
constexpr std::string::size_type LOGGED_PATH_BYTES = 256;
// What one worker writes to its log at most: its request's record (its
// fields up to four characters a byte once escaped) and an error line.
static_assert(tesslib::WORKER_LOG_RESERVE >= 4 * (LOGGED_METHOD_BYTES + LOGGED_PATH_BYTES) + 1024,
              "a worker's records fit the reserve");

struct Arguments {
    int fd = -1;
    std::string client;
    std::string webRoot;
    int level = 2;
};

bool parse_small_number(const char* text, int highest, int& value) {
    const unsigned long parsed = StringUtil::to_int(text);
    if (parsed > static_cast<unsigned long>(highest)) return false;
    value = static_cast<int>(parsed);
    return true;
}

bool parse_arguments(int argc, char** argv, Arguments& args) {
    if (argc != 5) return false;
    args.client = argv[2];
    args.webRoot = argv[3];
    return parse_small_number(argv[1], 1 << 20, args.fd) && parse_small_number(argv[4], 6, args.level) &&
           !args.client.empty() && !args.webRoot.empty();
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "Internal Server Error";
    }
}

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool send_head(int fd, int status, const std::string& type, unsigned long long length) {
    const std::string head = "HTTP/1.0 " + Common::int_to_string(status) + " " + reason_phrase(status) +
                             "\r\nServer: " + WORKER_NAME + "\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + Common::int_to_string(length) +
                             "\r\nConnection: close\r\n\r\n";
    return send_all(fd, head.data(), head.size());
}

void send_error(int fd, int status, bool withBody) {
    const std::string body = tesslib::genRetMsgXML(status, reason_phrase(status));
    if (send_head(fd, status, "text/xml; charset=utf-8", body.size()) && withBody) {
        send_all(fd, body.data(), body.size());
    }
}

// Waits until fd is readable or the deadline passes: 1, 0 on time-out, -1
// on an error.
int wait_readable(int fd, long long deadline) {
    for (;;) {
        const long long left = deadline - Common::monotonic_ms();
        if (left <= 0) return 0;
        struct pollfd entry = {fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        return ready < 0 ? -1 : ready;
    }
}

// Reads until the head is complete, within the deadline and MAX_HEAD_SIZE
// bytes. On failure returns the status to answer, or 0 when the client went
// away without sending a request.
int read_head(int fd, long long deadline, std::string& head) {
    char buffer[1024];
    for (;;) {
        const std::string::size_type end = HttpRequest::endOfHead(head);
        if (end != std::string::npos) {
            head.resize(end);
            return 200;
        }
        if (head.size() >= HttpRequest::MAX_HEAD_SIZE) return 431;
        const int ready = wait_readable(fd, deadline);
        if (ready == 0) return 408;
        if (ready < 0) return head.empty() ? 0 : 400;
        const size_t room = std::min(sizeof buffer, HttpRequest::MAX_HEAD_SIZE - head.size());
        const ssize_t got = ::recv(fd, buffer, room, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return head.empty() ? 0 : 400;
        head.append(buffer, static_cast<size_t>(got));
    }
}

bool send_file(int fd, int file, const std::string& name, bool withBody) {
    struct stat st;
    if (::fstat(file, &st) != 0) return false;
    std::string type = tesslib::http::get_mime_type(name, "utf-8");
    if (type.empty() || type == "cgi") type = "application/octet-stream";
    bool ok = send_head(fd, 200, type, static_cast<unsigned long long>(st.st_size));
    char buffer[CHUNK_SIZE];
    while (ok && withBody) {
        const ssize_t got = ::read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        ok = send_all(fd, buffer, static_cast<size_t>(got));
    }
    return ok;
}

// A field of the client's, escaped, so that it cannot pass for a record of its
// own; cut to its first limit bytes, with its whole length, so that one
// request cannot fill the log.
std::string loggable(const std::string& text, std::string::size_type limit) {
    if (text.size() <= limit) return tesslib::log::escape(text);
    return tesslib::log::escape(text.substr(0, limit)) + "... (" + Common::int_to_string(text.size()) + " bytes)";
}

// The log the listener opened for this worker, which as the workers' user
// could not open it: a descriptor above the standard ones, open for
// writing, on a regular file. -1 when there is none.
int passed_log() {
    const char* value = std::getenv(tesslib::WORKER_LOG_FD_VARIABLE);
    if (value == nullptr) return -1;
    int fd = -1;
    struct stat st;
    if (!parse_small_number(value, 1 << 20, fd) || fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Its log: the one passed, else opened now, while a worker started as root
// by hand may still open and roll it.
void open_log(MLog* log, const std::string& logPath) {
    const int passed = passed_log();
    if (passed >= 0) {
        log->useHeldLogFile(passed);
        return;
    }
    if (!log->holdLogFile(logPath, tesslib::WORKER_LOG_RESERVE)) std::fprintf(stderr, "%s\n", log->getLastErr().c_str());
}

int serve(const Arguments& args, const WebRoot& root, long long deadline, MLog* log) {
    std::string head;
    const int readStatus = read_head(args.fd, deadline, head);
    if (readStatus == 0) return 0;
    if (readStatus != 200) {
        log->printInfoMsg(args.client + " - " + Common::int_to_string(readStatus));
        send_error(args.fd, readStatus, true);
        return 0;
    }
    const HttpRequest request(head);
    int status = request.status();
    int file = -1;
    std::string name;
    if (request.ok()) file = root.open(request.path(), status, name);
    log->printInfoMsg(args.client + " " + loggable(request.method(), LOGGED_METHOD_BYTES) + " " +
                      loggable(request.path(), LOGGED_PATH_BYTES) + " " + Common::int_to_string(status));
    if (file < 0) {
        send_error(args.fd, status, !request.isHead());
        return 0;
    }
    const bool sent = send_file(args.fd, file, name, !request.isHead());
    ::close(file);
    return sent ? 0 : 1;  // 1: the client went away mid-answer
}
}  // namespace

int main(int argc, char** argv) {
    const long long deadline = Common::monotonic_ms() + REQUEST_TIMEOUT_SECONDS * 1000;
    Arguments args;
    if (!parse_arguments(argc, argv, args)) {
        std::fprintf(stderr, "usage: %s FD CLIENT_ADDRESS WEB_ROOT LOG_LEVEL\n", WORKER_NAME.c_str());
        return 2;
    }
    G_LOG_LEVEL = args.level;
    const std::string runPath = StringUtil::tokPath(argv[0]);
    const std::string logBase = Common::is_dir_exist(CLIENT_RUN_DIR) ? CLIENT_RUN_DIR : runPath;
    const std::string logPath = tesslib::log::getLogName(logBase, WORKER_NAME);
    // The logger as the library built it, at the worker's level, then its file.
    MLog* log = MLog::getInstance(G_LOG_LEVEL, G_LOG_ABS_PATH);
    open_log(log, logPath);
    G_LOG_ABS_PATH = logPath.c_str();
    const WebRoot root(args.webRoot);
    std::string error;
    int result = 1;
    if (drop_privileges(runPath, error)) {
        result = serve(args, root, deadline, log);
    } else {
        log->printErrorMsg("Not serving " + args.client + ": root could not be given up: " + error);
    }
    ::shutdown(args.fd, SHUT_WR);
    ::close(args.fd);
    return result;
}
