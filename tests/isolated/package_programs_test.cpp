// The package's shell programs: the log purge, the clock job and the swap
// manager. Tools that would change the host (swapon, mkswap, the clock
// tools) are stand-ins that only record how they were called; /proc/swaps,
// /proc/meminfo and /var/lib are private to the test.
#include "Isolation.h"
#include "ProgramRun.h"
#include "TestFiles.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {
namespace fs = std::filesystem;
using tesstest::readFile;
using tesstest::writeFile;

const std::string STAGED_RUN = TESS_RUN_DIR;
const int DAY = 24 * 60 * 60;

void setAge(const std::string& path, int days) {
    struct timespec times[2] = {};
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - days * DAY;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void writeAged(const std::string& path, int days) {
    writeFile(path, "log\n");
    setAge(path, days);
}

// A stand-in for a system tool: appends its name and arguments to dir/calls
// and exits with the given status.
void fakeTool(const std::string& dir, const std::string& name, int status) {
    const std::string path = dir + "/" + name;
    writeFile(path, "#!/bin/sh\necho \"" + name + " $*\" >>" + dir + "/calls\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
}

tesstest::Outcome runWithPath(const std::string& program, const std::string& path) {
    return tesstest::runProgram(program, [&] { ::setenv("PATH", path.c_str(), 1); });
}

TEST(PackagePurge, RemovesOnlyOldFilesUnderItsLogDirectory) {
    tesstest::TempDir dir;
    const std::string run = dir / "run";
    const std::string logs = run + "/run_logs";
    fs::create_directories(logs + "/old");
    fs::create_directories(dir / "elsewhere");
    fs::copy_file(STAGED_RUN + "/tesspurge", run + "/tesspurge");
    writeAged(logs + "/tessgate.log.1", 40);
    writeAged(logs + "/old/tessworker.log.3", 31);
    // A quiet listener's current log, untouched for long but still open.
    writeAged(logs + "/tessgate.log", 40);
    writeAged(logs + "/tessworker.log.2", 29);
    writeAged(dir / "elsewhere/kept.log", 40);
    fs::create_symlink(dir / "elsewhere/kept.log", logs + "/link.log");
    setAge(logs + "/link.log", 40);

    EXPECT_EQ(tesstest::runProgram(run + "/tesspurge").status, 0);

    EXPECT_FALSE(fs::exists(logs + "/tessgate.log.1"));
    EXPECT_FALSE(fs::exists(logs + "/old/tessworker.log.3"));
    EXPECT_TRUE(fs::exists(logs + "/tessgate.log"));
    EXPECT_TRUE(fs::exists(logs + "/tessworker.log.2"));
    EXPECT_TRUE(fs::is_symlink(logs + "/link.log"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere/kept.log"));
}

TEST(PackagePurge, ALinkedLogDirectoryIsNotFollowed) {
    tesstest::TempDir dir;
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "elsewhere");
    fs::copy_file(STAGED_RUN + "/tesspurge", dir / "run/tesspurge");
    writeAged(dir / "elsewhere/old.log", 40);
    fs::create_symlink(dir / "elsewhere", dir / "run/run_logs");

    EXPECT_EQ(tesstest::runProgram(dir / "run/tesspurge").status, 0);
    EXPECT_TRUE(fs::exists(dir / "elsewhere/old.log"));
}

TEST(PackageClock, UsesTheFirstToolThatWorksAndSaysWhich) {
    const struct {
        const char* name;
        int chronyc, ntpdate, hwclock;  // exit status of each tool; -1: not installed
        int status;
        std::string output;
        std::string calls;
    } cases[] = {
        {"none", -1, -1, -1, 1, "[Warning] Clock not synchronised: no working chronyc, ntpdate or hwclock.\n", ""},
        {"chrony", 0, 0, 0, 0, "[Info] Clock stepped by chronyd.\n", "chronyc makestep\n"},
        {"ntpdate", 1, 0, 0, 0, "[Info] Clock set from pool.ntp.org.\n",
         "chronyc makestep\nntpdate -u pool.ntp.org\nhwclock --systohc\n"},
        {"hardware clock", -1, 1, 0, 0, "[Info] Clock set from the hardware clock.\n",
         "ntpdate -u pool.ntp.org\nhwclock --hctosys\n"},
        {"all failing", 1, 1, 1, 1, "[Warning] Clock not synchronised: no working chronyc, ntpdate or hwclock.\n",
         "chronyc makestep\nntpdate -u pool.ntp.org\nhwclock --hctosys\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesstest::TempDir tools;
        writeFile(tools / "calls", "");
        if (c.chronyc >= 0) fakeTool(tools.path(), "chronyc", c.chronyc);
        if (c.ntpdate >= 0) fakeTool(tools.path(), "ntpdate", c.ntpdate);
        if (c.hwclock >= 0) fakeTool(tools.path(), "hwclock", c.hwclock);

        const tesstest::Outcome outcome = runWithPath(STAGED_RUN + "/tessclock", tools.path());

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(readFile(tools / "calls"), c.calls);
    }
}

class PackageSwap : public testing::Test {
protected:
    void SetUp() override {
        // Room for the smallest swap file plus the disk reserve, in memory.
        ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "size=1g,mode=0755"), 0);
        writeFile(tools / "meminfo", "MemTotal:          65536 kB\nMemFree:           1024 kB\n");
        tesstest::bindMount(tools / "meminfo", "/proc/meminfo");
        writeFile(tools / "swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
        tesstest::bindMount(tools / "swaps", "/proc/swaps");
        fakeTool(tools.path(), "mkswap", 0);
    }

    tesstest::Outcome runSwap(int swaponStatus) {
        writeFile(tools / "calls", "");
        fakeTool(tools.path(), "swapon", swaponStatus);
        return runWithPath(STAGED_RUN + "/tessswap", tools.path() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    }

    std::string calls() const { return readFile(tools / "calls"); }

    tesstest::TempDir tools;
    const std::string file = "/var/lib/tesskit/swapfile";
};

TEST_F(PackageSwap, ActiveSwapIsLeftAlone) {
    writeFile(tools / "swaps", readFile(tools / "swaps") + "/dev/vda2  partition\t1048572\t0\t-2\n");

    const tesstest::Outcome outcome = runSwap(0);

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "[Info] Swap is already active.\n");
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(fs::exists("/var/lib/tesskit"));
}

TEST_F(PackageSwap, AGuestWithoutSwapGetsAPrivateSwapFile) {
    const tesstest::Outcome outcome = runSwap(0);

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "[Info] Swap file \"" + file + "\" is active.\n");
    EXPECT_EQ(calls(), "mkswap " + file + "\nswapon " + file + "\n");
    EXPECT_EQ(fs::file_size(file), 128u << 20);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PackageSwap, AFileThatCannotBeSwitchedOnIsRemovedOnlyWhenJustMade) {
    const tesstest::Outcome fresh = runSwap(1);
    EXPECT_EQ(fresh.status, 1);
    EXPECT_EQ(fresh.output, "[Error] Failed to activate the swap file \"" + file + "\".\n");
    EXPECT_FALSE(fs::exists(file));

    writeFile(file, "data that is not ours to overwrite\n");
    const tesstest::Outcome existing = runSwap(1);
    EXPECT_EQ(existing.status, 1);
    EXPECT_EQ(calls(), "swapon " + file + "\n");
    EXPECT_EQ(readFile(file), "data that is not ours to overwrite\n");

    fs::remove(file);
    fs::create_symlink("/etc/passwd", file);
    const tesstest::Outcome linked = runSwap(0);
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.output, "[Error] \"" + file + "\" is not a regular file; left as it is.\n");
    EXPECT_EQ(calls(), "");
}
}  // namespace
