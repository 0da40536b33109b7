// The installer run as a program on a private copy of a guest: /etc is an
// overlay, /usr/local, /tmp and root's crontab spool are tmpfs, so the host's
// own files are never touched.
#include "Isolation.h"
#include "LocalPort.h"
#include "ProgramRun.h"
#include "SetupUtils.h"
#include "TestFiles.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
namespace fs = std::filesystem;
using tesstest::readFile;
using tesstest::writeFile;
using tesstest::Outcome;

// The build's stage, bound into the private /etc: the build may itself lie
// under the /tmp that the tests hide.
const std::string STAGE = "/etc/tesskit-test-stage";
const std::string STAGED_SETUP = STAGE + "/tesskit_setup";
const std::string STAGED_PACKAGE = STAGE + "/tesskit";
const std::string INSTALLED = "/usr/local/tesskit";
const std::string INTERFACES = "/etc/network/interfaces";
const std::string IFCFG = "/etc/sysconfig/network-scripts/ifcfg-eth0";
const std::string NET_RULES = "/etc/udev/rules.d/70-persistent-net.rules";
const std::string RC_LOCAL = "/etc/rc.local";

const std::string BANNER =
    "\ntesskit_setup - tessary system client installer.\n"
    "tesskit_setup v1.2.5\n"
    "Copyright (C) Tessary. All rights reserved.\n";
const std::string NETWORK_LINE = "[Info] Configuring network interface. \n";
const std::string COPY_LINE = "[Info] Copying \"tesskit\" to \"/usr/local/tesskit\".\n";
const std::string CRON_LINE = "[Info] Adding jobs to cron. \n";
const std::string BOOT_LINE = "[Info] Adding boot entries to the startup file. \n";
const std::string COMPLETE_LINES = "[Info] Installation is complete.\n\n\n";
const std::string COMPLETE_RUN = BANNER + NETWORK_LINE + COPY_LINE + CRON_LINE + BOOT_LINE + COMPLETE_LINES;

const std::string DEBIAN_INTERFACES = "auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet dhcp\n";
const std::string CENTOS_IFCFG = "DEVICE=eth0\nBOOTPROTO=dhcp\nONBOOT=yes\n";
const std::string BOOT_ENTRIES =
    "setterm -blank -store\n"
    "/usr/local/tesskit/run/tessswap > /dev/null 2>&1\n"
    "/usr/local/tesskit/run/tessgate > /dev/null 2>&1 &\n";
const std::string CRON_JOBS =
    "1 1 * * 0 /usr/local/tesskit/run/tessclock\n"
    "0 2 * * * /usr/local/tesskit/run/tesspurge\n";

std::string shell(const std::string& cmd) {
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return output;
}

std::string rootCrontab() { return shell("crontab -l 2>/dev/null"); }

void setRootCrontab(const std::string& dir, const std::string& table) {
    writeFile(dir + "/table", table);
    ASSERT_EQ(std::system(("crontab " + dir + "/table").c_str()), 0);
}

bool listenerAnswers() {
    const int fd = tesstest::connectToLocalPort(8433);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

std::string linkTarget(const std::string& path) {
    std::error_code error;
    return fs::read_symlink(path, error).string();
}

// The installation's initialisation task leaves the listener running in this
// test's namespaces: stop everything the installed package started here.
void stopInstalledPrograms() {
    const std::string ownNet = linkTarget("/proc/self/ns/net");
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string proc = entry.path().string();
        if (linkTarget(proc + "/exe").rfind(INSTALLED + "/", 0) == 0 && linkTarget(proc + "/ns/net") == ownNet) {
            ::kill(std::stoi(pid), SIGKILL);
        }
    }
}

class InstallerOnGuest : public testing::Test {
protected:
    void SetUp() override {
        tesstest::overlayDir("/etc");
        fs::create_directory(STAGE);
        tesstest::bindMount(TESS_STAGE_DIR, STAGE);
        tesstest::mountTmpfs("/tmp");
        ::chmod("/tmp", 01777);
        tesstest::mountTmpfs("/usr/local");
        prepareCronSpool();
        for (const std::string& path : {INTERFACES, NET_RULES, RC_LOCAL, std::string("/etc/sysconfig")}) {
            fs::remove_all(path);
        }
        fs::create_directories("/etc/network");
        fs::create_directories("/etc/sysconfig/network-scripts");
        fs::create_directories("/etc/udev/rules.d");
        char pattern[] = "/tmp/installer-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch = pattern;
    }

