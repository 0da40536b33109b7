// The package's shell programs: the log purge, the clock job, the swap
// manager and the listener's first start. Tools that would change the host
// (swapon, mkswap, the clock tools, systemctl) are stand-ins that only
// record how they were called; /proc/swaps, /proc/meminfo, /var/lib, /run
// and /etc are private to the test.
#include "Isolation.h"
#include "LocalPort.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "Wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using tesstest::readFile;
using tesstest::writeFile;

const std::string STAGED_RUN = TESS_RUN_DIR;
const int DAY = 24 * 60 * 60;
// Where the system's own tools are, for stand-ins that pass a call on.
const std::string SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

void setAge(const std::string& path, int days) {
    struct timespec times[2] = {};
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - days * DAY;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void writeAged(const std::string& path, int days) {
    writeFile(path, "log\n");
    setAge(path, days);
}

// A stand-in for a system tool: appends its name and arguments to dir/calls,
// then runs body (shell code).
void fakeScript(const std::string& dir, const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    writeFile(path, "#!/bin/sh\necho \"" + name + " $*\" >>" + dir + "/calls\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// A stand-in that only records its call and exits with the given status.
void fakeTool(const std::string& dir, const std::string& name, int status) {
    fakeScript(dir, name, "exit " + std::to_string(status));
}

// A recording stand-in that passes the call on to the system's own tool.
void recordedTool(const std::string& dir, const std::string& name, const std::string& after = "") {
    fakeScript(dir, name, "PATH=" + SYSTEM_PATH + " " + name + " \"$@\"\nstatus=$?\n" + after + "\nexit $status");
}

tesstest::Outcome runWithPath(const std::string& program, const std::string& path) {
    return tesstest::runProgram(program, [&] { ::setenv("PATH", path.c_str(), 1); });
}

// Standard error too, as cron mails both.
tesstest::Outcome runLikeCron(const std::string& program, const std::string& path = "/usr/bin:/bin") {
    return tesstest::runProgram(program, [&] {
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        ::setenv("PATH", path.c_str(), 1);
    });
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

    const tesstest::Outcome outcome = runLikeCron(run + "/tesspurge");

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "");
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

// tessclock adds the system directories to PATH: the host's own clock tools
// are hidden from it, as its hwclock would set the host's clock.
class PackageClock : public testing::Test {
protected:
    void SetUp() override {
        static bool hidden = false;
        if (!hidden) {
            tesstest::mountTmpfs("/usr/local");
            tesstest::mountTmpfs("/run");
            for (const std::string dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
                if (fs::is_symlink(dir)) continue;
                bool overlaid = false;
                for (const std::string tool : {"chronyc", "ntpdate", "hwclock", "timedatectl", "ntpstat"}) {
                    if (!fs::exists(dir + "/" + tool)) continue;
                    if (!overlaid) tesstest::overlayDir(dir);
                    overlaid = true;
                    fs::remove(dir + "/" + tool);
                }
            }
            hidden = true;
        }
        ::mkdir("/run/systemd", 0755);
        ::mkdir("/run/systemd/timesync", 0755);
    }
};

// What a tool prints, as shell code for a stand-in.
std::string prints(const std::string& text, int status = 0) {
    return "printf '%s\\n' '" + text + "'\nexit " + std::to_string(status);
}

struct ClockCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tools;  // name, stand-in body
    bool timesyncFlag;  // systemd-timesyncd's mark of a synchronised clock
    int status;
    std::string output;
    std::string calls;
};

void checkClockCases(const std::vector<ClockCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesstest::TempDir tools;
        writeFile(tools / "calls", "");
        for (const auto& [name, body] : c.tools) fakeScript(tools.path(), name, body);
        const std::string flag = "/run/systemd/timesync/synchronized";
        if (c.timesyncFlag) writeFile(flag, "");

        const tesstest::Outcome outcome = runLikeCron(STAGED_RUN + "/tessclock", tools.path());
        fs::remove(flag);

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(readFile(tools / "calls"), c.calls);
    }
}

const std::string NO_CHRONYD = prints("506 Cannot talk to daemon", 1);
const std::string CHRONY_UNSYNCED =
    "case $1 in tracking) printf '%s\\n' 'Stratum         : 0' 'Leap status     : Not synchronised' ;; esac";
const std::string NOT_SET = "[Warning] Clock not synchronised: no working chronyc, ntpdate or hwclock.\n";

TEST_F(PackageClock, WithoutNetworkTimeUsesTheFirstToolThatWorksAndPrintsNothingOnSuccess) {
    checkClockCases({
        {"none", {}, false, 1, NOT_SET, ""},
        {"chronyd not yet synchronised", {{"chronyc", CHRONY_UNSYNCED}, {"hwclock", "exit 0"}}, false, 0, "",
         "chronyc tracking\nchronyc makestep\n"},
        {"ntpdate", {{"chronyc", NO_CHRONYD}, {"ntpdate", "exit 0"}, {"hwclock", "exit 0"}}, false, 0, "",
         "chronyc tracking\nchronyc makestep\nntpdate -u pool.ntp.org\nhwclock --systohc\n"},
        {"ntpdate, time not saved", {{"ntpdate", "exit 0"}, {"hwclock", "exit 1"}}, false, 0,
         "[Warning] Clock set from pool.ntp.org, but not saved to the hardware clock.\n",
         "ntpdate -u pool.ntp.org\nhwclock --systohc\n"},
        {"hardware clock", {{"ntpdate", "exit 1"}, {"hwclock", "exit 0"}}, false, 0, "",
         "ntpdate -u pool.ntp.org\nhwclock --hctosys\n"},
        // An NTP service that runs without having synchronised the clock.
        {"timedatectl, not synchronised",
         {{"timedatectl", prints("System clock synchronized: no\n              NTP service: active")},
          {"hwclock", "exit 0"}},
         false, 0, "", "timedatectl status\nhwclock --hctosys\n"},
        {"ntpstat, not synchronised", {{"ntpstat", "exit 1"}, {"hwclock", "exit 0"}}, false, 0, "",
         "ntpstat \nhwclock --hctosys\n"},
        {"all failing", {{"chronyc", "exit 1"}, {"ntpdate", "exit 1"}, {"hwclock", "exit 1"}}, false, 1, NOT_SET,
         "chronyc tracking\nchronyc makestep\nntpdate -u pool.ntp.org\nhwclock --hctosys\n"},
    });
}

// Each NTP keeper, with the tools that would step the clock at hand.
TEST_F(PackageClock, AClockThatNtpKeepsSynchronisedIsLeftAlone) {
    const std::pair<std::string, std::string> hwclock{"hwclock", "exit 0"};
    checkClockCases({
        {"timesyncd", {hwclock}, true, 0, "", ""},
        {"timedatectl, systemd 239 and later",
         {{"timedatectl", prints("               Local time: Sun 2026-12-13 10:00:00 UTC\n"
                                 "System clock synchronized: yes\n"
                                 "              NTP service: active")},
          hwclock},
         false, 0, "", "timedatectl status\n"},
        {"timedatectl, older systemd",
         {{"timedatectl", prints("     NTP enabled: yes\nNTP synchronized: yes\n RTC in local TZ: no")}, hwclock},
         false, 0, "", "timedatectl status\n"},
        {"chronyd",
         {{"chronyc", "case $1 in tracking) printf '%s\\n' 'Stratum         : 3' 'Leap status     : Normal' ;; esac"},
          hwclock},
         false, 0, "", "chronyc tracking\n"},
        {"ntpd", {{"ntpstat", "exit 0"}, {"ntpdate", "exit 0"}, hwclock}, false, 0, "", "ntpstat \n"},
    });
}

// The stand-in for mkswap writes a signature that the one for swapon looks
// for: swapon refuses a file without it, as the real one does.
const std::string SIGNATURE = "SWAPSPACE2";

bool isSwapFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(SIGNATURE.size(), '\0');
    return in.read(&head[0], static_cast<std::streamsize>(head.size())) && head == SIGNATURE;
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
        writeFile(tools / "osrelease", "6.1.0-18-amd64\n");
        tesstest::bindMount(tools / "osrelease", "/proc/sys/kernel/osrelease");
        workingTools();
    }

    // For runs of several tests in one process (and so one namespace).
    void TearDown() override {
        for (const char* target : {"/proc/swaps", "/proc/meminfo", "/proc/sys/kernel/osrelease", "/var/lib"}) {
            ::umount2(target, MNT_DETACH);
        }
    }

    void setMemoryMb(int mb) {
        writeFile(tools / "meminfo", "MemTotal:   " + std::to_string(mb * 1024) + " kB\nMemFree:    1024 kB\n");
    }

    // /var/lib as stat names btrfs; the rest of what stat tells is the
    // tmpfs's. chattr marks the file's inode no-copy-on-write, as btrfs
    // does only for a file without data.
    void pretendBtrfs() {
        writeFile(tools / "stat", "#!/bin/sh\nset -- $(PATH=" + SYSTEM_PATH + " stat \"$@\") || exit\n"
                                  "[ $# -eq 3 ] && set -- \"$1\" \"$2\" btrfs\necho \"$@\"\n");
        ::chmod((tools / "stat").c_str(), 0755);
        fakeScript(tools.path(), "chattr",
                   "[ -s \"$3\" ] || PATH=" + SYSTEM_PATH + " stat -c %i \"$3\" >" + tools.path() + "/nocow");
    }

    // The inode that chattr marked while it was empty.
    ino_t markedNoCow() const {
        const std::string marked = readFile(tools / "nocow");
        return marked.empty() ? 0 : static_cast<ino_t>(std::stoull(marked));
    }

    void workingTools() {
        fakeScript(tools.path(), "mkswap", "printf " + SIGNATURE + " 1<>\"$1\"");
        recordedTool(tools.path(), "fallocate");
        recordedTool(tools.path(), "dd");
        recordedTool(tools.path(), "sync");
    }

    // swaponStatuses: swapon's exit status at each call, the last one repeated.
    tesstest::Outcome runSwap(const std::string& swaponStatuses = "0") {
        writeFile(tools / "calls", "");
        writeFile(tools / "swapon-statuses", swaponStatuses);
        fakeScript(tools.path(), "swapon",
                   "[ \"$(head -c " + std::to_string(SIGNATURE.size()) + " \"$1\")\" = " + SIGNATURE +
                       " ] || { echo '  no swap signature' >>" + tools.path() + "/calls; exit 1; }\n"
                       "set -- $(cat " + tools.path() + "/swapon-statuses)\n"
                       "status=$1\n[ $# -gt 1 ] && shift\n"
                       "echo \"$*\" >" + tools.path() + "/swapon-statuses\nexit $status");
        return runWithPath(STAGED_RUN + "/tessswap", tools.path() + ":" + SYSTEM_PATH);
    }

    std::string calls() const { return readFile(tools / "calls"); }

    tesstest::TempDir tools;
    const std::string file = "/var/lib/tesskit/swapfile";
    const std::string part = file + ".new";
    const std::string refused = file + ".refused";
    const std::string active = "[Info] Swap file \"" + file + "\" is active.\n";
    // On disk before it takes the final name: a power cut may lose what was
    // written but not synced.
    const std::string signedAndSynced = "mkswap " + part + "\nsync " + part + "\n";
    const std::string made = "fallocate -l 128MiB " + part + "\n" + signedAndSynced + "swapon " + file + "\n";
};

