// The distribution package's configure step decides whether the listener
// starts now: only on a booted guest (systemd running, or a sysvinit at a
// runlevel) whose policy-rc.d, where there is one, allows it, as an image
// builder's does not (an image build starts no service). The installer is a stand-in that records how it was
// asked; /etc, /usr/lib and /usr/sbin are overlays, /usr/local, /run, /tmp
// and /var/log tmpfs, so nothing of the host changes.
#include "InstalledPackage.h"
#include "Isolation.h"
#include "ProgramRun.h"
#include "TestFiles.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
namespace fs = std::filesystem;
using tesstest::readFile;
using tesstest::writeFile;

const std::string PACKAGED = "/usr/lib/tesskit";
const std::string STAND_INS = "/run/stand-ins";
const std::string ASKED = "/run/asked";
const std::string POLICY = "/usr/sbin/policy-rc.d";

void writeProgram(const std::string& path, const std::string& text) {
    writeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

struct Case {
    const char* name;
    bool systemd;           // /run/systemd/system there, with a systemctl
    const char* runlevel;   // what runlevel prints
    int policy;             // policy-rc.d's status, -1 for none
    const char* installer;  // the installer's options, as the configure step gave them
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class StartPolicy : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        tesstest::isolateGuestForInstaller();
        for (const std::string dir : {"/usr/lib", "/usr/sbin"}) tesstest::overlayDir(dir);
        tesstest::mountTmpfs("/var/log");
        fs::remove(POLICY);
        fs::remove_all(PACKAGED);
        fs::create_directories(PACKAGED);
        fs::create_directories(STAND_INS);
        fs::copy_file(std::string(TESS_SOURCE_DIR) + "/package/dist/tesspkg", PACKAGED + "/tesspkg");
        writeProgram(PACKAGED + "/tesskit_setup", "#!/bin/sh\necho \"$*\" >" + ASKED + "\n");
        fs::create_directories("/etc/tesskit");
        writeFile("/etc/tesskit/webserver.cfg.ini", "InternalLogLevel=2\n");
    }
};

TEST_P(StartPolicy, TheListenerStartsOnlyWhereTheGuestAllowsIt) {
    const Case& c = GetParam();
    if (c.systemd) fs::create_directories("/run/systemd/system");
    writeProgram(STAND_INS + "/systemctl", "#!/bin/sh\nexit 0\n");
    writeProgram(STAND_INS + "/runlevel", std::string("#!/bin/sh\necho '") + c.runlevel + "'\n");
    if (c.policy >= 0) {
        writeProgram(POLICY, "#!/bin/sh\necho \"$*\" >>/run/policy-asked\nexit " + std::to_string(c.policy) + "\n");
    }

    // As pid 1 of a pid namespace of its own: its root is then that of
    // pid 1, as on a booted guest.
    const tesstest::Outcome configured = tesstest::runProgram({PACKAGED + "/tesspkg", "configure"}, [] {
        ::setenv("PATH", (STAND_INS + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(125);
        const pid_t first = ::fork();
        if (first == 0) {
            if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(125);
            return;  // on to the configure step
        }
        ::_exit(tesstest::exitStatus(first));
    });

    EXPECT_EQ(configured.status, 0) << configured.output;
    EXPECT_EQ(readFile(ASKED), std::string(c.installer) + "\n") << configured.output;
    EXPECT_EQ(fs::read_symlink("/usr/local/tesskit"), PACKAGED);
    if (c.policy >= 0) {
        EXPECT_EQ(readFile("/run/policy-asked"), "tessgate start\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Guests, StartPolicy,
    testing::Values(Case{"systemd", true, "unknown", -1, "--packaged"},
                    Case{"systemd_policy_forbids", true, "unknown", 101, "--packaged --no-start"},
                    Case{"systemd_policy_allows", true, "unknown", 0, "--packaged"},
                    Case{"systemd_policy_allows_with_104", true, "unknown", 104, "--packaged"},
                    Case{"sysvinit_at_a_runlevel", false, "N 2", -1, "--packaged"},
                    Case{"sysvinit_policy_forbids", false, "N 2", 101, "--packaged --no-start"},
                    Case{"no_runlevel_yet", false, "unknown", -1, "--packaged --no-start"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