    void TearDown() override { stopInstalledPrograms(); }

    static void prepareCronSpool() {
        tesstest::mountTmpfs("/var/spool/cron");
        const std::string spool = "/var/spool/cron/crontabs";
        const struct group* crontab = ::getgrnam("crontab");
        ASSERT_NE(crontab, nullptr);
        ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
        ASSERT_EQ(::chown(spool.c_str(), 0, crontab->gr_gid), 0);
        ASSERT_EQ(::chmod(spool.c_str(), 01730), 0);
    }

    // On the private /tmp, which goes away with the test's namespace.
    std::string scratch;
};

TEST_F(InstallerOnGuest, NetworkFilesOfEachGuestFamily) {
    struct Case {
        const char* name;
        bool debian;
        bool centos;
        int status;
    };
    const Case cases[] = {
        {"neither", false, false, 1}, {"debian", true, false, 0}, {"centos", false, true, 0}, {"both", true, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(INTERFACES);
        fs::remove_all(IFCFG);
        writeFile(NET_RULES, "SUBSYSTEM==\"net\", NAME=\"eth1\"\n");
        writeFile(RC_LOCAL, "#!/bin/sh\n");
        if (c.debian) writeFile(INTERFACES, "iface eth1 inet static\n  address 10.0.0.2\n");
        if (c.centos) writeFile(IFCFG, "DEVICE=eth1\nBOOTPROTO=static\nIPADDR=10.0.0.2\n");

        const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        EXPECT_EQ(readFile(NET_RULES), "\n");
        EXPECT_EQ(fs::exists(INTERFACES) ? readFile(INTERFACES) : "absent", c.debian ? DEBIAN_INTERFACES : "absent");
        EXPECT_EQ(fs::exists(IFCFG) ? readFile(IFCFG) : "absent", c.centos ? CENTOS_IFCFG : "absent");
        if (c.status == 1) {
            EXPECT_EQ(outcome.output, BANNER + NETWORK_LINE +
                                          "[Error] The network interface configuration file not found.\n"
                                          "[Error] tesskit_setup only support CentOS, Red Hat, Debian and Ubuntu \n");
            EXPECT_FALSE(fs::exists(INSTALLED));
        } else {
            EXPECT_EQ(outcome.output.substr(0, COMPLETE_RUN.size()), COMPLETE_RUN);
        }
    }
}

// The rc.local and crontab of an earlier installation, with a line of
// another program each: a complete run, then a second one.
TEST_F(InstallerOnGuest, CompleteRunsReplaceEarlierEntries) {
    writeFile(INTERFACES, "auto eth0\n");
    writeFile(RC_LOCAL,
              "#!/bin/sh -e\ntouch /var/lock/subsys/local\n# tessgate starts here\n"
              "/usr/local/tesskit/run/tessgate &\nexit 0\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    setRootCrontab(scratch, "*/5 * * * * /usr/bin/backup --quick\n30 4 * * * /usr/local/tesskit/run/tesspurge\n");

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(outcome.output.substr(0, COMPLETE_RUN.size()), COMPLETE_RUN);
        EXPECT_EQ(readFile(RC_LOCAL), "#!/bin/sh -e\ntouch /var/lock/subsys/local\n" + BOOT_ENTRIES);
        EXPECT_EQ(fs::status(RC_LOCAL).permissions(), fs::perms(0755));
        EXPECT_EQ(rootCrontab(), "*/5 * * * * /usr/bin/backup --quick\n" + CRON_JOBS);
        EXPECT_EQ(readFile(INSTALLED + "/run/webserver.cfg.ini"), readFile(STAGED_PACKAGE + "/run/webserver.cfg.ini"));
        // The initialisation task ran and left the installed listener answering.
        EXPECT_TRUE(listenerAnswers());
        EXPECT_TRUE(fs::is_directory(INSTALLED + "/run/run_logs"));
    }
}

TEST_F(InstallerOnGuest, CentOSRcLocalLinkAndModeSurvive) {
    writeFile(IFCFG, "DEVICE=eth0\n");
    fs::create_directories("/etc/rc.d");
    writeFile("/etc/rc.d/rc.local", "#!/bin/bash\ntouch /var/lock/subsys/local\n");
    ::chmod("/etc/rc.d/rc.local", 0750);
    fs::create_symlink("rc.d/rc.local", RC_LOCAL);

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(linkTarget(RC_LOCAL), "rc.d/rc.local");
    EXPECT_EQ(readFile("/etc/rc.d/rc.local"), "#!/bin/bash\ntouch /var/lock/subsys/local\n" + BOOT_ENTRIES);
    EXPECT_EQ(fs::status("/etc/rc.d/rc.local").permissions(), fs::perms(0750));
    EXPECT_EQ(readFile(IFCFG), CENTOS_IFCFG);
}

TEST_F(InstallerOnGuest, WithoutRcLocalPrintsTheEntriesToAddByHand) {
    writeFile(INTERFACES, "auto eth0\n");

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, BANNER + NETWORK_LINE + COPY_LINE + CRON_LINE + BOOT_LINE +
                                  "[Warning] Failed to add boot entries.\n"
                                  "\tPlease manually add boot entries: \n"
                                  "\t\tsetterm -blank -store\n"
                                  "\t\t/usr/local/tesskit/run/tessswap > /dev/null 2>&1\n"
                                  "\t\t/usr/local/tesskit/run/tessgate > /dev/null 2>&1 &\n"
                                  "[Waring] Installation is incomplete.\n\n");
    EXPECT_FALSE(fs::exists(RC_LOCAL));
    EXPECT_EQ(rootCrontab(), CRON_JOBS);
}

