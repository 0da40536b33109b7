// Starting programs from tests and benchmarks, with their standard output
// captured and their exit status read.
#ifndef TESSTEST_PROGRAMRUN_H
#define TESSTEST_PROGRAMRUN_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace tesstest {

struct Outcome {
    int status;
    std::string output;
};

// Runs in a child just before the exec: to redirect, change user, directory or environment.
using Prepare = std::function<void()>;

// Starts program (a path, or a name looked up in PATH) with the argument
// vector argv, argv[0] included. The child's pid, or -1.
inline pid_t startProgram(const std::string& program, std::vector<std::string> argv, const Prepare& prepare = [] {}) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(&arg[0]);
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        prepare();
        ::execvp(program.c_str(), args.data());
        ::_exit(127);
    }
    return pid;
}

inline pid_t startProgram(const std::vector<std::string>& argv, const Prepare& prepare = [] {}) {
    return startProgram(argv.at(0), argv, prepare);
}

// The exit status of a child once it ends; -1 when it did not exit normally.
inline int exitStatus(pid_t pid) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything read from fd until its end; fd is closed.
inline std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

// Starts a program with its standard output on a pipe whose reading end
// goes to output (-1 when none could be made); prepare runs after the
// redirection (dup2(1, 2) sends standard error there too).
inline pid_t startWithOutput(const std::vector<std::string>& argv, int& output, const Prepare& prepare = [] {}) {
    int fds[2];
    output = -1;
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = startProgram(argv, [&] {
        ::dup2(fds[1], STDOUT_FILENO);
        prepare();
    });
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    output = fds[0];
    return pid;
}

// Runs a program to its end: its exit status (-1 when it did not exit
// normally) and standard output.
inline Outcome runProgram(const std::vector<std::string>& argv, const Prepare& prepare = [] {}) {
    int output;
    const pid_t pid = startWithOutput(argv, output, prepare);
    if (pid < 0) return {-1, ""};
    std::string text = readAll(output);
    return {exitStatus(pid), text};
}

inline Outcome runProgram(const std::string& program, const Prepare& prepare = [] {}) {
    return runProgram(std::vector<std::string>{program}, prepare);
}

// A shell command line run to its end by /bin/sh.
inline Outcome runShell(const std::string& command) {
    return runProgram(std::vector<std::string>{"/bin/sh", "-c", command});
}

// Runs body in a child process and gives its exit status: for calls that
// may hang or that change the whole process (limits, user ids, standard error).
inline int statusInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return exitStatus(pid);
}

// The call's result from a child process that SIGALRM ends when the call
// takes more than two seconds: 1 true, 0 false, -1 ended otherwise.
inline int resultWithinTwoSeconds(const std::function<bool()>& call) {
    return statusInChild([&] {
        ::alarm(2);
        return call() ? 1 : 0;
    });
}

}  // namespace tesstest

#endif