// Also when a power cut left a half-made file, which then only takes room.
TEST_F(PackageSwap, ActiveSwapIsLeftAlone) {
    writeFile(tools / "swaps", readFile(tools / "swaps") + "/dev/vda2  partition\t1048572\t0\t-2\n");

    const tesstest::Outcome outcome = runSwap();

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "[Info] Swap is already active.\n");
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(fs::exists("/var/lib/tesskit"));

    fs::create_directories("/var/lib/tesskit");
    writeFile(part, "half-made");
    const tesstest::Outcome leftover = runSwap();
    EXPECT_EQ(leftover.status, 0);
    EXPECT_EQ(leftover.output, "[Info] Swap is already active.\n");
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(PackageSwap, AGuestWithoutSwapGetsAPrivateSwapFile) {
    const tesstest::Outcome outcome = runSwap();

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, active);
    EXPECT_EQ(calls(), made);
    EXPECT_TRUE(isSwapFile(file));
    EXPECT_EQ(fs::file_size(file), 128u << 20);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(PackageSwap, AFileThatCannotBeSwitchedOnIsRemovedOnlyWhenJustMade) {
    const tesstest::Outcome fresh = runSwap("1");
    EXPECT_EQ(fresh.status, 1);
    EXPECT_EQ(fresh.output.substr(fresh.output.rfind("[Error]")),
              "[Error] Failed to activate the swap file \"" + file + "\".\n");
    EXPECT_FALSE(fs::exists(file));

    // Also one with a signature of its own, that this system did not make.
    for (const std::string& content : {std::string("data that is not ours to overwrite\n"), SIGNATURE + " of another swap\n"}) {
        writeFile(file, content);
        const tesstest::Outcome existing = runSwap("1");
        EXPECT_EQ(existing.status, 1);
        EXPECT_EQ(calls().substr(0, calls().find('\n') + 1), "swapon " + file + "\n");
        EXPECT_EQ(calls().find("mkswap"), std::string::npos);
        EXPECT_EQ(readFile(file), content);
    }

    fs::remove(file);
    fs::create_symlink("/etc/passwd", file);
    const tesstest::Outcome linked = runSwap();
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.output, "[Error] \"" + file + "\" is not a regular file; left as it is.\n");
    EXPECT_EQ(calls(), "");
}