// A package that cannot be installed leaves the working installation, the
// crontab and rc.local as they were.
TEST_F(InstallerOnGuest, UnusablePackageKeepsTheInstallation) {
    writeFile(INTERFACES, "auto eth0\n");
    writeFile(RC_LOCAL, "exit 0\n");
    setRootCrontab(scratch, "0 2 * * * /usr/local/tesskit/run/tesspurge --old\n");
    const std::string alone = scratch + "/alone";
    fs::create_directories(alone);
    fs::copy_file(STAGED_SETUP, alone + "/tesskit_setup");
    struct Case {
        const char* name;
        std::string installer;
        std::string error;
    };
    const Case cases[] = {
        {"missing", alone + "/tesskit_setup", "[Error] \"" + alone + "/tesskit\" not found.\n"},
        {"the installation itself", "/usr/local/tesskit_setup",
         "[Error] \"/usr/local/tesskit\" lies inside \"/usr/local/tesskit\" and cannot replace it.\n"},
    };
    fs::copy(STAGED_PACKAGE, INSTALLED, fs::copy_options::recursive);
    fs::copy_file(STAGED_SETUP, "/usr/local/tesskit_setup");
    writeFile(INSTALLED + "/run/marker", "working installation\n");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = tesstest::runProgram(c.installer);

        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, BANNER + NETWORK_LINE + COPY_LINE + c.error);
        EXPECT_EQ(readFile(INSTALLED + "/run/marker"), "working installation\n");
        EXPECT_TRUE(fs::exists(INSTALLED + "/run/tessgate"));
        EXPECT_EQ(readFile(RC_LOCAL), "exit 0\n");
        EXPECT_EQ(rootCrontab(), "0 2 * * * /usr/local/tesskit/run/tesspurge --old\n");
    }
}

// An installation directory that cannot be removed (here a mount point)
// is emptied and filled, not given a nested copy of the package.
TEST_F(InstallerOnGuest, InstallationDirectoryThatStaysIsFilledInPlace) {
    writeFile(INTERFACES, "auto eth0\n");
    writeFile(RC_LOCAL, "");
    tesstest::mountTmpfs(INSTALLED);
    writeFile(INSTALLED + "/stale", "old\n");

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(fs::exists(INSTALLED + "/run/tessgate"));
    EXPECT_FALSE(fs::exists(INSTALLED + "/tesskit"));
    EXPECT_FALSE(fs::exists(INSTALLED + "/stale"));
}

