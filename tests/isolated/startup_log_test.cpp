// The log every program starts with, /tmp/tmp.log, on a private /tmp that
// everyone may write to, as on a real machine: names planted there by another
// user, and programs that must never touch it.
#include "Isolation.h"
#include "LocalPort.h"
#include "MLog.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "Wait.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

const std::string LOG = "/tmp/tmp.log";
const std::string VICTIM = "/tmp/victim";

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

const std::string STAGE = "/srv/stage";

class StartupLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The build may itself lie under the /tmp that this test replaces:
        // its staged programs stay reachable through a private /srv.
        tesstest::mountTmpfs("/srv");
        ASSERT_EQ(0, ::mkdir(STAGE.c_str(), 0755));
        tesstest::bindMount(TESS_STAGE_DIR, STAGE);
        tesstest::mountTmpfs("/tmp");
        ASSERT_EQ(0, ::chmod("/tmp", 01777));
        tesstest::writeFile(VICTIM, "precious\n");
        scratch_.reset(new tesstest::TempDir);
    }

    // The logger as a program finds it when it starts: at level 2 on the
    // start-up log, nothing written yet.
    MLog* freshStartupLogger() {
        MLog::getInstance(2, *scratch_ / "elsewhere.log");
        return MLog::getInstance(2, LOG);
    }

    std::unique_ptr<tesstest::TempDir> scratch_;
};

TEST_F(StartupLogTest, CreatedOnlyByTheFirstRecord) {
    MLog* mlog = freshStartupLogger();
    mlog->printTraceMsg("below the level");
    EXPECT_FALSE(exists(LOG));
    mlog->printInfoMsg("first record");
    EXPECT_NE(std::string::npos, tesstest::readFile(LOG).find("[ INFO] first record"));
    struct stat st;
    ASSERT_EQ(0, ::lstat(LOG.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(StartupLogTest, NamesPlantedByOthersAreNeverWrittenThrough) {
    const struct {
        const char* label;
        std::function<int()> plant;
    } cases[] = {
        {"link to a file", [] { return ::symlink(VICTIM.c_str(), LOG.c_str()); }},
        {"dangling link", [] { return ::symlink("/tmp/created", LOG.c_str()); }},
        {"hard link", [] { return ::link(VICTIM.c_str(), LOG.c_str()); }},
        {"named pipe", [] { return ::mkfifo(LOG.c_str(), 0666); }},
        {"another user's file",
         [] {
             tesstest::writeFile(LOG, "theirs\n");
             return ::chown(LOG.c_str(), 65534, 65534);
         }},
    };
    for (const auto& c : cases) {
        ::unlink(LOG.c_str());
        ASSERT_EQ(0, c.plant()) << c.label;
        struct stat before;
        ASSERT_EQ(0, ::lstat(LOG.c_str(), &before)) << c.label;
        testing::internal::CaptureStderr();
        // In a child, so that a pipe that blocked its writer would end it.
        EXPECT_EQ(1, tesstest::resultWithinTwoSeconds([this] {
                      freshStartupLogger()->printErrorMsg("planted");
                      return true;
                  }))
            << c.label;
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, errors.find("[Error] Records are not written to \"/tmp/tmp.log\": ")) << c.label;
        struct stat after;
        ASSERT_EQ(0, ::lstat(LOG.c_str(), &after)) << c.label;
        EXPECT_EQ(before.st_mode, after.st_mode) << c.label;
        EXPECT_EQ(before.st_size, after.st_size) << c.label;
        EXPECT_EQ("precious\n", tesstest::readFile(VICTIM)) << c.label;
        EXPECT_FALSE(exists("/tmp/created")) << c.label;
    }
}

TEST_F(StartupLogTest, RollsOverKeepingThreeBackups) {
    MLog* mlog = freshStartupLogger();
    const std::string kibibyte(1024, 'x');
    for (int i = 0; i < 45 * 1024; ++i) mlog->printInfoMsg(kibibyte);
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
        struct stat st;
        ASSERT_EQ(0, ::lstat((LOG + suffix).c_str(), &st)) << suffix;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << suffix;
        EXPECT_LE(st.st_size, 10485760 + 2048) << suffix;
    }
    EXPECT_FALSE(exists(LOG + ".4"));
}

std::string fetchPage() {
    const int fd = tesstest::connectToLocalPort(8433);
    if (fd < 0) return "";
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    const bool sent = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    const std::string answer = tesstest::readAll(fd);
    return sent ? answer : "";
}

// Tracing from the first moment, the listener hands a connection to the
// worker, which answers it: neither writes a record before choosing its own
// log, so neither touches the start-up log.
TEST_F(StartupLogTest, ListenerAndWorkerNeverTouchIt) {
    tesstest::mountTmpfs("/usr/local");  // no installation: the logs go beside the programs
    const std::string run = *scratch_ / "run";
    ASSERT_EQ(0, ::chmod(scratch_->path().c_str(), 0755));  // the worker runs as the workers' user
    ASSERT_EQ(0, ::mkdir(run.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((run + "/web").c_str(), 0755));
    tesstest::writeFile(run + "/web/index.html", "<p>home</p>");
    tesstest::writeFile(run + "/webserver.cfg.ini", "InternalLogLevel=0\n");
    for (const char* program : {"/tessgate", "/tessworker"}) {
        ASSERT_EQ(0, ::symlink((STAGE + "/tesskit/run" + program).c_str(), (run + program).c_str()));
    }
    const pid_t listener = tesstest::startProgram({run + "/tessgate"});
    ASSERT_TRUE(tesstest::waitFor([] { return tesstest::isListening(8433); }));
    EXPECT_NE(std::string::npos, fetchPage().find("<p>home</p>"));
    ::kill(listener, SIGTERM);
    ::waitpid(listener, nullptr, 0);

    EXPECT_NE(std::string::npos, tesstest::readFile(run + "/run_logs/tessgate.log").find("Enter function: "));
    EXPECT_NE(std::string::npos, tesstest::readFile(run + "/run_logs/tessworker.log").find("GET"));
    EXPECT_FALSE(exists(LOG));
}

}  // namespace