// A power cut stands in here as the program killed at a step of making the
// file; a failing mkswap is the same for the final name. The memory was
// resized before the next boot, so a half-made file left in place would
// have the old size.
TEST_F(PackageSwap, AFileCutOffWhileMadeNeverTakesTheFinalNameAndIsMadeAgain) {
    const std::string killed = "kill -9 $PPID";
    const struct {
        const char* name;
        const char* tool;
        std::string body;
        bool leavesPart;
    } cases[] = {
        {"cut while allocating", "fallocate", "PATH=" + SYSTEM_PATH + " fallocate \"$@\"\n" + killed, true},
        {"cut while signing", "mkswap", "printf SWAP 1<>\"$1\"\n" + killed, true},
        {"cut before on disk", "sync", killed, true},
        {"mkswap failing", "mkswap", "exit 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeScript(tools.path(), c.tool, c.body);
        setMemoryMb(200);
        runSwap();
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(fs::exists(part), c.leavesPart);

        // The next boot.
        setMemoryMb(64);
        workingTools();
        const tesstest::Outcome next = runSwap();
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.output, active);
        EXPECT_EQ(calls(), made);
        EXPECT_TRUE(isSwapFile(file));
        EXPECT_EQ(fs::file_size(file), 128u << 20);
        EXPECT_FALSE(fs::exists(part));
        fs::remove(file);
    }
}

