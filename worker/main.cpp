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
#include "StringUtil.h"
#include "WebHelpers.h"
#include "WebRoot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace {
// The whole request head must arrive within this time of the worker's start,
// however the client spreads it.
const time_t REQUEST_TIMEOUT_SECONDS = 10;
const size_t CHUNK_SIZE = 65536;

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

long long monotonic_ms() {
    struct timespec now = {};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is readable or the deadline passes: 1, 0 on time-out, -1
// on an error.
int wait_readable(int fd, long long deadline) {
    for (;;) {
        const long long left = deadline - monotonic_ms();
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

bool send_file(int fd, const std::string& path, bool withBody) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file < 0 || ::fstat(file, &st) != 0) {
        if (file >= 0) ::close(file);
        return false;
    }
    std::string type = tesslib::http::get_mime_type(StringUtil::tokName(path), "utf-8");
    if (type.empty() || type == "cgi") type = "application/octet-stream";
    bool ok = send_head(fd, 200, type, static_cast<unsigned long long>(st.st_size));
    char buffer[CHUNK_SIZE];
    while (ok && withBody) {
        const ssize_t got = ::read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        ok = send_all(fd, buffer, static_cast<size_t>(got));
    }
    ::close(file);
    return ok;
}

int serve(const Arguments& args, long long deadline, MLog* log) {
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
    std::string file;
    if (request.ok()) file = WebRoot(args.webRoot).resolve(request.path(), status);
    // Method and path are the client's bytes: escaped, they cannot pass for a record of their own.
    log->printInfoMsg(args.client + " " + tesslib::log::escape(request.method()) + " " +
                      tesslib::log::escape(request.path()) + " " + Common::int_to_string(status));
    if (status == 200 && send_file(args.fd, file, !request.isHead())) return 0;
    if (status == 200) return 1;  // the client went away mid-answer
    send_error(args.fd, status, !request.isHead());
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const long long deadline = monotonic_ms() + REQUEST_TIMEOUT_SECONDS * 1000;
    Arguments args;
    if (!parse_arguments(argc, argv, args)) {
        std::fprintf(stderr, "usage: %s FD CLIENT_ADDRESS WEB_ROOT LOG_LEVEL\n", WORKER_NAME.c_str());
        return 2;
    }
    G_LOG_LEVEL = args.level;
    const std::string runPath = StringUtil::tokPath(argv[0]);
    const std::string logBase = Common::is_dir_exist(CLIENT_RUN_DIR) ? CLIENT_RUN_DIR : runPath;
    const std::string logPath = tesslib::log::getLogName(logBase, WORKER_NAME);
    G_LOG_ABS_PATH = logPath.c_str();
    MLog* log = MLog::getInstance(G_LOG_LEVEL, logPath);
    const int result = serve(args, deadline, log);
    ::shutdown(args.fd, SHUT_WR);
    ::close(args.fd);
    return result;
}
