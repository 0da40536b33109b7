// rc.local as owners write it, each given its boot entries by the boot stage
// of a guest whose init is systemd, and then run as rc-local.service runs
// it: executed through its #! line with the argument "start", once where
// systemd does not run and once where it does. tests/data/rc.local/NAME is
// the owner's file, NAME.after what the stage leaves of it. The listener's
// keeper and the swap program are stand-ins that leave a mark, as is
// modprobe; /etc and /usr/sbin are overlays and /usr/local, /run and /tmp
// are tmpfs, so nothing of the host changes. The same files, as a
// distribution package leaves them, are then taken back by its removal.
#include "InstalledPackage.h"
#include "Isolation.h"
#include "ProgramRun.h"
#include "SetupStages.h"
#include "TestFiles.h"
#include "Wait.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace {
namespace fs = std::filesystem;
using tesstest::readFile;
using tesstest::writeFile;

const std::string DATA = std::string(TESS_SOURCE_DIR) + "/tests/data/rc.local/";
const std::string RC_LOCAL = "/etc/rc.local";
const std::string RC_D_FILE = "/etc/rc.d/rc.local";
const std::string MARKS = "/run/boot-marks";
const std::string STAND_INS = "/run/boot-bin";
const std::string INSTALLED_RUN = "/usr/local/tesskit/run";
const std::string SYSTEMD_RUNS = "/run/systemd/system";
const std::string WANTS = "/etc/systemd/system/multi-user.target.wants";

const std::string MANUAL_BOOT_ENTRIES =
    "\tPlease manually add boot entries: \n"
    "\t\t[ -d /run/systemd/system ] || /usr/local/tesskit/run/tessguard > /dev/null 2>&1 &\n"
    "\t\tsetterm -blank -store || true\n"
    "\t\t[ -d /run/systemd/system ] || /usr/local/tesskit/run/tessswap > /dev/null 2>&1 || true\n"
    "[Waring] Installation is incomplete.\n";

void expectContains(const std::string& output, const std::string& part) {
    EXPECT_NE(output.find(part), std::string::npos) << "wanted:\n" << part << "\nin:\n" << output;
}

