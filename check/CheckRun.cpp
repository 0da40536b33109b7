// Each check runs in a child process that leads a process group of its
// own, so that a check past its limit is ended together with the commands
// it started. Its verdict comes back over a pipe, its fields parted by a
// character that no field holds.
#include "CheckRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
const char SEPARATOR = '\x1f';
using Clock = std::chrono::steady_clock;

// The parent's record of one child. pid stays -1 when the pipe or the fork failed; fd is the read
// end of the pipe, held until end() closes it.
struct Running {
    pid_t pid = -1;
    int fd = -1;
    Clock::time_point deadline;
    std::string received;
    bool done = false;
};

// Line breaks become blanks too, so each field reaches the operator as one line.
std::string without_separators(std::string text) {
    for (char& c : text) {
        if (c == SEPARATOR || c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::string encoded(const CheckResult& result) {
    return std::to_string(static_cast<int>(result.verdict)) + SEPARATOR + without_separators(result.found) + SEPARATOR +
           without_separators(result.todo) + SEPARATOR + without_separators(result.perfdata);
}

// For "1", "A", "B" and an empty perfdata the separators stand at 1, 3 and 5, which gives Warn,
// "A", "B" and "". A child that died before writing leaves fewer than three separators and gets
// the warning instead. The digits 0 to 3 are the enumerators of Verdict in order; a new one needs
// this range widened.
CheckResult decoded(const std::string& name, const std::string& text) {
    const std::size_t first = text.find(SEPARATOR);
    const std::size_t second = first == std::string::npos ? std::string::npos : text.find(SEPARATOR, first + 1);
    const std::size_t third = second == std::string::npos ? std::string::npos : text.find(SEPARATOR, second + 1);
    if (third == std::string::npos || text.empty() || text[0] < '0' || text[0] > '3') {
        return {name, Verdict::Warn, "the check ended without a verdict", "run tesscheck again"};
    }
    return {name, static_cast<Verdict>(text[0] - '0'), text.substr(first + 1, second - first - 1),
            text.substr(second + 1, third - second - 1), text.substr(third + 1)};
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

Running start(const Check& check) {
    Running running;
    int fds[2];
    // Close-on-exec keeps the write end out of the commands a check starts; one that outlived the
    // check would otherwise hold back the end of file the parent waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) return running;
    running.pid = ::fork();
    if (running.pid == 0) {
        ::setpgid(0, 0);
        ::close(fds[0]);
        CheckResult result = check.judge();
        write_all(fds[1], encoded(result));
        ::_exit(0);
    }
    ::close(fds[1]);
    if (running.pid < 0) {
        ::close(fds[0]);
        return running;
    }
    // Set on both sides: the parent must not signal a group not yet made.
    ::setpgid(running.pid, running.pid);
    running.fd = fds[0];
    running.deadline = Clock::now() + std::chrono::seconds(check.limit_seconds);
    return running;
}

// Also called after a normal end, to take down commands the check left behind. The kill comes
// before the waitpid: until the child is reaped, its pid, and so the group's number, cannot pass
// to another process.
void end(Running& running) {
    ::kill(-running.pid, SIGKILL);
    while (::waitpid(running.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(running.fd);
    running.done = true;
}

// Reads what is there; true once the child closed its end.
bool read_some(Running& running) {
    char buffer[4096];
    const ssize_t got = ::read(running.fd, buffer, sizeof buffer);
    // An interrupted read is no end of file; the next round of poll comes back to it.
    if (got < 0 && errno == EINTR) return false;
    if (got > 0) {
        running.received.append(buffer, static_cast<std::size_t>(got));
        return false;
    }
    return true;
}
}  // namespace

const char* verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok: return "ok";
        case Verdict::Warn: return "warn";
        case Verdict::Fail: return "fail";
        case Verdict::Skip: return "skip";
    }
    return "fail";
}

std::vector<CheckResult> run_checks(const std::vector<Check>& checks) {
    std::vector<Running> running;
    std::vector<CheckResult> results(checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        running.push_back(start(checks[i]));
        // Marking it done keeps it out of the loop below, where end() would negate the pid of -1
        // and signal process 1.
        if (running[i].pid < 0) {
            running[i].done = true;
            results[i] = {checks[i].name, Verdict::Warn, std::string("could not be started: ") + std::strerror(errno),
                          "run tesscheck again"};
        }
    }
    for (;;) {
        std::vector<pollfd> fds;
        // Maps a place in fds to its check: with check 0 done, fds[0] belongs to check 1 and of[0]
        // is 1.
        std::vector<std::size_t> of;
        Clock::time_point next = Clock::time_point::max();
        for (std::size_t i = 0; i < running.size(); ++i) {
            if (running[i].done) continue;
            fds.push_back({running[i].fd, POLLIN, 0});
            of.push_back(i);
            next = std::min(next, running[i].deadline);
        }
        if (fds.empty()) break;
        // A deadline already past gives a negative wait, which poll would take as no limit; hence
        // the floor of 0.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
        for (std::size_t k = 0; k < fds.size(); ++k) {
            Running& r = running[of[k]];
            const Check& check = checks[of[k]];
            // When read_some() returns false the deadline is still tested, so a child that keeps
            // writing cannot outrun its limit.
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && read_some(r)) {
                end(r);
                results[of[k]] = decoded(check.name, r.received);
            } else if (Clock::now() >= r.deadline) {
                end(r);
                results[of[k]] = {check.name, Verdict::Warn,
                                  "no verdict within " + std::to_string(check.limit_seconds) + " s",
                                  "run tesscheck again; if this check keeps hanging, look at what it asks by hand"};
            }
        }
    }
    return results;
}
