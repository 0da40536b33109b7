// Running a program of the package or the installer from a test, with its
// standard output captured.
#ifndef TESSTEST_PROGRAMRUN_H
#define TESSTEST_PROGRAMRUN_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tesstest {

struct Outcome {
    int status;
    std::string output;
};

// prepare runs in the child just before the exec (to change user, directory
// or environment). The status is -1 when the program did not exit normally.
inline Outcome runProgram(const std::string& program, const std::function<void()>& prepare = [] {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        prepare();
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace tesstest

#endif
