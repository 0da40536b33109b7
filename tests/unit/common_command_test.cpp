/*
 * Runs shell commands, the standard error redirection, the user id check and two kinds of waiting
 * through Common, and pins results and log texts. Tests that check the log hold a LogCapture and
 * read its text after the call. Changes to user ids or standard error happen in a child process,
 * while the descriptor limit and the signal handler are put back by the tests that change them.
 */
#include "Common.h"
#include "LogSettings.h"
#include "ProgramRun.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

using tesstest::LogCapture;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whitespace goes from both ends but stays inside, so "  a  b \n" gives "a  b". The exit status
// does not matter: "echo out; exit 3" still gives "out". The case with a NUL byte needs its
// explicit length of 3, as a plain literal would end after "a".
TEST(RunCmdWithRet, ReturnsTheTrimmedStandardOutput) {
    const struct {
        const char* cmd;
        std::string expected;
    } cases[] = {
        {"printf 'abc\\n'", "abc"},
        {"printf ' \\n\\t\\r\\n  '", ""},
        {"true", ""},
        {"printf '  a  b \\n'", "a  b"},
        {"echo out; exit 3", "out"},
        {"echo hidden >&2; echo shown", "shown"},
        {"head -c 5000 /dev/zero | tr '\\0' x", std::string(5000, 'x')},
        {"printf 'a\\0b\\n'", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(Common::run_cmd_with_ret(c.cmd), c.expected) << c.cmd;
}

TEST(RunCmdWithRet, TracesCommandAndUntrimmedResults) {
    LogCapture log(0);
    Common::run_cmd_with_ret("printf 'abc\\n'");
    Common::run_cmd_with_ret("true");
    const std::string text = log.text();
    EXPECT_TRUE(contains(text, "Enter function: Common::run_cmd_with_ret\n")) << text;
    // Both are outside text: escaped, the output's line break included.
    EXPECT_TRUE(contains(text, "Common::run_cmd_with_ret: Command=\nprintf 'abc\\x5Cn'\n")) << text;
    // The log shows the output with the line break that the returned text has lost.
    EXPECT_TRUE(contains(text, "Common::run_cmd_with_ret: Results=abc\\x0A\n")) << text;
    EXPECT_TRUE(contains(text, "Common::run_cmd_with_ret: Results=\n")) << text;
    EXPECT_TRUE(contains(text, "Exit function: Common::run_cmd_with_ret\n")) << text;
    EXPECT_FALSE(contains(text, "Result Status")) << text;
}

TEST(RunCmdWithRet, CommandThatCannotStartGivesEmptyTextAndUnsuccessful) {
    LogCapture log(0);
    // With no descriptor left for its pipe, popen cannot start anything.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit tight = saved;
    // The limit is one more than the highest number allowed. If 5 is the lowest free descriptor, a
    // limit of 5 leaves 0 to 4 working and lets nothing new open. Only the soft limit drops, so it
    // can be raised again without privileges.
    tight.rlim_cur = lowestFree;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::string result = Common::run_cmd_with_ret("echo never");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The limit is restored before the checks because log.text() itself needs a descriptor.
    EXPECT_EQ(result, "");
    EXPECT_TRUE(contains(log.text(), "Common::run_cmd_with_ret: Result Status=unsuccessful\n")) << log.text();
}

// Even the quoted > in "echo '>'" keeps the redirection from being appended, and so does the word
// stop_guests.
TEST(RunCmdWithRetCode, AppendsTheRedirectionOnlyAboveLevelOneAndWithoutRedirects) {
    const struct {
        int level;
        const char* cmd;
        const char* effective;
    } cases[] = {
        {2, "ls /tmp", "ls /tmp >/dev/null 2>&1"},
        {5, "ls /tmp", "ls /tmp >/dev/null 2>&1"},
        {1, "ls /tmp", "ls /tmp"},
        {0, "ls /tmp", "ls /tmp"},
        {2, "ls /tmp 2>/dev/null", "ls /tmp 2>/dev/null"},
        {2, "echo '>'", "echo '>'"},
        {2, "true >>/dev/null", "true >>/dev/null"},
        {2, "true stop_guests", "true stop_guests"},
    };
    for (const auto& c : cases) {
        LogCapture log(0);
        // The logger was set up at level 0 so that it records the traces; only the global takes
        // the case's level, which decides about the redirection. The capture's destructor restores
        // the earlier value.
        G_LOG_LEVEL = c.level;
        EXPECT_TRUE(Common::run_cmd_with_ret_code(c.cmd)) << c.cmd;
        const std::string text = log.text();
        EXPECT_TRUE(contains(text, std::string("Common::run_cmd_with_ret_code: Command=\n") + c.effective + "\n"))
            << c.level << " " << text;
        EXPECT_TRUE(contains(text, "Common::run_cmd_with_ret_code: Result Status=successful\n")) << text;
        EXPECT_FALSE(contains(text, "Enter function")) << text;
    }
}

TEST(RunCmdWithRetCode, DiscardsCommandOutputAboveLevelOne) {
    for (int level : {1, 2}) {
        LogCapture log(level);
        // These captures redirect the descriptors themselves, so they also catch what the shell's
        // children write.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // One command covers both streams and the failure: ls lists /tmp on standard output,
        // complains about the other path on standard error and exits nonzero.
        EXPECT_FALSE(Common::run_cmd_with_ret_code("ls -d /tmp /nonexistent-tesstest"));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, level > 1 ? "" : "/tmp\n") << level;
        EXPECT_EQ(err.empty(), level > 1) << level << " " << err;
    }
}

// The killed shell has no exit status at all, and the missing program makes the shell exit with
// 127; both must count as failures.
TEST(RunCmdWithRetCode, OnlyExitStatusZeroIsSuccess) {
    const struct {
        const char* cmd;
        bool ok;
    } cases[] = {
        {"exit 0", true},
        {"exit 1", false},
        {"exit 255", false},
        {"kill -KILL $$", false},
        {"/nonexistent-tesstest/program", false},
    };
    for (const auto& c : cases) {
        LogCapture log(0);
        G_LOG_LEVEL = 1;
        EXPECT_EQ(Common::run_cmd_with_ret_code(c.cmd), c.ok) << c.cmd;
        // The equals sign in front keeps "successful" from matching inside "unsuccessful".
        const std::string word = c.ok ? "=successful\n" : "=unsuccessful\n";
        EXPECT_TRUE(contains(log.text(), "Common::run_cmd_with_ret_code: Result Status" + word)) << log.text();
    }
}

TEST(RedirectStderr, DiscardsStandardErrorOnlyAboveLevelOne) {
    tesstest::TempDir dir;
    for (int level : {0, 1, 2, 4}) {
        const std::string path = dir / ("stderr" + std::to_string(level));
        // The child keeps the replaced standard error and the changed level away from the later
        // rounds and tests.
        const int status = tesstest::statusInChild([&] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 1;
            G_LOG_LEVEL = level;
            Common::redirect_stderr();
            std::fputs("written", stderr);
            // The child leaves through _exit, which flushes no stdio buffers.
            std::fflush(stderr);
            return 0;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(tesstest::readFile(path), level > 1 ? "" : "written") << level;
    }
}

TEST(IsRunSuperUser, TestsTheRealUserId) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user ids";
    const uid_t nobody = 65534;
    EXPECT_EQ(tesstest::statusInChild([] { return Common::is_run_super_user() ? 1 : 0; }), 1);
    // With a real id of nobody and an effective id of root the answer must be 0; the next check
    // swaps the two and expects 1. A status of 2 marks a failed setresuid, so it cannot pass for
    // an answer.
    EXPECT_EQ(tesstest::statusInChild([&] {
                  if (::setresuid(nobody, 0, 0) != 0) return 2;
                  return Common::is_run_super_user() ? 1 : 0;
              }),
              0);
    EXPECT_EQ(tesstest::statusInChild([&] {
                  if (::setresuid(0, nobody, 0) != 0) return 2;
                  return Common::is_run_super_user() ? 1 : 0;
              }),
              1);
}

// std::clock counts the processor time of the process, so time spent sleeping adds next to
// nothing. The parameter is a plain function pointer, which only lambdas without captures convert
// to.
double processorSecondsOf(void (*body)()) {
    const std::clock_t start = std::clock();
    body();
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

TEST(Wait, SpendsTheGivenSecondsOfProcessorTime) {
    LogCapture log(0);
    EXPECT_LT(processorSecondsOf([] { Common::wait(0); }), 0.2);
    EXPECT_LT(processorSecondsOf([] { Common::wait(-5); }), 0.2);
    // A wait that slept would stay far below 1.0 here; it has to keep the processor busy.
    EXPECT_GE(processorSecondsOf([] { Common::wait(1); }), 1.0);
    const std::string text = log.text();
    EXPECT_TRUE(contains(text, "[TRACE] Starting countdown... 0s... \n")) << text;
    EXPECT_TRUE(contains(text, "[TRACE] Starting countdown... -5s... \n")) << text;
    EXPECT_TRUE(contains(text, "[TRACE] Starting countdown... 1s... \n")) << text;
}

// A volatile sig_atomic_t is what a handler may write while the interrupted code reads it.
volatile sig_atomic_t alarms = 0;

TEST(Msleep, SleepsTheWholeIntervalThroughSignals) {
    struct sigaction action = {};
    action.sa_handler = [](int) { alarms = alarms + 1; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the sleep really is interrupted
    struct sigaction previous;
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    struct itimerval timer = {};
    // Fires once, 200 ms into the 1500 ms sleep, as the repeat interval is zero. A sleep that did
    // not resume would end after about 200 ms and miss the bound below.
    timer.it_value.tv_usec = 200000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    const auto start = std::chrono::steady_clock::now();
    Common::msleep(1500);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::sigaction(SIGALRM, &previous, nullptr);

    // One alarm shows that the signal really arrived.
    EXPECT_EQ(alarms, 1);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
}

}  // namespace