// XFS before Linux 4.18 and btrfs reserve blocks for fallocate, but do not
// swap to such a file.
TEST_F(PackageSwap, APreallocatedFileThatSwaponRefusesIsMadeAgainWithZeros) {
    const std::string zeros = "dd if=/dev/zero of=" + part + " bs=1M count=128\n" + signedAndSynced + "swapon " + file + "\n";
    const std::string remade = "[Warning] The preallocated swap file was refused; it is made again with zeros.\n";
    const std::string failed = "[Error] Failed to activate the swap file \"" + file + "\".\n";
    const struct {
        const char* name;
        bool fallocate;  // whether the file system supports it
        std::string swaponStatuses;
        int status;
        std::string output;
        std::string calls;
    } cases[] = {
        {"taken with zeros", true, "1 0", 0, remade + active, made + zeros},
        {"refused with zeros too", true, "1 1", 1, remade + failed, made + zeros},
        // Zeros from the start: nothing left to try.
        {"no fallocate, refused", false, "1", 1, failed, "fallocate -l 128MiB " + part + "\n" + zeros},
        {"no fallocate", false, "0", 0, active, "fallocate -l 128MiB " + part + "\n" + zeros},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fallocate) fakeTool(tools.path(), "fallocate", 1);

        const tesstest::Outcome outcome = runSwap(c.swaponStatuses);

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(fs::exists(file), c.status == 0);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_EQ(fs::exists(refused), c.status != 0);
        if (c.status == 0 && fs::exists(file)) {
            EXPECT_TRUE(isSwapFile(file));
            EXPECT_EQ(fs::file_size(file), 128u << 20);
        }
        fs::remove(file);
        fs::remove(refused);
        workingTools();
    }
}