TEST_F(InstallerOnGuest, SymbolicLinkFromElsewhereFindsThePackageBesideTheRealProgram) {
    writeFile(INTERFACES, "auto eth0\n");
    writeFile(RC_LOCAL, "");
    const std::string elsewhere = scratch + "/elsewhere";
    fs::create_directories(elsewhere + "/tesskit/run");
    writeFile(elsewhere + "/tesskit/run/decoy", "not the package\n");
    fs::create_symlink(STAGED_SETUP, elsewhere + "/setup");

    const Outcome outcome = tesstest::runProgram(elsewhere + "/setup", [&] { (void)::chdir(elsewhere.c_str()); });

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(fs::exists(INSTALLED + "/run/tessinit"));
    EXPECT_FALSE(fs::exists(INSTALLED + "/run/decoy"));
}

TEST_F(InstallerOnGuest, NonRootChangesNothing) {
    writeFile(INTERFACES, "auto eth1\n");
    writeFile(RC_LOCAL, "exit 0\n");

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP, [] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    });

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "[Error] Only superuser(root) can run me.\n");
    EXPECT_EQ(readFile(INTERFACES), "auto eth1\n");
    EXPECT_EQ(readFile(RC_LOCAL), "exit 0\n");
    EXPECT_FALSE(fs::exists(INSTALLED));
    EXPECT_EQ(rootCrontab(), "");
}

TEST_F(InstallerOnGuest, OtherSystemIsRefusedWithStatusZero) {
    writeFile(INTERFACES, "auto eth1\n");
    writeFile(scratch + "/uname", "#!/bin/sh\necho FreeBSD\n");
    ::chmod((scratch + "/uname").c_str(), 0755);
    const std::string path = scratch + ":" + std::getenv("PATH");

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP, [&] { ::setenv("PATH", path.c_str(), 1); });

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, BANNER + "[Error] You must run this on linux system. \n");
    EXPECT_EQ(readFile(INTERFACES), "auto eth1\n");
    EXPECT_FALSE(fs::exists(INSTALLED));
}

// A package whose initialisation task fails: installed all the same, but the
// status says so; the task runs exactly once.
TEST_F(InstallerOnGuest, FailingInitialisationTaskGivesStatusTwo) {
    writeFile(INTERFACES, "auto eth0\n");
    writeFile(RC_LOCAL, "");
    const std::string copy = scratch + "/copy";
    fs::create_directories(copy);
    fs::copy_file(STAGED_SETUP, copy + "/tesskit_setup");
    fs::copy(STAGED_PACKAGE, copy + "/tesskit", fs::copy_options::recursive);
    const std::string runs = scratch + "/init-runs";
    writeFile(copy + "/tesskit/run/tessinit", "#!/bin/sh\necho ran >>" + runs + "\necho 'init failed'\nexit 3\n");

    const Outcome outcome = tesstest::runProgram(copy + "/tesskit_setup");

    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.output,
              COMPLETE_RUN + "init failed\n[Warning] The initialisation task \"/usr/local/tesskit/run/tessinit\" failed.\n");
    EXPECT_EQ(readFile(runs), "ran\n");
    EXPECT_EQ(readFile(RC_LOCAL), BOOT_ENTRIES);
}

// root's table passes through a file of the installer's own: a link planted
// at the old fixed name is neither followed nor left to others.
TEST_F(InstallerOnGuest, CrontabPassesThroughAPrivateFile) {
    writeFile(INTERFACES, "auto eth0\n");
    writeFile(RC_LOCAL, "");
    fs::create_symlink("/etc/planted", "/tmp/crontab.tmp");
    setRootCrontab(scratch, "15 * * * * /usr/bin/other\n");

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_FALSE(fs::exists("/etc/planted"));
    EXPECT_EQ(rootCrontab(), "15 * * * * /usr/bin/other\n" + CRON_JOBS);
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        EXPECT_EQ(entry.path().filename().string().rfind("tesskit_setup.", 0), std::string::npos) << entry.path();
    }
}

// With command output silenced by suffix instead of a closed standard error,
// the listing of root's table must still reach the file being edited.
TEST_F(InstallerOnGuest, CronJobsKeepOtherLinesWhenOutputIsSilencedBySuffix) {
    setRootCrontab(scratch, "15 * * * * /usr/bin/other\n1 1 * * 0 /usr/local/tesskit/run/tessclock\n");
    B_REDIRECT_TO_STDERR = false;

    add_cron_jobs();
    add_cron_jobs();

    B_REDIRECT_TO_STDERR = true;
    EXPECT_EQ(rootCrontab(), "15 * * * * /usr/bin/other\n" + CRON_JOBS);
}
}  // namespace
