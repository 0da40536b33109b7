#include "WorkerSpawn.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {
// The child runs on it only until its exec, while the listener waits
// (CLONE_VFORK): one is enough.
alignas(64) char childStack[64 * 1024];

struct ChildArgs {
    const WorkerCredentials* credentials;
    const char* path;
    char* const* argv;
    char* const* envp;
    int error;  // set by the child, in the memory it shares with the listener
};

// The kernel's own form: glibc's sigaction refuses its two internal signals.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// The child shares the listener's memory and runs on a stack of its own:
// only system calls, nothing that the sanitizers or the C library would
// track per thread.
__attribute__((noinline, no_sanitize("address", "undefined"))) int child_main(void* data) {
    ChildArgs* const args = static_cast<ChildArgs*>(data);
    const KernelSigaction defaults = {SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < _NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) (void)::syscall(SYS_rt_sigaction, sig, &defaults, nullptr, sizeof defaults.mask);
    }
    const WorkerCredentials& credentials = *args->credentials;
    if (credentials.change) {
        // The bounding set first: dropping needs CAP_SETPCAP, which the
        // change of user takes away.
        for (const int cap : credentials.boundingCaps) {
            if (::syscall(SYS_prctl, PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) goto failed;
        }
        // Groups next: once the user is no longer root, they cannot be changed.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0) goto failed;
        if (::syscall(SYS_setresgid, credentials.gid, credentials.gid, credentials.gid) != 0) goto failed;
        if (::syscall(SYS_setresuid, credentials.uid, credentials.uid, credentials.uid) != 0) goto failed;
    }
    if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) goto failed;
    {
        const unsigned long none = 0;
        if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) goto failed;
    }
    ::syscall(SYS_execve, args->path, args->argv, args->envp);
failed:
    args->error = errno != 0 ? errno : EPERM;
    ::syscall(SYS_exit_group, 127);
    return 127;
}
}  // namespace

std::vector<int> bounding_capabilities() {
    std::vector<int> caps;
    // The kernel says EINVAL past its last capability.
    for (int cap = 0, held; (held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0)) >= 0; ++cap) {
        if (held == 1) caps.push_back(cap);
    }
    return caps;
}

int spawn_as(const WorkerCredentials& credentials, const char* path, char* const argv[], char* const envp[],
             pid_t& pid) {
    ChildArgs args = {&credentials, path, argv, envp, 0};
    // No handler of the listener's may run in the child before its own are
    // set to the defaults.
    sigset_t all, saved;
    sigfillset(&all);
    if (::sigprocmask(SIG_SETMASK, &all, &saved) != 0) return errno;
    pid = ::clone(child_main, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    const int cloneError = errno;
    (void)::sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) return cloneError;
    if (args.error == 0) return 0;
    // SIGCHLD is blocked but while the listener waits: no handler reaps it first.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return args.error;
}