// btrfs swaps only to a file without copy-on-write, which it sets only on a
// file without data: the file is marked while empty, then written, once.
TEST_F(PackageSwap, OnBtrfsTheFileIsMarkedNoCowWhileEmptyThenWritten) {
    pretendBtrfs();
    const std::string nocow = "chattr -c +C " + part + "\ndd if=/dev/zero of=" + part + " bs=1M count=128\n" +
                              signedAndSynced + "swapon " + file + "\n";

    const tesstest::Outcome outcome = runSwap();

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, active);
    EXPECT_EQ(calls(), nocow);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(markedNoCow(), st.st_ino);
    EXPECT_EQ(st.st_size, 128 << 20);
    EXPECT_TRUE(isSwapFile(file));

    // Without chattr nothing is written at all.
    fs::remove(file);
    fakeTool(tools.path(), "chattr", 1);
    const tesstest::Outcome unmarked = runSwap();
    EXPECT_EQ(unmarked.status, 1);
    EXPECT_EQ(unmarked.output, "[Error] Failed to create the swap file \"" + file + "\".\n");
    EXPECT_EQ(calls(), "chattr -c +C " + part + "\n");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(part));
}

// A guest that cannot swap to a file (btrfs on several devices, a kernel
// without swap) would otherwise get a file written and removed at every
// boot. A new kernel may take it: then it is tried again.
TEST_F(PackageSwap, AFileSwaponRefusedIsNotMadeAgainUntilTheKernelChanges) {
    const std::string failed = "[Error] Failed to activate the swap file \"" + file + "\".\n";
    const struct {
        const char* name;
        bool btrfs;
        std::string refusedOutput;
    } cases[] = {
        {"preallocated, then zeros", false,
         "[Warning] The preallocated swap file was refused; it is made again with zeros.\n" + failed},
        {"btrfs", true, failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(tools / "osrelease", "6.1.0-18-amd64\n");
        if (c.btrfs) pretendBtrfs();

        const tesstest::Outcome first = runSwap("1");
        EXPECT_EQ(first.status, 1);
        EXPECT_EQ(first.output, c.refusedOutput);
        EXPECT_FALSE(fs::exists(file));

        const tesstest::Outcome again = runSwap("1");
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.output, "[Warning] swapon refused the swap file made here before (kernel 6.1.0-18-amd64, "
                                "file system " + std::string(c.btrfs ? "btrfs" : "tmpfs") +
                                    "): none is made again until the kernel changes.\n");
        EXPECT_EQ(calls(), "");
        EXPECT_FALSE(fs::exists(file));

        writeFile(tools / "osrelease", "6.12.0-1-amd64\n");
        const tesstest::Outcome upgraded = runSwap("0");
        EXPECT_EQ(upgraded.status, 0);
        EXPECT_EQ(upgraded.output, active);
        EXPECT_TRUE(isSwapFile(file));
        EXPECT_FALSE(fs::exists(refused));
        fs::remove(file);
    }
}

