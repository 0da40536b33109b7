// Running a call in a child process, for calls that may hang or that change
// what the whole process may do (limits, user ids).
#ifndef TESSTEST_CHILD_RESULT_H
#define TESSTEST_CHILD_RESULT_H

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tesstest {

// The call's result from a child process that SIGALRM ends when the call
// takes more than two seconds: 1 true, 0 false, -1 ended otherwise.
inline int resultWithinTwoSeconds(const std::function<bool()>& call) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(2);
        ::_exit(call() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tesstest

#endif