unsigned modeOf(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

void writeProgram(const std::string& path, const std::string& text) {
    writeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// The boot stage's verdict and what it printed.
bool addBootEntries(std::string& output) {
    std::ostringstream printed;
    std::streambuf* const previous = std::cout.rdbuf(printed.rdbuf());
    const bool added = add_boot_entries();
    std::cout.rdbuf(previous);
    output = printed.str();
    return added;
}

class BootStage : public testing::Test {
protected:
    void SetUp() override {
        tesstest::overlayDir("/etc");
        tesstest::mountTmpfs("/tmp");
        ASSERT_EQ(::chmod("/tmp", 01777), 0);
        tesstest::mountTmpfs("/run");
        tesstest::mountTmpfs("/usr/local");
        tesstest::overlayDir("/usr/sbin");
        for (const std::string& path : {RC_LOCAL, std::string("/etc/rc.d"), std::string("/etc/systemd/system")}) {
            fs::remove_all(path);
        }
        fs::create_directories("/etc/systemd/system");
        fs::create_directories(INSTALLED_RUN);
        fs::create_directories(MARKS);
        fs::create_directories(STAND_INS);
        // The guest's init is systemd, not running yet.
        fs::remove("/usr/sbin/init");
        fs::create_symlink(STAND_INS + "/systemd", "/usr/sbin/init");
        writeFile(STAND_INS + "/systemd", "");
        writeProgram(INSTALLED_RUN + "/tessguard", "#!/bin/sh\ntouch " + MARKS + "/tessguard\n");
        writeProgram(INSTALLED_RUN + "/tessswap", "#!/bin/sh\ntouch " + MARKS + "/tessswap\n");
        for (const std::string unit : {"tessgate.service", "tessgate.socket", "tessswap.service"}) {
            writeFile(INSTALLED_RUN + "/" + unit, "[Service]\n");
        }
        writeProgram(STAND_INS + "/modprobe", "#!/bin/sh\necho \"modprobe: FATAL: Module $1 not found.\" >&2\nexit 1\n");
    }

    // Installs the owner's file as /etc/rc.local, or as the file that the
    // link /etc/rc.local leads to.
    static std::string placeOwnersFile(const std::string& text, unsigned mode, bool link) {
        const std::string file = link ? RC_D_FILE : RC_LOCAL;
        if (link) {
            fs::create_directories("/etc/rc.d");
            fs::create_symlink("rc.d/rc.local", RC_LOCAL);
        }
        writeFile(file, text);
        EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        return file;
    }

    // As rc-local.service starts it, with or without systemd as the running
    // init; output holds what it printed. The marks of an earlier run go.
    static tesstest::Outcome bootRun(bool systemdRuns) {
        fs::remove_all(MARKS);
        fs::create_directories(MARKS);
        if (systemdRuns) {
            fs::create_directories(SYSTEMD_RUNS);
        } else {
            fs::remove_all("/run/systemd");
        }
        return tesstest::runProgram({RC_LOCAL, "start"}, [] {
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::setenv("PATH", (STAND_INS + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
        });
    }
};

struct Case {
    const char* name;
    unsigned mode;
    bool link;            // /etc/rc.local a link to rc.d/rc.local, as CentOS and Rocky ship it
    const char* refusal;  // why the stage leaves the file alone, as it tells; null when it edits it
    unsigned modeAfter;
    int bootStatus;
    bool ownerRuns;  // whether the owner's own command leaves its mark at boot
};

const char* const JOINS_LINES =
    "[Warning] \"/etc/rc.local\" was left as it is: taking out an earlier entry would join or change the lines "
    "around it.\n";

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class BootFileShapes : public BootStage, public testing::WithParamInterface<Case> {};

// Wherever the owner's lines end the script (an exit after a semicolon, in a
// function, in a here-document's text, a guard, a failing line under
// "sh -e"), the entries ran before them; a file that cannot run at boot is
// left alone, and the stage says so. Where systemd runs, its units start
// the listener and the swap file, and the entries start neither.
TEST_P(BootFileShapes, EntriesRunAtBootOrTheFileIsLeftAlone) {
    const Case& c = GetParam();
    const std::string before = tesstest::readFixture(DATA + c.name);
    const std::string file = placeOwnersFile(before, c.mode, c.link);

    std::string output;
    const bool added = addBootEntries(output);

    EXPECT_EQ(modeOf(file), c.modeAfter);
    if (c.refusal != nullptr) {
        EXPECT_FALSE(added) << output;
        expectContains(output, c.refusal + MANUAL_BOOT_ENTRIES);
        EXPECT_EQ(readFile(file), before);
        return;
    }
    ASSERT_TRUE(added) << output;
    EXPECT_EQ(output.find("was not executable and is now") != std::string::npos, c.mode != c.modeAfter);
    EXPECT_EQ(readFile(file), tesstest::readFixture(DATA + c.name + ".after"));
    if (c.link) {
        EXPECT_EQ(fs::read_symlink(RC_LOCAL), "rc.d/rc.local");
    }
    EXPECT_TRUE(fs::is_symlink(WANTS + "/tessgate.service")) << output;

    for (const bool systemdRuns : {false, true}) {
        SCOPED_TRACE(systemdRuns ? "systemd runs" : "no systemd");
        const tesstest::Outcome boot = bootRun(systemdRuns);

        EXPECT_EQ(boot.status, c.bootStatus) << boot.output;
        // The entry in the background holds the script's output until it
        // has tested for systemd: read to its end, the output tells that
        // the test was made.
        if (!systemdRuns) {
            EXPECT_TRUE(tesstest::waitFor([] { return fs::exists(MARKS + "/tessguard"); }))
                << "the listener's keeper did not start";
        }
        EXPECT_EQ(fs::exists(MARKS + "/tessguard"), !systemdRuns);
        EXPECT_EQ(fs::exists(MARKS + "/tessswap"), !systemdRuns);
        EXPECT_EQ(fs::exists(MARKS + "/owner"), c.ownerRuns) << boot.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    RcLocal, BootFileShapes,
    testing::Values(
        Case{"heredoc-holding-exit", 0755, false, nullptr, 0755, 0, true},
        Case{"continued-exit", 0755, false, nullptr, 0755, 0, true},
        Case{"exit-after-semicolon", 0755, false, nullptr, 0755, 0, true},
        Case{"exit-in-sh-function", 0755, false, nullptr, 0755, 0, true},
        Case{"exit-in-bash-function", 0755, false, nullptr, 0755, 0, true},
        // The owner's script stops at its failing line, after the entries.
        Case{"failing-line-under-sh-e", 0755, false, nullptr, 0755, 1, false},
        Case{"early-guard", 0755, false, nullptr, 0755, 0, false},
        Case{"stock-ubuntu", 0755, false, nullptr, 0755, 0, true},
        Case{"no-exit", 0644, false, nullptr, 0755, 0, true},
        Case{"bash-syntax-and-exit", 0755, false, nullptr, 0755, 0, true},
        Case{"exec-at-the-end", 0755, false, nullptr, 0755, 0, true},
        Case{"shebang-only", 0755, false, nullptr, 0755, 0, false},
        Case{"earlier-entries-in-the-middle", 0700, false, nullptr, 0700, 0, true},
        Case{"entries-of-the-last-release", 0755, false, nullptr, 0755, 0, true},
        Case{"centos-link", 0644, true, nullptr, 0755, 0, true},
        Case{"if-without-fi", 0755, false,
             "[Warning] \"/etc/rc.local\" was left as it is: it does not parse (\"sh -n\" refuses it), so it cannot "
             "run at boot.\n",
             0755, 0, false},
        Case{"crlf-line-ends", 0755, false,
             "[Warning] \"/etc/rc.local\" was left as it is: its lines end in CR LF, so it cannot run at boot.\n", 0755,
             0, false},
        Case{"missing-interpreter", 0644, false,
             "[Warning] \"/etc/rc.local\" was left as it is: its interpreter \"/usr/local/bin/bash\" cannot be run (No "
             "such file or directory), so it cannot run at boot.\n",
             0644, 0, false},
        // Taking the earlier entry out would leave an empty block.
        Case{"entry-inside-a-block", 0755, false,
             "[Warning] \"/etc/rc.local\" was left as it is: with the entries it would no longer parse.\n", 0755, 0,
             false},
        // Each still parses without its earlier entry, but the owner's next
        // command would join the line before it, lose its condition, or
        // the owner's text would lose a line.
        Case{"entry-after-a-continued-line", 0755, false, JOINS_LINES, 0755, 0, false},
        Case{"entry-after-an-and", 0755, false, JOINS_LINES, 0755, 0, false},
        Case{"entry-continued-by-the-owner", 0755, false, JOINS_LINES, 0755, 0, false},
        Case{"entry-in-a-here-document", 0755, false, JOINS_LINES, 0755, 0, false},
        Case{"entry-after-a-pipe", 0755, false, JOINS_LINES, 0755, 0, false},
        Case{"entry-in-single-quotes", 0755, false, JOINS_LINES, 0755, 0, false}),
    [](const testing::TestParamInfo<Case>& info) {
        std::string name = info.param.name;
        for (char& letter : name) {
            if (letter == '-') letter = '_';
        }
        return name;
    });

// The distribution package as its removal meets it: its programs in
// /usr/lib/tesskit (an overlay), the installation's name a link to them.
// systemctl and crontab are stand-ins that do nothing, so neither the
// host's units nor root's crontab are touched.
const std::string PACKAGED = "/usr/lib/tesskit";
const std::string INSTALLATION = "/usr/local/tesskit";

class PackageRemoval : public BootStage {
protected:
    void SetUp() override {
        BootStage::SetUp();
        tesstest::overlayDir("/usr/lib");
        fs::create_directories(PACKAGED);
        fs::copy_file(std::string(TESS_STAGE_DIR) + "/tesskit_setup", PACKAGED + "/tesskit_setup");
        fs::copy_file(std::string(TESS_SOURCE_DIR) + "/package/dist/tesspkg", PACKAGED + "/tesspkg");
        fs::remove_all(INSTALLATION);
        fs::create_symlink(PACKAGED, INSTALLATION);
        writeProgram(STAND_INS + "/systemctl", "#!/bin/sh\nexit 0\n");
        writeProgram(STAND_INS + "/crontab", "#!/bin/sh\necho 'no crontab for root' >&2\nexit 1\n");
    }

    // As the .deb's prerm and the .rpm's %preun run it.
    static tesstest::Outcome removePackage() {
        return tesstest::runProgram({PACKAGED + "/tesspkg", "remove"}, [] {
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::setenv("PATH", (STAND_INS + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        });
    }
};

struct Removal {
    const char* installed;  // the file as the removal finds it
    const char* removed;    // what the removal leaves of it; null when it must stay as it is
    unsigned mode;
    bool link;              // /etc/rc.local a link to rc.d/rc.local
    std::string told;       // all the removal prints
};

std::ostream& operator<<(std::ostream& out, const Removal& r) { return out << r.installed; }

const std::string BY_HAND = "\tPlease take these lines out by hand, minding the lines around them: \n";
const std::string JOINS_ON_REMOVAL =
    "[Warning] \"/etc/rc.local\" was left as it is: taking out the entries would join or change the lines around "
    "them.\n" +
    BY_HAND;

class RemovedEntries : public PackageRemoval, public testing::WithParamInterface<Removal> {};

// What the installer added goes, and the owner's file is what it was
// before; an entry whose line the owner's lines run into or on from, or
// that stands in a here-document's text or a block it would leave empty,
// stays with the whole file, byte for byte, and the lines to take out by
// hand are named. Either way the rest of the removal goes on.
TEST_P(RemovedEntries, OwnersLinesAreReadAsBefore) {
    const Removal& r = GetParam();
    const std::string installed = tesstest::readFixture(DATA + r.installed);
    const std::string file = placeOwnersFile(installed, r.mode, r.link);

    const tesstest::Outcome removal = removePackage();

    EXPECT_EQ(removal.status, 0) << removal.output;
    EXPECT_EQ(removal.output, r.told);
    EXPECT_EQ(readFile(file), r.removed == nullptr ? installed : tesstest::readFixture(DATA + r.removed));
    EXPECT_EQ(modeOf(file), r.mode);
    if (r.link) {
        EXPECT_EQ(fs::read_symlink(RC_LOCAL), "rc.d/rc.local");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(INSTALLATION))) << "the installation's link stays";
}

INSTANTIATE_TEST_SUITE_P(
    RcLocal, RemovedEntries,
    testing::Values(
        Removal{"stock-ubuntu.after", "stock-ubuntu", 0755, false, ""},
        Removal{"heredoc-holding-exit.after", "heredoc-holding-exit", 0755, false, ""},
        Removal{"continued-exit.after", "continued-exit", 0755, false, ""},
        Removal{"centos-link.after", "centos-link", 0750, true, ""},
        Removal{"entry-after-a-continued-line", nullptr, 0755, false,
                JOINS_ON_REMOVAL + "\t\tline 3: /usr/local/tesskit/run/tessgate &\n"},
        Removal{"entry-after-an-and", nullptr, 0755, false,
                JOINS_ON_REMOVAL + "\t\tline 3:   /usr/local/tesskit/run/tessguard > /dev/null 2>&1 &\n"},
        Removal{"entry-continued-by-the-owner", nullptr, 0700, false,
                JOINS_ON_REMOVAL + "\t\tline 2: /usr/local/tesskit/run/tessgate > /dev/null 2>&1 || \\\n"},
        Removal{"entry-in-a-here-document", nullptr, 0755, false,
                JOINS_ON_REMOVAL + "\t\tline 4: /usr/local/tesskit/run/tessgate &\n"},
        Removal{"entry-after-a-pipe", nullptr, 0755, false,
                JOINS_ON_REMOVAL + "\t\tline 3: /usr/local/tesskit/run/tessgate &\n"},
        Removal{"entry-in-single-quotes", nullptr, 0755, false,
                JOINS_ON_REMOVAL + "\t\tline 3: /usr/local/tesskit/run/tessgate &\n"},
        Removal{"entry-inside-a-block", nullptr, 0755, false,
                "[Warning] \"/etc/rc.local\" was left as it is: without the entries it would no longer parse.\n" +
                    BY_HAND + "\t\tline 3:   /usr/local/tesskit/run/tessgate &\n"}),
    [](const testing::TestParamInfo<Removal>& info) {
        std::string name = info.param.installed;
        for (char& letter : name) {
            if (letter == '-' || letter == '.') letter = '_';
        }
        return name;
    });

// Root's real crontab (its spool a tmpfs): the removal takes out the two
// lines the installer wrote and nothing else, whatever else names the
// installation's programs. The check's link that an archive installed
// before the package left goes too; an owner's file of that name stays.
TEST_F(PackageRemoval, RemovalTakesOnlyTheInstallersJobsAndLink) {
    tesstest::prepareCronSpool();
    fs::create_directories("/usr/local/sbin");
    fs::create_symlink(INSTALLATION + "/run/tesscheck", "/usr/local/sbin/tesscheck");
    fs::create_symlink(INSTALLATION + "/run/tessgate", "/usr/local/sbin/tessgate");
    fs::remove(STAND_INS + "/crontab");
    const std::string owners =
        "MAILTO=owner@example.org\n"
        "*/5 * * * * /usr/local/tesskit/run/tesscheck --json >/var/tmp/health.json\n"
        "30 3 * * * /usr/local/tesskit/run/tesspurge\n"
        "# 1 1 * * 0 /usr/local/tesskit/run/tessclock\n";
    const std::string table = "/tmp/table";
    writeFile(table, owners + "1 1 * * 0 /usr/local/tesskit/run/tessclock\n0 2 * * * /usr/local/tesskit/run/tesspurge\n");
    ASSERT_EQ(std::system(("crontab " + table).c_str()), 0);

    const tesstest::Outcome removal = removePackage();

    EXPECT_EQ(removal.status, 0) << removal.output;
    EXPECT_EQ(removal.output, "");
    const tesstest::Outcome listed = tesstest::runProgram(std::vector<std::string>{"/usr/bin/crontab", "-l"});
    EXPECT_EQ(listed.output, owners);
    EXPECT_FALSE(fs::exists(fs::symlink_status("/usr/local/sbin/tesscheck")));
    EXPECT_TRUE(fs::exists(fs::symlink_status("/usr/local/sbin/tessgate")));
}

// A syntax check that cannot be made (no room for its file) is no verdict:
// the stage fails with the reason and the file stays as it was.
TEST_F(BootStage, CheckThatCannotBeMadeFailsTheStage) {
    const std::string before = tesstest::readFixture(DATA + "stock-ubuntu");
    placeOwnersFile(before, 0755, false);
    tesstest::mountTmpfs("/tmp", "size=4k,mode=1777");
    writeFile("/tmp/filler", std::string(4096, 'x'));

    std::string output;
    const bool added = addBootEntries(output);

    EXPECT_FALSE(added) << output;
    expectContains(output, "[Error] Failed to edit \"/etc/rc.local\": ");
    expectContains(output, "No space left on device.\n" + MANUAL_BOOT_ENTRIES);
    EXPECT_EQ(readFile(RC_LOCAL), before);
}

}  // namespace