// tessinit of a package of its own in dir: its listener is the real
// tessgate, copied beside it, so that only that file counts as the listener.
void copyInitAndListener(const std::string& dir) {
    // tessinit goes by its own directory: no one but root may change it.
    ::chmod(dir.c_str(), 0755);
    fs::create_directories(dir + "/run");
    for (const char* name : {"tessinit", "tessgate", "tessguard", "tessport", "webserver.cfg.ini"}) {
        fs::copy_file(STAGED_RUN + "/" + name, dir + "/run/" + name);
    }
    // The shared libraries of a sanitizer build.
    fs::create_symlink(STAGED_RUN + "/../lib", dir + "/lib");
}

// The processes that run the program.
std::vector<pid_t> processesOf(const std::string& program) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        std::error_code error;
        if (std::isdigit(static_cast<unsigned char>(name[0])) && fs::read_symlink(entry.path() / "exe", error) == program) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Processes that tessinit's callers start here end with the test's
// namespace; the next case needs the port free.
void endListener(pid_t pid) {
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(tesstest::waitFor([] { return !tesstest::isListening(8433); }));
}

// A program that is not the listener holds port 8433 on the address, as
// the user uid (0: root), from the moment it reads a line from the fifo
// go, or at once without one. Returns once it listens.
pid_t startSquatter(int family, const char* address, uid_t uid, const std::string& go = "") {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(1);
        char line;
        if (!go.empty()) {
            if (::write(ready[1], "w", 1) != 1) ::_exit(1);
            const int fd = ::open(go.c_str(), O_RDONLY);
            if (fd < 0 || ::read(fd, &line, 1) != 1) ::_exit(1);
        }
        struct sockaddr_storage bound = {};
        socklen_t size;
        if (family == AF_INET6) {
            auto* six = reinterpret_cast<sockaddr_in6*>(&bound);
            six->sin6_family = AF_INET6;
            six->sin6_port = htons(8433);
            ::inet_pton(AF_INET6, address, &six->sin6_addr);
            size = sizeof *six;
        } else {
            auto* four = reinterpret_cast<sockaddr_in*>(&bound);
            four->sin_family = AF_INET;
            four->sin_port = htons(8433);
            ::inet_pton(AF_INET, address, &four->sin_addr);
            size = sizeof *four;
        }
        const int fd = ::socket(family, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), size) != 0 || ::listen(fd, 1) != 0) ::_exit(1);
        if (go.empty() && ::write(ready[1], "l", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char state;
    const bool started = pid > 0 && ::read(ready[0], &state, 1) == 1;
    ::close(ready[0]);
    return started ? pid : -1;
}

// systemd, not running here, as tessinit sees it: its unit installed.
void pretendSystemd() {
    tesstest::overlayDir("/etc");
    fs::create_directories("/etc/systemd/system");
    writeFile("/etc/systemd/system/tessgate.service", "[Service]\n");
    tesstest::mountTmpfs("/run");
    fs::create_directories("/run/systemd/system");
}

// A stand-in for systemctl in dir that records its calls and runs restart
// (shell code) when asked to start the unit; the unit's MainPID is what
// restart leaves in the file dir/main-pid (0 until then).
void fakeSystemctl(const std::string& dir, const std::string& restart, bool knowsValue = true) {
    writeFile(dir + "/calls", "");
    writeFile(dir + "/main-pid", "0\n");
    fakeScript(dir, "systemctl",
               "main_pid=" + dir + "/main-pid\n"
               "case $1 in\n"
               "restart) " + restart + " ;;\n"
               "show)\n"
               "    for arg; do\n"
               "        [ \"$arg\" = --value ] || continue\n" +
                   (knowsValue ? "        cat \"$main_pid\"; exit 0\n"
                               : "        echo \"systemctl: unrecognized option '--value'\" >&2; exit 1\n") +
                   "    done\n"
                   "    echo MainPID=$(cat \"$main_pid\") ;;\n"
                   "esac");
}

tesstest::Outcome runInit(const std::string& dir, const std::string& tools) {
    return runWithPath(dir + "/run/tessinit", tools + ":/usr/bin:/bin");
}

// Started by systemd: tessinit asks it for the listener's pid, in the form
// of systemd 219 (no --value) and of later ones.
TEST(PackageInit, ReportsTheListenerThatSystemdStarted) {
    pretendSystemd();
    for (const bool knowsValue : {false, true}) {
        SCOPED_TRACE(knowsValue ? "systemd 230 and later" : "systemd 219");
        tesstest::TempDir dir;
        copyInitAndListener(dir.path());
        // A listener of Type=exec: systemd returns before it listens.
        fakeSystemctl(dir.path(),
                      "(sleep 0.3; exec " + (dir / "run/tessgate") + ") >/dev/null 2>&1 &\n    echo $! >\"$main_pid\"",
                      knowsValue);

        const tesstest::Outcome outcome = runInit(dir.path(), dir.path());
        const std::string pid = readFile(dir / "main-pid");
        endListener(std::stoi(pid));

        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, "[Info] tessgate is running (pid " + pid.substr(0, pid.size() - 1) + ").\n");
        // The socket unit first, so that the service gets the port from it.
        EXPECT_EQ(readFile(dir / "calls").substr(0, 66),
                  "systemctl start tessgate.socket\nsystemctl restart tessgate.service");
    }
}

// Another program on port 8433 would answer the platform in the listener's
// place: whether it was there first or took the port as the listener
// started, it is named and tessinit fails. Its address does not matter, nor
// that it runs as root.
TEST(PackageInit, APortThatAnotherProgramHoldsIsNamed) {
    pretendSystemd();
    const std::string program = fs::read_symlink("/proc/self/exe");
    const struct {
        const char* name;
        int family;
        const char* address;
        uid_t uid;
        bool asTheListenerStarts;
    } cases[] = {
        {"a user on the loopback address", AF_INET, "127.0.0.1", 65534, false},
        {"a user on every IPv4 address", AF_INET, "0.0.0.0", 65534, false},
        {"a user on every IPv6 address", AF_INET6, "::", 65534, false},
        {"another program of root's", AF_INET, "0.0.0.0", 0, false},
        {"a user who takes the port as the listener starts", AF_INET, "0.0.0.0", 65534, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesstest::TempDir dir;
        copyInitAndListener(dir.path());
        // The unit's own listener would fail to bind: only the other program is started.
        const std::string go = dir / "go";
        if (c.asTheListenerStarts) {
            ASSERT_EQ(::mkfifo(go.c_str(), 0644), 0);
        }
        fakeSystemctl(dir.path(), "echo go >" + go);
        const pid_t squatter = startSquatter(c.family, c.address, c.uid, c.asTheListenerStarts ? go : "");
        ASSERT_GT(squatter, 0);

        const tesstest::Outcome outcome = runInit(dir.path(), dir.path());
        endListener(squatter);
        tesstest::exitStatus(squatter);

        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, "[Error] Port 8433 is held by pid " + std::to_string(squatter) + " (" + program +
                                      ") of user " + std::to_string(c.uid) + ": tessgate cannot listen.\n");
        EXPECT_EQ(readFile(dir / "calls").find("restart") != std::string::npos, c.asTheListenerStarts);
    }
}

// A socket that leaves 0.0.0.0:8433 free, such as a user's on [::1]:8433,
// holds nothing of the listener's: tessinit starts it all the same.
// Without units the keeper holds the port and starts the listener on it.
TEST(PackageInit, ASocketThatLeavesThePortFreeIsNoHolder) {
    tesstest::mountTmpfs("/run");
    tesstest::TempDir dir;
    copyInitAndListener(dir.path());
    const pid_t user = startSquatter(AF_INET6, "::1", 65534, "");
    ASSERT_GT(user, 0);

    const tesstest::Outcome outcome = runWithPath(dir / "run/tessinit", "/usr/bin:/bin");
    const bool kept = tesstest::waitFor([&] { return !processesOf(dir / "run/tessgate").empty(); });
    ::kill(user, SIGKILL);
    tesstest::exitStatus(user);
    for (const pid_t keeper : processesOf(dir / "run/tessguard")) ::kill(keeper, SIGTERM);
    EXPECT_TRUE(tesstest::waitFor([] { return !tesstest::isListening(8433); }));

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "[Info] tessgate is running.\n");
    EXPECT_TRUE(kept) << "no listener under the keeper";
}

// A holder that ends while tessport reads its /proc entries fails the read
// with ESRCH (made to here, by strace, for the holder's stat alone): it is
// still named, with what could be read. Installers under load died of
// this, a stream buffer throwing on the failed read.
TEST(PackagePort, AHolderEndingWhileItIsReadIsStillNamed) {
    tesstest::TempDir dir;
    copyInitAndListener(dir.path());
    const pid_t user = startSquatter(AF_INET, "0.0.0.0", 65534, "");
    ASSERT_GT(user, 0);
    const std::string stat = "/proc/" + std::to_string(user) + "/stat";
    const std::string trace = dir / "trace";

    const tesstest::Outcome outcome =
        tesstest::runProgram({"strace", "-f", "-o", trace, "-P", stat, "-e", "trace=read", "-e",
                              "inject=read:error=ESRCH", dir / "run/tessport"},
                             [] { ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1); });
    ::kill(user, SIGKILL);
    tesstest::exitStatus(user);

    EXPECT_NE(readFile(trace).find("(INJECTED)"), std::string::npos) << "nothing was injected: " << readFile(trace);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.output, "[Error] Port 8433 is held by pid " + std::to_string(user) + " (" +
                                  fs::read_symlink("/proc/self/exe").string() + ") of user 65534: tessgate cannot "
                                  "listen.\n");
}

// Its own listener, already running, is left as it is, also when an upgrade
// has since replaced its program; the same program run by another user is
// not its listener.
TEST(PackageInit, ItsOwnRunningListenerIsLeftAlone) {
    const struct {
        const char* name;
        uid_t uid;
        bool replaced;
        int status;
    } cases[] = {
        {"root's", 0, false, 0},
        {"root's, its program since replaced", 0, true, 0},
        {"run by a user", 65534, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesstest::TempDir dir;
        copyInitAndListener(dir.path());
        const std::string listener = dir / "run/tessgate";
        const pid_t pid = tesstest::startProgram({listener}, [&] {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (c.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(c.uid, c.uid, c.uid) != 0 ||
                               ::setresuid(c.uid, c.uid, c.uid) != 0)) {
                ::_exit(126);
            }
        });
        ASSERT_TRUE(tesstest::waitFor([] { return tesstest::isListening(8433); }));
        if (c.replaced) {
            fs::remove(listener);
            fs::copy_file(STAGED_RUN + "/tessgate", listener);
        }

        const tesstest::Outcome outcome = runWithPath(dir / "run/tessinit", "/usr/bin:/bin");
        endListener(pid);
        tesstest::exitStatus(pid);

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output, c.status == 0 ? "[Info] Port 8433 is already in use: tessgate is not started again.\n"
                                                : "[Error] Port 8433 is held by pid " + std::to_string(pid) + " (" +
                                                      listener + ") of user 65534: tessgate cannot listen.\n");
    }
}

}  // namespace
