// The installer run as a program on a private copy of a guest: /etc and
// /usr/sbin are overlays, /usr/local, /tmp, /run and root's crontab spool are
// tmpfs, /sys shows this test's own network card, so the host's own files
// are never touched.
#include "InstalledPackage.h"
#include "Isolation.h"
#include "LocalPort.h"
#include "ProgramRun.h"
#include "SetupStages.h"
#include "SetupUtils.h"
#include "TestFiles.h"
#include "Wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using tesstest::readFile;
using tesstest::writeFile;
using tesstest::Outcome;
using tesstest::INSTALLED;
using tesstest::STAGE;
using tesstest::commandLine;
using tesstest::linkTarget;
using tesstest::ownNetworkProcesses;
using tesstest::prepareCronSpool;
using tesstest::stopInstalledPrograms;

// The build's stage, bound into the private /etc: the build may itself lie
// under the /tmp that the tests hide.
const std::string STAGED_SETUP = STAGE + "/tesskit_setup";
const std::string STAGED_PACKAGE = STAGE + "/tesskit";
const std::string INTERFACES = "/etc/network/interfaces";
const std::string IFCFG = "/etc/sysconfig/network-scripts/ifcfg-eth0";
const std::string NET_RULES = "/etc/udev/rules.d/70-persistent-net.rules";
const std::string RC_LOCAL = "/etc/rc.local";
const std::string UNITS = "/etc/systemd/system";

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
// On a guest without systemd; where its units are installed, the entries
// leave the start to them whenever systemd runs.
const std::string BOOT_ENTRIES =
    "/usr/local/tesskit/run/tessguard > /dev/null 2>&1 &\n"
    "setterm -blank -store || true\n"
    "/usr/local/tesskit/run/tessswap > /dev/null 2>&1 || true\n";
const std::string BOOT_ENTRIES_BESIDE_UNITS =
    "[ -d /run/systemd/system ] || /usr/local/tesskit/run/tessguard > /dev/null 2>&1 &\n"
    "setterm -blank -store || true\n"
    "[ -d /run/systemd/system ] || /usr/local/tesskit/run/tessswap > /dev/null 2>&1 || true\n";
const std::string MANUAL_BOOT_ENTRIES =
    "\tPlease manually add boot entries: \n"
    "\t\t/usr/local/tesskit/run/tessguard > /dev/null 2>&1 &\n"
    "\t\tsetterm -blank -store || true\n"
    "\t\t/usr/local/tesskit/run/tessswap > /dev/null 2>&1 || true\n"
    "[Waring] Installation is incomplete.\n\n";
const std::string NO_BOOT_START =
    "[Warning] tessgate will not start at the next boot until the boot entries above are added.\n";
const std::string WANTS = "/etc/systemd/system/multi-user.target.wants";
const std::string CRON_JOBS =
    "1 1 * * 0 /usr/local/tesskit/run/tessclock\n"
    "0 2 * * * /usr/local/tesskit/run/tesspurge\n";

std::string rootCrontab() { return tesstest::runShell("crontab -l 2>/dev/null").output; }

// The lines that tell about the copy of a rewritten network file, an old
// listener stopped, an rc.local made executable and the new listener's pid
// depend on what the guest had before: they are checked apart.
std::string withoutRunNotes(const std::string& output) {
    static const std::regex notes(
        "\\[Info\\] (\"/etc/[^\"]*\" now configures eth0|Stopped the running|\"/etc/rc.local\" was not executable|"
        "tessgate is running)[^\n]*\n");
    return std::regex_replace(output, notes, "");
}

std::string rewriteNote(const std::string& path) {
    return "[Info] \"" + path + "\" now configures eth0 by DHCP; its former content is in \"" + path;
}

void expectContains(const std::string& output, const std::string& part) {
    EXPECT_NE(output.find(part), std::string::npos) << "wanted:\n" << part << "\nin:\n" << output;
}

// The copy kept of a rewritten file: its only sibling named path.*.bak.
std::string keptCopy(const std::string& path) {
    const fs::path file(path);
    std::string found;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(file.filename().string() + ".", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".bak") == 0) {
            found += (found.empty() ? "" : " ") + entry.path().string();
        }
    }
    return found;
}

void setRootCrontab(const std::string& dir, const std::string& table) {
    writeFile(dir + "/table", table);
    ASSERT_EQ(std::system(("crontab " + dir + "/table").c_str()), 0);
}

bool listenerAnswers() {
    const int fd = tesstest::connectToLocalPort(8433);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// The page, whole: a connection alone the keeper's socket takes while no
// listener runs.
bool pageServed() {
    const int fd = tesstest::connectToLocalPort(8433);
    if (fd < 0) return false;
    struct timeval timeout = {10, 0};
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return false;
    }
    const std::string answer = tesstest::readAll(fd);
    return answer.rfind("HTTP/1.0 200 ", 0) == 0 && answer.find("</html>") != std::string::npos;
}

// Its program under the installation's name or a tree beside it.
bool runsInstalledListener(const std::string& proc) {
    const std::string program = linkTarget(proc + "/exe");
    return program.rfind(INSTALLED, 0) == 0 && program.find("/run/tessgate") != std::string::npos;
}

// The /proc directory of a process's parent, whose id is the fourth field
// of stat, after the name in parentheses.
std::string parentOf(const std::string& proc) {
    const std::string stat = readFile(proc + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    return "/proc/" + parent;
}

// The installed listeners running in this test's network namespace; a
// listener's child that has not yet become its worker is none.
std::vector<pid_t> installedListeners() {
    std::vector<pid_t> found;
    for (const std::string& proc : ownNetworkProcesses()) {
        if (runsInstalledListener(proc) && !runsInstalledListener(parentOf(proc))) {
            found.push_back(std::stoi(proc.substr(proc.rfind('/') + 1)));
        }
    }
    return found;
}

bool isKeeper(const std::string& proc) {
    return commandLine(proc).rfind(INSTALLED + "/run/tessguard", 0) == 0;
}

// Only this test's keeper: another test's runs beside it, in its own namespaces.
bool keeperRuns() {
    const std::vector<std::string> procs = ownNetworkProcesses();
    return std::any_of(procs.begin(), procs.end(), isKeeper);
}

// The keeper waits for the listener it started: it has looked at the port.
bool keeperOwnsTheListener() {
    const std::vector<pid_t> listeners = installedListeners();
    return std::any_of(listeners.begin(), listeners.end(),
                       [](pid_t listener) { return isKeeper(parentOf("/proc/" + std::to_string(listener))); });
}

// The trees beside the installation that its link may lead to.
std::vector<std::string> treesBeside() {
    std::vector<std::string> trees;
    for (const auto& entry : fs::directory_iterator("/usr/local")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("tesskit-", 0) == 0) trees.push_back(name);
    }
    return trees;
}

// The pid of the listener running from the installation in this test's
// namespaces, or 0.
pid_t installedListener() {
    const std::vector<pid_t> listeners = installedListeners();
    return listeners.empty() ? 0 : listeners.front();
}

// A program run under strace: LeakSanitizer cannot work under ptrace and
// would end it with status 1.
Outcome runTraced(const std::vector<std::string>& argv) {
    return tesstest::runProgram(argv, [] { ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1); });
}

// A copy of the staged installer and package in dir, for packages that
// differ from the build's.
std::string copyOfPackage(const std::string& dir) {
    fs::create_directories(dir);
    fs::copy_file(STAGED_SETUP, dir + "/tesskit_setup");
    fs::copy(STAGED_PACKAGE, dir + "/tesskit", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return dir + "/tesskit_setup";
}

class InstallerOnGuest : public testing::Test {
protected:
    void SetUp() override {
        tesstest::isolateGuestForInstaller();
        tesstest::overlayDir("/usr/sbin");
        fs::remove("/usr/sbin/init");
        prepareCronSpool();
        prepareNetworkCard("eth0");
        // Whatever manages this machine's own network is not the guest's.
        for (const std::string& path :
             {INTERFACES, NET_RULES, RC_LOCAL, std::string("/etc/sysconfig"), std::string("/etc/netplan"),
              std::string("/etc/systemd/network"), std::string("/etc/NetworkManager"),
              WANTS + "/NetworkManager.service", WANTS + "/systemd-networkd.service"}) {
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

    // The guest's card, as the kernel shows it in this test's own network
    // namespace: /sys shows the namespace that mounts it.
    static void prepareNetworkCard(const std::string& name) {
        ASSERT_EQ(std::system(("ip link add " + name + " type veth peer name vpeer0").c_str()), 0);
        ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    }

    // The guest's init is systemd (not running): /sbin/init leads to a
    // program named so.
    void pretendSystemd() {
        writeFile(scratch + "/systemd", "");
        fs::create_symlink(scratch + "/systemd", "/usr/sbin/init");
    }

    // On the private /tmp, which goes away with the test's namespace.
    std::string scratch;
};

// Makes an empty file and the directories it needs; gives what to remove
// afterwards: the first directory made, or the file itself.
std::string makeWithDirectories(const std::string& file) {
    fs::path made = file;
    for (fs::path dir = made.parent_path(); !fs::exists(dir); dir = dir.parent_path()) made = dir;
    fs::create_directories(fs::path(file).parent_path());
    writeFile(file, "");
    return made.string();
}

// Runs the installer as in a chroot: its root is not that of pid 1 of its
// pid namespace, a process whose root is otherRoot. The installer sees that
// namespace's /proc, and whatever it started ends with the namespace.
Outcome runSetupInChroot(const std::string& otherRoot) {
    return tesstest::runProgram(STAGED_SETUP, [&] {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(125);
        const pid_t first = ::fork();
        if (first == 0) {
            // Ends with the test's child, and with it the whole namespace.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::chroot(otherRoot.c_str()) != 0) ::_exit(125);
            for (;;) ::pause();
        }
        const pid_t setup = ::fork();
        if (setup == 0) {
            if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(125);
            return;  // on to the installer
        }
        const int status = tesstest::exitStatus(setup);
        ::kill(first, SIGKILL);
        ::_exit(status);
    });
}

// How the installer meets the guest: booted; without /sys, as in a chroot
// that mounts none; or in a chroot that shows the preparing machine's /sys
// and /run.
enum class Seen { Booted, NoSys, Chroot };

// Which files a guest's network is configured in decides: ifupdown and
// network-scripts files are rewritten for eth0, unless the interfaces carry
// predictable names (seen in /sys on a booted guest, else named in the
// files); a guest that another manager keeps is left as it is. In a chroot
// the card, NetworkManager and networkd that /sys and /run show are not the
// image's.
TEST_F(InstallerOnGuest, NetworkStageFollowsTheGuestsManager) {
    struct Case {
        const char* name;
        const char* card;
        Seen seen;
        const char* debian;  // the interfaces file, or none
        bool centos;
        std::vector<std::string> managerFiles;
        int status;
        bool rewritten;
        std::string note;  // the line after the stage's own
    };
    const char* eth1Static = "iface eth1 inet static\n  address 10.0.0.2\n";
    const char* ens3Only = "source /etc/network/interfaces.d/*\nauto lo\niface lo inet loopback\nallow-hotplug ens3\n";
    const std::string predictable =
        "): /etc/network/interfaces, /etc/sysconfig/network-scripts/ifcfg-eth0 and "
        "/etc/udev/rules.d/70-persistent-net.rules were left as they are.\n";
    const std::string networkd = WANTS + "/systemd-networkd.service";
    const std::string ifcfgEns3 = "/etc/sysconfig/network-scripts/ifcfg-ens3";
    const std::string configuredEns3 = "[Warning] No interface of this guest is named eth0 (configured: ens3" + predictable;
    const Seen booted = Seen::Booted, chroot = Seen::Chroot;
    const auto managedBy = [](const std::string& manager) {
        return "[Info] The network of this guest is managed by " + manager +
               ": its configuration was left as it is.\n";
    };
    const Case cases[] = {
        {"neither", "eth0", booted, nullptr, false, {}, 1, false, ""},
        {"debian", "eth0", booted, eth1Static, false, {}, 0, true, ""},
        {"centos", "eth0", booted, nullptr, true, {}, 0, true, ""},
        {"both", "eth0", booted, eth1Static, true, {}, 0, true, ""},
        {"stale persistent name", "eth1", booted, eth1Static, false, {}, 0, true, ""},
        {"predictable name", "ens3", booted, eth1Static, true, {}, 0, false,
         "[Warning] No interface of this guest is named eth0 (found: ens3, vpeer0" + predictable},
        {"predictable name, no file", "ens3", booted, nullptr, false, {}, 0, false,
         "[Warning] No interface of this guest is named eth0 (found: ens3, vpeer0" + predictable},
        {"systemd-networkd", "eth0", booted, nullptr, false, {"/etc/systemd/network/20-eth0.network", networkd}, 0,
         false, managedBy("systemd-networkd")},
        {"netplan, lo-only interfaces file", "eth0", booted, "auto lo\niface lo inet loopback\n", false,
         {"/etc/netplan/50-cloud-init.yaml"}, 0, false, managedBy("netplan")},
        {"NetworkManager", "eth0", booted, nullptr, false, {WANTS + "/NetworkManager.service"}, 0, false,
         managedBy("NetworkManager")},
        {"networkd files, networkd not enabled", "eth0", booted, nullptr, false, {"/etc/systemd/network/20-eth0.network"},
         1, false, ""},
        {"ifupdown keeps eth0 beside netplan", "eth0", booted, eth1Static, false, {"/etc/netplan/01.yaml"}, 0, true, ""},
        {"systemd-networkd running", "eth0", booted, nullptr, false,
         {"/etc/systemd/network/20-eth0.network", "/run/systemd/netif/state"}, 0, false, managedBy("systemd-networkd")},
        {"no /sys, predictable name in the file", "eth0", Seen::NoSys, ens3Only, false, {}, 0, false, configuredEns3},
        {"no /sys, eth1 in the file", "eth0", Seen::NoSys, eth1Static, false, {}, 0, true, ""},
        {"chroot, the machine's ens3 beside an eth1 file", "ens3", chroot, eth1Static, true, {}, 0, true, ""},
        {"chroot, the machine's eth0 beside an ens3 file", "eth0", chroot, ens3Only, false, {}, 0, false,
         configuredEns3},
        {"chroot, only ifcfg-ens3", "eth0", chroot, nullptr, false, {ifcfgEns3}, 0, false, configuredEns3},
        {"chroot, ifcfg-ens3 and a copy of an old ifcfg-eth0", "eth0", chroot, nullptr, false,
         {ifcfgEns3, "/etc/sysconfig/network-scripts/ifcfg-eth0.bak"}, 0, false, configuredEns3},
        {"chroot, the machine's networkd running", "eth0", chroot, nullptr, false,
         {"/etc/systemd/network/20-eth0.network", "/run/systemd/netif/state"}, 1, false, ""},
        {"chroot, the machine's NetworkManager running", "eth0", chroot, nullptr, false,
         {"/run/NetworkManager/NetworkManager.pid"}, 1, false, ""},
        {"chroot, NetworkManager enabled in the image", "eth0", chroot, nullptr, false,
         {WANTS + "/NetworkManager.service"}, 0, false, managedBy("NetworkManager")},
    };
    const std::string oldCentos = "DEVICE=eth1\nBOOTPROTO=static\nIPADDR=10.0.0.2\n";
    const std::string oldRules = "SUBSYSTEM==\"net\", NAME=\"eth1\"\n";
    std::string card = "eth0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (card != c.card) {
            ASSERT_EQ(std::system(("ip link set " + card + " name " + c.card).c_str()), 0);
            card = c.card;
        }
        for (const std::string& path : {INTERFACES, IFCFG}) {
            for (const std::string& copy : {path, keptCopy(path)}) fs::remove(copy);
        }
        stopInstalledPrograms();
        fs::remove_all(INSTALLED);
        writeFile(NET_RULES, oldRules);
        writeFile(RC_LOCAL, "#!/bin/sh\n");
        if (c.debian != nullptr) writeFile(INTERFACES, c.debian);
        if (c.centos) writeFile(IFCFG, oldCentos);
        std::vector<std::string> made;
        for (const std::string& file : c.managerFiles) made.push_back(makeWithDirectories(file));
        if (c.seen == Seen::NoSys) tesstest::mountTmpfs("/sys");

        const Outcome outcome = c.seen == Seen::Chroot ? runSetupInChroot(scratch) : tesstest::runProgram(STAGED_SETUP);

        if (c.seen == Seen::NoSys) {
            ASSERT_EQ(::umount("/sys"), 0);
        }
        for (const std::string& path : made) fs::remove_all(path);
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        EXPECT_EQ(readFile(NET_RULES), c.rewritten ? "\n" : oldRules);
        const std::string debianNow = c.rewritten ? DEBIAN_INTERFACES : (c.debian ? c.debian : "");
        const std::string centosNow = c.rewritten ? CENTOS_IFCFG : oldCentos;
        EXPECT_EQ(fs::exists(INTERFACES) ? readFile(INTERFACES) : "absent", c.debian ? debianNow : "absent");
        EXPECT_EQ(fs::exists(IFCFG) ? readFile(IFCFG) : "absent", c.centos ? centosNow : "absent");
        // What a rewrite replaced is kept beside the file.
        EXPECT_EQ(keptCopy(INTERFACES).empty() ? "none" : readFile(keptCopy(INTERFACES)),
                  c.debian && c.rewritten ? c.debian : "none");
        EXPECT_EQ(keptCopy(IFCFG).empty() ? "none" : readFile(keptCopy(IFCFG)),
                  c.centos && c.rewritten ? oldCentos : "none");
        if (c.status == 1) {
            EXPECT_EQ(outcome.output, BANNER + NETWORK_LINE +
                                          "[Error] The network interface configuration file not found.\n"
                                          "[Error] tesskit_setup only support CentOS, Red Hat, Debian and Ubuntu \n");
            EXPECT_FALSE(fs::exists(INSTALLED));
        } else {
            const std::string rest = COMPLETE_RUN.substr(BANNER.size() + NETWORK_LINE.size());
            EXPECT_EQ(withoutRunNotes(outcome.output).substr(0, COMPLETE_RUN.size() + c.note.size()),
                      BANNER + NETWORK_LINE + c.note + rest);
            if (c.debian && c.rewritten) expectContains(outcome.output, rewriteNote(INTERFACES));
        }
    }
}

// No booted system runs without /proc: where none is mounted, as in most
// chroots where an image is prepared, the image's files decide, not the
// card that /sys shows.
TEST_F(InstallerOnGuest, WithoutProcTheImagesFilesDecideTheNetwork) {
    writeFile(INTERFACES, "auto ens3\niface ens3 inet dhcp\n");
    const auto action = [](bool withProc) {
        return tesstest::statusInChild([withProc] {
            if (!withProc && (::unshare(CLONE_NEWNS) != 0 || ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)) {
                return -1;
            }
            ::freopen("/dev/null", "w", stdout);
            return static_cast<int>(check_network_interface());
        });
    };
    EXPECT_EQ(action(false), static_cast<int>(NetworkAction::Leave));
    EXPECT_EQ(action(true), static_cast<int>(NetworkAction::Rewrite));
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
        EXPECT_EQ(withoutRunNotes(outcome.output).substr(0, COMPLETE_RUN.size()), COMPLETE_RUN);
        EXPECT_EQ(readFile(RC_LOCAL), "#!/bin/sh -e\n" + BOOT_ENTRIES + "touch /var/lock/subsys/local\nexit 0\n");
        EXPECT_EQ(fs::status(RC_LOCAL).permissions(), fs::perms(0755));
        EXPECT_EQ(rootCrontab(), "*/5 * * * * /usr/bin/backup --quick\n" + CRON_JOBS);
        EXPECT_EQ(readFile(INSTALLED + "/run/webserver.cfg.ini"), readFile(STAGED_PACKAGE + "/run/webserver.cfg.ini"));
        // The initialisation task ran and left the installed listener answering.
        EXPECT_TRUE(listenerAnswers());
        EXPECT_TRUE(fs::is_directory(INSTALLED + "/run/run_logs"));
    }
}

// The platform's addresses given to the installer become the settings'
// AllowFrom, which an upgrade without the option keeps; an unreadable entry
// refuses the install before anything changes.
TEST_F(InstallerOnGuest, AllowFromGivenToTheInstallerIsCheckedFirstAndKept) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh -e\nexit 0\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    const std::string settings = INSTALLED + "/run/webserver.cfg.ini";

    Outcome outcome = tesstest::runProgram({STAGED_SETUP, "--allow-from", "192.0.2.1,10.0.0.0/33"});
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    expectContains(outcome.output, "[Error] --allow-from: \"10.0.0.0/33\" is not an IPv4 address (a.b.c.d) or "
                                   "network (a.b.c.d/n); nothing was changed.\n");
    EXPECT_FALSE(fs::exists(INSTALLED));
    EXPECT_EQ(readFile(RC_LOCAL), "#!/bin/sh -e\nexit 0\n");
    EXPECT_EQ(tesstest::runProgram({STAGED_SETUP, "--allow-from"}).status, 1);

    outcome = tesstest::runProgram({STAGED_SETUP, "--allow-from", "192.0.2.1,127.0.0.0/8"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    expectContains(outcome.output, "[Info] Only 192.0.2.1,127.0.0.0/8 may connect to tessgate (AllowFrom in \"" +
                                       settings + "\").\n");
    EXPECT_EQ(readFile(settings), readFile(STAGED_PACKAGE + "/run/webserver.cfg.ini") + "AllowFrom=192.0.2.1,127.0.0.0/8\n");
    EXPECT_TRUE(listenerAnswers());

    outcome = tesstest::runProgram(STAGED_SETUP);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(readFile(settings), readFile(STAGED_PACKAGE + "/run/webserver.cfg.ini") + "AllowFrom=192.0.2.1,127.0.0.0/8\n");

    // A key set twice by hand: one line, in the first one's place.
    writeFile(settings, "AllowFrom=\nInternalLogLevel=2\nAllowFrom=192.0.2.1\n");
    outcome = tesstest::runProgram({STAGED_SETUP, "--allow-from=127.0.0.1"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(readFile(settings), "AllowFrom=127.0.0.1\nInternalLogLevel=2\n");
    EXPECT_TRUE(listenerAnswers());
}

// An upgrade over an installation whose listener runs a program already
// deleted (as the old installer's "rm -rf" left it): that listener is
// stopped and the new one serves; a program of the same name elsewhere is
// left alone.
TEST_F(InstallerOnGuest, UpgradeStopsOnlyTheInstallationsListener) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    fs::copy(STAGED_PACKAGE, INSTALLED, fs::copy_options::recursive);
    const std::string elsewhere = scratch + "/elsewhere/tessgate";
    fs::create_directories(scratch + "/elsewhere");
    fs::copy_file("/bin/sleep", elsewhere);
    const pid_t bystander = tesstest::startProgram(elsewhere, {"tessgate", "60"});
    const pid_t old = tesstest::startProgram({INSTALLED + "/run/tessgate"}, [] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
    });
    ASSERT_TRUE(tesstest::waitFor([] { return listenerAnswers(); }));
    fs::remove(INSTALLED + "/run/tessgate");
    ASSERT_EQ(linkTarget("/proc/" + std::to_string(old) + "/exe"), INSTALLED + "/run/tessgate (deleted)");

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    expectContains(outcome.output, "[Info] Stopped the running \"/usr/local/tesskit/run/tessgate\".\n");
    int status = 0;
    EXPECT_EQ(::waitpid(old, &status, WNOHANG), old);
    EXPECT_TRUE(listenerAnswers());
    EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "a program of the same name elsewhere was stopped";
    // The directory of the earlier version is now a link to a tree beside it.
    EXPECT_EQ(treesBeside(), std::vector<std::string>{linkTarget(INSTALLED)});
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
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
    EXPECT_EQ(readFile("/etc/rc.d/rc.local"), "#!/bin/bash\n" + BOOT_ENTRIES + "touch /var/lock/subsys/local\n");
    EXPECT_EQ(fs::status("/etc/rc.d/rc.local").permissions(), fs::perms(0750));
    EXPECT_EQ(readFile(IFCFG), CENTOS_IFCFG);
}

TEST_F(InstallerOnGuest, WithoutRcLocalOrSystemdPrintsTheEntriesToAddByHand) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 1);
    // The listener runs all the same: the guest is not left without a way in.
    EXPECT_EQ(outcome.output.substr(0, outcome.output.find("[Info] tessgate is running")),
              BANNER + NETWORK_LINE + COPY_LINE + CRON_LINE + BOOT_LINE + "[Warning] Failed to add boot entries.\n" +
                  MANUAL_BOOT_ENTRIES);
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - std::min(outcome.output.size(), NO_BOOT_START.size())),
              NO_BOOT_START);
    EXPECT_TRUE(listenerAnswers());
    EXPECT_FALSE(fs::exists(RC_LOCAL));
    EXPECT_FALSE(fs::exists(UNITS + "/tessgate.service"));
    EXPECT_EQ(rootCrontab(), CRON_JOBS);
}

// The stock Debian and Ubuntu guest: no rc.local, systemd as init. The
// units are installed and enabled as "systemctl enable" does. A guest that
// keeps an rc.local (Ubuntu's, CentOS's) gets them all the same, and the
// entries there start the listener only where systemd does not run.
TEST_F(InstallerOnGuest, OnSystemdGuestsTheUnitsStartTheListener) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    pretendSystemd();

    Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output.substr(0, COMPLETE_RUN.size() - COMPLETE_LINES.size()),
              COMPLETE_RUN.substr(0, COMPLETE_RUN.size() - COMPLETE_LINES.size()));
    expectContains(withoutRunNotes(outcome.output),
                   "[Info] There is no \"/etc/rc.local\": tessgate starts at boot through systemd (tessgate.service on "
                   "tessgate.socket, with tessswap.service beside it) and is started again whenever it ends.\n" +
                       COMPLETE_LINES);
    const auto expectUnitsEnabled = [] {
        for (const std::string unit : {"tessgate.service", "tessswap.service", "tessgate.socket"}) {
            EXPECT_EQ(readFile(UNITS + "/" + unit), readFile(STAGED_PACKAGE + "/run/" + unit));
            const std::string target = unit == "tessgate.socket" ? "sockets" : "multi-user";
            EXPECT_EQ(linkTarget(UNITS + "/" + target + ".target.wants/" + unit), UNITS + "/" + unit);
        }
    };
    expectUnitsEnabled();
    EXPECT_FALSE(fs::exists(RC_LOCAL));
    EXPECT_TRUE(listenerAnswers());

    writeFile(RC_LOCAL, "#!/bin/sh -e\n/usr/local/tesskit/run/tessgate > /dev/null 2>&1 &\nexit 0\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    expectContains(withoutRunNotes(outcome.output),
                   BOOT_LINE +
                       "[Info] tessgate starts at boot through systemd (tessgate.service on tessgate.socket, with "
                       "tessswap.service beside it) and is started again whenever it ends; the entries in "
                       "\"/etc/rc.local\" start it only "
                       "where systemd does not run.\n" +
                       COMPLETE_LINES);
    EXPECT_EQ(readFile(RC_LOCAL), "#!/bin/sh -e\n" + BOOT_ENTRIES_BESIDE_UNITS + "exit 0\n");
    expectUnitsEnabled();
    EXPECT_FALSE(keeperRuns()) << "systemd keeps the listener; a keeper of ours would be a second one";
}

// Units that cannot be installed on a systemd guest with an rc.local: its
// entries then start the listener's keeper whether or not systemd runs, so
// the listener still starts at every boot.
TEST_F(InstallerOnGuest, UnitsThatCannotBeInstalledLeaveTheStartToRcLocal) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    pretendSystemd();
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    fs::create_directories(UNITS);
    tesstest::bindMount(UNITS, UNITS);
    ASSERT_EQ(::mount(nullptr, UNITS.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    expectContains(outcome.output, "[Error] Failed to install the systemd units: cannot write \"" + UNITS +
                                       "/tessswap.service\": Read-only file system.\n");
    EXPECT_EQ(outcome.output.find("Please manually add"), std::string::npos) << outcome.output;
    EXPECT_EQ(readFile(RC_LOCAL), "#!/bin/sh\n" + BOOT_ENTRIES);
    EXPECT_TRUE(listenerAnswers());
}

// A guest without systemd that keeps an rc.local: its entries start the
// listener's keeper at boot, and the installer starts one at once. A
// listener that ends listens again within 5 s; an upgrade over it leaves
// exactly one listener, the new program, and no start of a second one
// that failed to bind.

TEST_F(InstallerOnGuest, WithoutSystemdTheKeeperStartsTheListenerAgain) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh -e\nexit 0\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    const std::string log = INSTALLED + "/run/run_logs/tessgate.log";
    const auto expectOneListener = [&] {
        const std::vector<pid_t> listeners = installedListeners();
        EXPECT_EQ(listeners.size(), 1u);
        EXPECT_EQ(readFile(log).find("Failed to bind"), std::string::npos) << readFile(log);
        return listeners.empty() ? 0 : listeners[0];
    };

    // A user's socket on [::1]:8433, IPv6 only, leaves the listener's port free:
    // it keeps neither the upgrade nor the keeper from starting a listener.
    const pid_t user = tesstest::listenAs(65534, "::1", 8433);
    ASSERT_GT(user, 0);
    for (int install = 1; install <= 2; ++install) {
        SCOPED_TRACE(install == 1 ? "first install" : "upgrade over a kept listener");
        const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(readFile(RC_LOCAL), "#!/bin/sh -e\n" + BOOT_ENTRIES + "exit 0\n");
        EXPECT_FALSE(fs::exists(UNITS + "/tessgate.service"));
        ASSERT_TRUE(tesstest::waitFor(keeperRuns));
        ASSERT_TRUE(tesstest::waitFor(keeperOwnsTheListener));
        const pid_t listener = expectOneListener();
        EXPECT_EQ(linkTarget("/proc/" + std::to_string(listener) + "/exe"),
                  fs::canonical(INSTALLED + "/run/tessgate").string());
        EXPECT_TRUE(listenerAnswers());
        ASSERT_GT(listener, 0);
        ::kill(listener, SIGKILL);

        const auto another = [&] {
            const std::vector<pid_t> now = installedListeners();
            return now.size() == 1 && now[0] != listener && listenerAnswers();
        };
        EXPECT_TRUE(tesstest::waitFor(another, std::chrono::seconds(5))) << "no listener again within 5 s";
        expectOneListener();
    }
    EXPECT_EQ(::kill(user, 0), 0) << "the user's program was stopped";
    ::kill(user, SIGKILL);
    ::waitpid(user, nullptr, 0);
}

// Copies of the installed listener run by a user, which ignore SIGTERM and
// come back within 50 ms of being killed: the process group of their
// starter, its pid.
pid_t startDecoys() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGTERM, SIG_IGN);
        if (::setpgid(0, 0) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(126);
        }
        const std::string program = INSTALLED + "/run/tessgate";
        ::execl("/bin/sh", "sh", "-c", "while :; do \"$0\" >/dev/null 2>&1 & wait; sleep 0.05; done", program.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Whether a process of the user's runs the installed program.
bool decoyRuns() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat info;
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_uid == 65534 &&
            linkTarget(entry.path().string() + "/exe") == fs::canonical(INSTALLED + "/run/tessgate").string()) {
            return true;
        }
    }
    return false;
}

// What another user can do to an upgrade: hold [::1]:8433 IPv6-only, or keep
// copies of the installed program running. Neither is root's listener: the
// upgrade replaces the listener, leaves the user's programs alone and is
// complete.
TEST_F(InstallerOnGuest, AnotherUsersSocketOrCopiesDoNotStopAnUpgrade) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    ASSERT_EQ(tesstest::runProgram(STAGED_SETUP).status, 0);
    const struct {
        const char* name;
        std::function<pid_t()> attack;
        std::function<bool()> ready;
    } cases[] = {
        {"an IPv6-only socket on [::1]:8433", [] { return tesstest::listenAs(65534, "::1", 8433); }, [] { return true; }},
        {"copies of the program that ignore SIGTERM and come back", startDecoys, decoyRuns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t attacker = c.attack();
        ASSERT_GT(attacker, 0);
        ASSERT_TRUE(tesstest::waitFor(c.ready));

        const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_TRUE(listenerAnswers());
        EXPECT_EQ(::kill(attacker, 0), 0) << "the user's program was stopped";
        ::kill(-attacker, SIGKILL);
        ::kill(attacker, SIGKILL);
        ::waitpid(attacker, nullptr, 0);
    }
}

// Another user holds 0.0.0.0:8433 from a program whose file name carries a
// terminal's escape, a quote and a line break with a made-up line: root's
// terminal gets the name escaped, from the installer's run of tessinit and
// tessport.
TEST_F(InstallerOnGuest, AHolderOfThePortIsNamedEscapedOnRootsTerminal) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    ::chmod(scratch.c_str(), 0755);
    const pid_t user =
        tesstest::listenFromProgram(65534, scratch + "/evil\x1b]0;owned\x07\"\n[Info] Installation is complete.", 8433);
    ASSERT_GT(user, 0);

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);
    ::kill(user, SIGKILL);
    ::waitpid(user, nullptr, 0);

    EXPECT_EQ(outcome.status, 2) << outcome.output;
    expectContains(outcome.output, "[Error] Port 8433 is held by pid " + std::to_string(user) + " (" + scratch +
                                       "/evil\\x1B]0;owned\\x07\"\\x0A[Info] Installation is complete.) of user "
                                       "65534: tessgate cannot listen.\n");
    EXPECT_EQ(outcome.output.find('\x1b'), std::string::npos);
    EXPECT_EQ(outcome.output.find("\n[Info] Installation is complete."), std::string::npos) << outcome.output;
}

// Another user (nobody) binding port 8433 on every address in a tight loop:
// IPv4's, or IPv6's, which takes IPv4's port too. Once it gets the port it
// writes to won and keeps it. Its refused tries are counted in tries, where
// given: a racer that never ran proves nothing.
pid_t startRacer(int family, int won, std::atomic<unsigned long>* tries = nullptr) {
    const pid_t racer = ::fork();
    if (racer != 0) return racer;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(126);
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(8433);
    struct sockaddr_in6 any6 = {};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(8433);
    const bool v4 = family == AF_INET;
    const auto* address = v4 ? reinterpret_cast<const sockaddr*>(&any) : reinterpret_cast<const sockaddr*>(&any6);
    // SO_REUSEADDR, as a racer would: without it the served connections'
    // TIME-WAIT on the port keeps the bind from succeeding for a minute.
    const int on = 1;
    for (;;) {
        const int fd = ::socket(family, SOCK_STREAM, 0);
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(fd, address, v4 ? sizeof any : sizeof any6) == 0 && ::listen(fd, 1) == 0) {
            if (::write(won, "w", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        if (tries != nullptr) {
            if (errno != EADDRINUSE) ::_exit(3);
            ++*tries;
        }
        ::close(fd);
    }
}

// A user who tries to bind 0.0.0.0:8433 over and over through every upgrade
// never gets the port: the keeper holds the one socket throughout, and
// the new listener is started on it. (Run by hand 50 times: see the README.)
TEST_F(InstallerOnGuest, AUserRacingEveryUpgradeNeverGetsThePort) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    ASSERT_EQ(tesstest::runProgram(STAGED_SETUP).status, 0);
    int won[2];
    ASSERT_EQ(::pipe2(won, O_CLOEXEC), 0);
    // The racer's tries, each refused because the port was taken, counted
    // where the test sees them: a racer that never ran proves nothing.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<unsigned long>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* tries = new (shared) std::atomic<unsigned long>(0);
    const pid_t racer = startRacer(AF_INET, won[1], tries);
    ASSERT_GT(racer, 0);
    ::close(won[1]);

    for (int upgrade = 1; upgrade <= 3; ++upgrade) {
        SCOPED_TRACE(upgrade);
        const unsigned long before = tries->load();
        const Outcome outcome = tesstest::runProgram(STAGED_SETUP);
        const unsigned long during = tries->load() - before;
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_TRUE(listenerAnswers());
        EXPECT_GT(during, 0u) << "the racer tried nothing during the upgrade";
    }
    ::kill(racer, SIGKILL);
    EXPECT_EQ(tesstest::exitStatus(racer), -1) << "the racer ended before it was killed";
    char mark;
    EXPECT_EQ(::read(won[0], &mark, 1), 0) << "the user's program took the port";
    ::close(won[0]);
    ::munmap(shared, sizeof(std::atomic<unsigned long>));
}

// A listener that crashes over and over, also while an installer runs (the
// keeper starts it again all the same: the socket stays held, the
// installation's name leads to a whole tree), while another user binds
// 0.0.0.0:8433 and [::]:8433 in a tight loop: the user never gets the port,
// and the next listener serves the page within 5 s of every crash.
TEST_F(InstallerOnGuest, ACrashingListenerNeverLeavesThePortToARacingUser) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    ASSERT_EQ(tesstest::runProgram(STAGED_SETUP).status, 0);
    ASSERT_TRUE(tesstest::waitFor(keeperOwnsTheListener));
    int won[2];
    ASSERT_EQ(::pipe2(won, O_CLOEXEC), 0);
    const pid_t racers[] = {startRacer(AF_INET, won[1]), startRacer(AF_INET6, won[1])};
    ::close(won[1]);
    const int installer = ::open("/run/tesskit/tesskit_setup.lock", O_RDWR | O_CLOEXEC);
    ASSERT_GE(installer, 0);
    const int crashes = 20;
    for (int crash = 1; crash <= crashes; ++crash) {
        SCOPED_TRACE(crash);
        if (crash == crashes / 2 + 1) {
            ASSERT_EQ(::flock(installer, LOCK_EX), 0) << "as an installer holds it";
        }
        const std::vector<pid_t> listeners = installedListeners();
        ASSERT_EQ(listeners.size(), 1u);
        ::kill(listeners[0], crash % 2 == 0 ? SIGKILL : SIGSEGV);
        const auto another = [&] {
            const std::vector<pid_t> now = installedListeners();
            return now.size() == 1 && now[0] != listeners[0] && keeperOwnsTheListener() && pageServed();
        };
        ASSERT_TRUE(tesstest::waitFor(another, std::chrono::seconds(5))) << "no listener again within 5 s";
    }
    ::close(installer);
    for (const pid_t racer : racers) {
        ::kill(racer, SIGKILL);
        ::waitpid(racer, nullptr, 0);
    }
    EXPECT_EQ(tesstest::readAll(won[0]), "") << "the user's program took the port";
}

// A client asks for the page one request after another (each hand-off takes
// the listener's second) while root upgrades over and over. The keeper's
// socket keeps what waits in the kernel's queue for the next listener, and
// the old one hands what waits in its own queue to workers before it ends:
// not one request is refused, reset, cut short or left unanswered.
void expectEveryRequestServedThroughUpgrades(int status) {
    const Outcome first = tesstest::runProgram(STAGED_SETUP);
    ASSERT_EQ(first.status, status) << first.output;
    ASSERT_TRUE(tesstest::waitFor(pageServed));
    std::atomic<bool> done(false);
    std::atomic<int> served(0), failed(0);
    std::thread client([&] {
        while (!done.load()) ++(pageServed() ? served : failed);
    });
    const int upgrades = 20;
    for (int upgrade = 1; upgrade <= upgrades; ++upgrade) {
        const Outcome outcome = tesstest::runProgram(STAGED_SETUP);
        EXPECT_EQ(outcome.status, status) << "upgrade " << upgrade << ":\n" << outcome.output;
    }
    // The last listener serves too.
    const int before = served.load();
    EXPECT_TRUE(tesstest::waitFor([&] { return served.load() > before + 1; }));
    done.store(true);
    client.join();
    EXPECT_EQ(failed.load(), 0) << served.load() << " requests served";
    EXPECT_GE(served.load(), upgrades / 2);
}

TEST_F(InstallerOnGuest, RequestsThroughUpgradesUnderRcLocalsKeeperAreAllServed) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    expectEveryRequestServedThroughUpgrades(0);
}

// Neither rc.local nor systemd: nothing starts the listener at boot (status
// 1), but the keeper that the initialisation task starts holds the port.
TEST_F(InstallerOnGuest, RequestsThroughUpgradesWithoutRcLocalOrSystemdAreAllServed) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    expectEveryRequestServedThroughUpgrades(1);
}

// Another user, as "nobody", holds flock -x on every lock it can open (a
// read-only descriptor is enough), and keeps them: the one an earlier
// build's keeper left readable by all, taken before the upgrade, and the
// package's own. The package's own it cannot even open; the earlier one
// holds the installer up only for a bounded wait, with a warning, and the
// keeper brings a killed listener back.
pid_t holdLocksAsNobody(const std::vector<std::string>& paths, int report) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(126);
    std::string opened;
    for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) opened += path + "\n";
    }
    if (::write(report, opened.data(), opened.size()) < 0 || ::close(report) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
}

TEST_F(InstallerOnGuest, LocksHeldByAnotherUserStopNeitherInstallerNorKeeper) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    const std::string earlier = "/run/tesskit_setup.lock";
    writeFile(earlier, "");
    ASSERT_EQ(::chmod(earlier.c_str(), 0644), 0);
    const auto holdAsNobody = [](const std::vector<std::string>& paths, pid_t& holder) {
        int report[2];
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        holder = holdLocksAsNobody(paths, report[1]);
        ::close(report[1]);
        return tesstest::readAll(report[0]);
    };
    pid_t earlierHolder = -1;
    pid_t holder = -1;
    EXPECT_EQ(holdAsNobody({earlier}, earlierHolder), earlier + "\n");

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    expectContains(outcome.output, "[Warning] \"" + earlier + "\" is still held by another program after 15 seconds");
    ASSERT_TRUE(tesstest::waitFor(keeperRuns));
    EXPECT_EQ(holdAsNobody({"/run/tesskit/tesskit_setup.lock", "/run/tesskit/keeper.lock"}, holder), "");
    const std::vector<pid_t> listeners = installedListeners();
    ASSERT_EQ(listeners.size(), 1u);
    ::kill(listeners[0], SIGKILL);
    EXPECT_TRUE(tesstest::waitFor([] { return installedListeners().size() == 1 && listenerAnswers(); },
                                  std::chrono::seconds(5)))
        << "no listener again within 5 s";
    for (const pid_t pid : {earlierHolder, holder}) {
        ::kill(pid, SIGKILL);
        // Killed in its pause: it ran as nobody and tried every lock.
        EXPECT_EQ(tesstest::exitStatus(pid), -1) << "a holder did not run";
    }
}

// The locks' defences, each with the others loosened: the directory only
// root may enter keeps "nobody" from locks open to all; locks made 0600
// (and made so when found otherwise) keep it out of a directory it may
// enter; a directory another user may change is refused before anything
// changes, by the installer and by the keeper.
TEST_F(InstallerOnGuest, EachDefenceOfTheLocksHoldsAlone) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    const std::string dir = "/run/tesskit";
    const std::vector<std::string> locks = {dir + "/tesskit_setup.lock", dir + "/keeper.lock"};
    const auto mode = [](const std::string& path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777u;
    };
    const auto heldByNobody = [&] {
        int report[2];
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t holder = holdLocksAsNobody(locks, report[1]);
        ::close(report[1]);
        const std::string held = tesstest::readAll(report[0]);
        ::close(report[0]);
        ::kill(holder, SIGKILL);
        // Killed in its pause: it ran as nobody and tried every lock.
        EXPECT_EQ(tesstest::exitStatus(holder), -1) << "nobody's holder did not run";
        return held;
    };
    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    ASSERT_EQ(outcome.status, 0) << outcome.output;
    ASSERT_TRUE(tesstest::waitFor([&] { return keeperRuns() && fs::exists(locks[1]); }));
    EXPECT_EQ(mode(dir), 0700u);
    for (const std::string& lock : locks) EXPECT_EQ(mode(lock), 0600u) << lock;
    {
        SCOPED_TRACE("locks open to all in root's own directory");
        for (const std::string& lock : locks) ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
        EXPECT_EQ(heldByNobody(), "");
    }
    {
        SCOPED_TRACE("private locks in a directory all may enter");
        for (const std::string& lock : locks) ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        EXPECT_EQ(heldByNobody(), "");
    }
    {
        SCOPED_TRACE("a lock found open to all");
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(locks[0].c_str(), 0666), 0);
        const Outcome again = tesstest::runProgram(STAGED_SETUP);
        EXPECT_EQ(again.status, 0) << again.output;
        EXPECT_EQ(mode(locks[0]), 0600u);
    }
    stopInstalledPrograms();
    for (const mode_t open : {mode_t(0777), mode_t(0775)}) {
        SCOPED_TRACE("a directory others may change, mode " + std::to_string(open));
        ASSERT_EQ(::chmod(dir.c_str(), open), 0);
        const Outcome refused = tesstest::runProgram(STAGED_SETUP);
        EXPECT_EQ(refused.status, 1) << refused.output;
        expectContains(refused.output,
                       "[Error] \"" + dir + "\" is not a directory of root's that only root may change.\n");
        EXPECT_EQ(refused.output.find(COPY_LINE), std::string::npos) << refused.output;
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    for (const std::string& lock : locks) fs::remove(lock);
    ASSERT_EQ(tesstest::runShell(INSTALLED + "/run/tessguard >/dev/null 2>&1 &").status, 0);
    EXPECT_TRUE(tesstest::waitFor([] { return installedListeners().size() == 1; }));
    EXPECT_TRUE(tesstest::waitFor([] {
        return readFile(INSTALLED + "/run/run_logs/tessguard.log")
                   .find("\"/run/tesskit\" is not a directory of root's that only root may change: keeping "
                         "tessgate without a lock") != std::string::npos;
    })) << readFile(INSTALLED + "/run/run_logs/tessguard.log");
    for (const std::string& lock : locks) EXPECT_FALSE(fs::exists(lock)) << lock;
}

// The workers get a system user of their own, whose ids the worker finds
// beside it; an upgrade keeps the same user and ids. A guest without
// useradd keeps the overflow ids, with a warning, and is installed all the same.
TEST_F(InstallerOnGuest, WorkersGetAUserOfTheirOwnThatUpgradesKeep) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    const std::string record = INSTALLED + "/run/tessworker.ids";
    const auto entries = [] {
        std::vector<std::string> found;
        std::istringstream lines(readFile("/etc/passwd"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("tessworker:", 0) == 0) found.push_back(line);
        }
        return found;
    };

    std::string first;
    for (int install = 1; install <= 2; ++install) {
        SCOPED_TRACE(install == 1 ? "first install" : "upgrade");
        const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

        EXPECT_EQ(outcome.status, 0) << outcome.output;
        const std::vector<std::string> users = entries();
        ASSERT_EQ(users.size(), 1u) << readFile("/etc/passwd");
        std::istringstream fields(users[0]);
        std::string name, password, uid, gid, comment, home, shell;
        for (std::string* field : {&name, &password, &uid, &gid, &comment, &home}) std::getline(fields, *field, ':');
        std::getline(fields, shell);
        EXPECT_NE(uid, "65534");
        // A system user nobody logs in as.
        EXPECT_LT(std::stoul(uid), 1000u) << users[0];
        EXPECT_TRUE(shell == "/usr/sbin/nologin" || shell == "/sbin/nologin" || shell == "/bin/false") << users[0];
        EXPECT_EQ(home, "/nonexistent") << users[0];
        EXPECT_EQ(readFile(record), "uid=" + uid + "\ngid=" + gid + "\n");
        struct stat info;
        ASSERT_EQ(::stat(record.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        if (install == 1) first = users[0];
        EXPECT_EQ(users[0], first);
    }

    fs::remove("/usr/sbin/useradd");
    writeFile("/etc/passwd", std::regex_replace(readFile("/etc/passwd"), std::regex("tessworker:[^\n]*\n"), ""));
    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    expectContains(outcome.output, "[Warning] The workers' own user \"tessworker\" could not be set up (there is no "
                                   "useradd): tessworker runs as 65534 (nobody), which other programs may share.\n");
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(listenerAnswers());
}

// A reinstall whose boot stage fails (rc.local cannot be replaced): the old
// listener was stopped for the new program, so the new one is started all
// the same, and the status and messages say what is missing.
TEST_F(InstallerOnGuest, FailedBootStageStillLeavesAListener) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh -e\nexit 0\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    ASSERT_EQ(tesstest::runProgram(STAGED_SETUP).status, 0);
    const std::string before = readFile(RC_LOCAL);
    tesstest::bindMount(RC_LOCAL, RC_LOCAL);
    ASSERT_EQ(::mount(nullptr, RC_LOCAL.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 1) << outcome.output;
    expectContains(outcome.output, BOOT_LINE + "[Error] Failed to edit \"/etc/rc.local\": cannot write \"/etc/rc.local\"");
    expectContains(withoutRunNotes(outcome.output), MANUAL_BOOT_ENTRIES + NO_BOOT_START);
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - NO_BOOT_START.size()), NO_BOOT_START);
    EXPECT_TRUE(listenerAnswers());
    EXPECT_EQ(readFile(RC_LOCAL), before);
}

// An upgrade keeps what the owner set and what the listener logged.
TEST_F(InstallerOnGuest, UpgradeKeepsSettingsAndLogs) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "");
    ASSERT_EQ(tesstest::runProgram(STAGED_SETUP).status, 0);
    writeFile(INSTALLED + "/run/webserver.cfg.ini", "InternalLogLevel=0\n");
    writeFile(INSTALLED + "/run/run_logs/earlier.log", "an older record\n");

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(readFile(INSTALLED + "/run/webserver.cfg.ini"), "InternalLogLevel=0\n");
    EXPECT_EQ(readFile(INSTALLED + "/run/run_logs/earlier.log"), "an older record\n");
    EXPECT_TRUE(listenerAnswers());
}

// An upgrade over a running listener: every file and directory of the new
// tree is synced before the installation's link is switched to it, and the
// parent after; a link in the package stays a link; the cron jobs and boot
// entries come first, then the old listener is stopped and the new one
// started at once; the old tree goes.
TEST_F(InstallerOnGuest, UpgradeSyncsTheNewTreeBeforeTheSwitchAndReplacesTheListenerLast) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    ASSERT_EQ(tesstest::runProgram(STAGED_SETUP).status, 0);
    const std::string setup = copyOfPackage(scratch + "/new");
    fs::create_symlink("index.html", scratch + "/new/tesskit/run/web/page");
    const std::string trace = scratch + "/trace";

    const Outcome outcome = runTraced({"strace", "-qq", "-y", "-o", trace, "-e", "trace=fsync,rename,renameat2", setup});

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(withoutRunNotes(outcome.output), COMPLETE_RUN);
    // The keeper holds the port before the old listener is stopped.
    expectContains(outcome.output, "[Info] tessgate is running");
    EXPECT_LT(outcome.output.find("[Info] tessgate is running"),
              outcome.output.find("[Info] Stopped the running \"/usr/local/tesskit/run/tessgate\".\n"))
        << outcome.output;
    EXPECT_TRUE(listenerAnswers());
    const std::string tree = linkTarget(INSTALLED);
    ASSERT_TRUE(std::regex_match(tree, std::regex("tesskit-[A-Za-z0-9]{6}"))) << tree;
    EXPECT_EQ(treesBeside(), std::vector<std::string>{tree});
    EXPECT_EQ(linkTarget(INSTALLED + "/run/web/page"), "index.html");

    const std::string calls = readFile(trace);
    const std::size_t switched = calls.find("rename(\"/usr/local/" + tree + ".link\", \"/usr/local/tesskit\") = 0");
    ASSERT_NE(switched, std::string::npos) << calls;
    std::vector<std::string> synced = {"/usr/local/" + tree};
    for (const auto& entry : fs::recursive_directory_iterator("/usr/local/" + tree)) {
        const std::string path = entry.path().string();
        if (!entry.is_symlink() && path.find("/run_logs") == std::string::npos) synced.push_back(path);
    }
    // A line "fsync(FD<path>) = 0" before the switch.
    const auto fsyncedBefore = [&](const std::string& path) {
        for (std::size_t at = calls.find("<" + path + ">)"); at < switched; at = calls.find("<" + path + ">)", at + 1)) {
            const std::size_t line = calls.rfind('\n', at);
            if (calls.compare(line == std::string::npos ? 0 : line + 1, 6, "fsync(") == 0) return true;
        }
        return false;
    };
    // Or a file written whole beside its name, synced there and renamed to it.
    const auto syncedBefore = [&](const std::string& path) {
        if (fsyncedBefore(path)) return true;
        const std::size_t renamed = calls.find("\", \"" + path + "\") = 0");
        if (renamed > switched) return false;
        const std::size_t from = calls.rfind("rename(\"", renamed) + 8;
        return fsyncedBefore(calls.substr(from, renamed - from));
    };
    for (const std::string& path : synced) EXPECT_TRUE(syncedBefore(path)) << path << " was not synced:\n" << calls;
    EXPECT_NE(calls.find("</usr/local>)", switched), std::string::npos) << "the parent was not synced after the switch";
}

// An old listener that will not stop (kill refused): it shares the port
// with the new one, so the installation is not called complete and the
// status says so; the old listener serves on from its tree, which stays.
TEST_F(InstallerOnGuest, OldListenerThatWillNotStopIsNoSuccess) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    ASSERT_EQ(tesstest::runProgram(STAGED_SETUP).status, 0);
    const pid_t old = installedListener();
    ASSERT_NE(old, 0);
    const std::string oldProgram = linkTarget("/proc/" + std::to_string(old) + "/exe");

    const Outcome outcome =
        runTraced({"strace", "-qq", "-o", "/dev/null", "-e", "trace=kill", "-e", "inject=kill:error=EPERM", STAGED_SETUP});

    EXPECT_EQ(outcome.status, 2) << outcome.output;
    expectContains(outcome.output, "[Warning] Cannot signal the running tessgate (pid " + std::to_string(old) +
                                       "): Operation not permitted.\n");
    expectContains(outcome.output, "[Warning] The running \"/usr/local/tesskit/run/tessgate\" could not be stopped.\n"
                                   "[Warning] The old tessgate could not be stopped: it shares port 8433 with the new "
                                   "one until the next boot.\n");
    EXPECT_EQ(outcome.output.find("Installation is complete"), std::string::npos) << outcome.output;
    EXPECT_EQ(::kill(old, 0), 0);
    EXPECT_EQ(linkTarget("/proc/" + std::to_string(old) + "/exe"), oldProgram);
    EXPECT_TRUE(listenerAnswers());
    EXPECT_EQ(treesBeside().size(), 2U);
}

// An installation directory that is a mount point is filled in place; when
// the new package does not fit beside the old one there, the old files all
// stay, no work directory is left and the old listener never stops.
TEST_F(InstallerOnGuest, FillInPlaceWithoutRoomKeepsTheOldInstallationServing) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(STAGED_PACKAGE)) {
        if (entry.is_regular_file()) bytes += entry.file_size();
    }
    fs::create_directories(INSTALLED);
    const std::string size = "size=" + std::to_string(bytes * 3 / 2 / 1024 + 512) + "k,mode=0755";
    ASSERT_EQ(::mount("tmpfs", INSTALLED.c_str(), "tmpfs", 0, size.c_str()), 0);
    ASSERT_EQ(tesstest::runProgram(STAGED_SETUP).status, 0);
    const pid_t old = installedListener();
    ASSERT_NE(old, 0);
    const auto listing = [] {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(INSTALLED)) {
            const std::string path = entry.path().string();
            if (path.find("/run_logs") != std::string::npos) continue;
            files.push_back(path + (entry.is_regular_file() ? " " + std::to_string(std::hash<std::string>()(readFile(path))) : ""));
        }
        std::sort(files.begin(), files.end());
        return files;
    };
    const std::vector<std::string> before = listing();
    const std::string setup = copyOfPackage(scratch + "/bigger");
    writeFile(scratch + "/bigger/tesskit/run/web/big.bin", std::string(bytes, 'x'));

    const Outcome outcome = tesstest::runProgram(setup);

    EXPECT_EQ(outcome.status, 1) << outcome.output;
    expectContains(outcome.output, "[Error] Failed to copy \"tesskit\"\n");
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(::kill(old, 0), 0);
    EXPECT_TRUE(listenerAnswers());
}

// Every file of the installation with its content, but for the logs and
// the workers' ids, which the installer records in each build it installs
// (and whose failure fails nothing).
std::vector<std::string> installedFiles() {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(INSTALLED)) {
        const std::string path = entry.path().string();
        if (path.find("/run_logs") != std::string::npos || path == INSTALLED + "/run/tessworker.ids") continue;
        std::string kind = entry.is_symlink() ? " -> " + linkTarget(path) : entry.is_directory() ? "/" : " " + readFile(path);
        files.push_back(path + kind);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A copy of the package in which every file differs from the build's (the
// owner's settings aside: the installation's own are carried over), with a
// file of its own.
std::string otherBuild(const std::string& dir, const std::string& own) {
    const std::string setup = copyOfPackage(dir);
    for (const auto& entry : fs::recursive_directory_iterator(dir + "/tesskit")) {
        if (!entry.is_regular_file() || entry.path().filename() == "webserver.cfg.ini") continue;
        // Past an ELF file's end, or a comment at a script's or a unit's.
        std::ofstream(entry.path(), std::ios::app) << "\n# " << own << "\n";
    }
    writeFile(dir + "/tesskit/run/web/" + own + ".html", own + "\n");
    return setup;
}

// An installation directory that is a mount point is filled in place, file
// by file. A rename that fails at any point of the upgrade leaves one build
// whole, every file of it: the old one, put back, when the fill failed; the
// new one when something after it failed.
TEST_F(InstallerOnGuest, FillInPlaceThatFailsAtAnyRenameLeavesOneBuildWhole) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "#!/bin/sh\n");
    ::chmod(RC_LOCAL.c_str(), 0755);
    tesstest::mountTmpfs(INSTALLED);
    const std::string oldSetup = otherBuild(scratch + "/old", "old-only");
    const std::string newSetup = otherBuild(scratch + "/new", "new-only");
    ASSERT_EQ(tesstest::runProgram(oldSetup).status, 0);
    const std::vector<std::string> oldBuild = installedFiles();
    const std::string trace = scratch + "/renames";
    const Outcome counted = runTraced({"strace", "-qq", "-o", trace, "-e", "trace=rename", newSetup});
    ASSERT_EQ(counted.status, 0) << counted.output;
    const std::vector<std::string> newBuild = installedFiles();
    ASSERT_NE(newBuild, oldBuild);
    const std::string renames = readFile(trace);
    const auto count = static_cast<int>(std::count(renames.begin(), renames.end(), '\n'));
    ASSERT_GT(count, static_cast<int>(newBuild.size())) << renames;

    bool oldInPlace = false;
    for (int point = 1; point <= count; ++point) {
        SCOPED_TRACE("rename " + std::to_string(point) + " of " + std::to_string(count));
        if (!oldInPlace) {
            const Outcome back = tesstest::runProgram(oldSetup);
            ASSERT_EQ(back.status, 0) << back.output;
            ASSERT_EQ(installedFiles(), oldBuild);
        }

        const Outcome failed = runTraced({"strace", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                                          "inject=rename:error=EIO:when=" + std::to_string(point), newSetup});

        const std::vector<std::string> left = installedFiles();
        oldInPlace = left == oldBuild;
        EXPECT_TRUE(left == oldBuild || left == newBuild) << failed.output;
        if (failed.status == 0) {
            EXPECT_EQ(left, newBuild) << failed.output;
        }
        EXPECT_TRUE(listenerAnswers()) << failed.output;
    }
}

// A guest with a working installation and the owner's rc.local, interfaces
// file and crontab, which a package that cannot be installed leaves as they
// were.
const std::string OWNERS_JOB = "0 2 * * * /usr/local/tesskit/run/tesspurge --old\n";

void prepareInstalledGuest(const std::string& scratch) {
    writeFile(INTERFACES, "auto eth0\n");
    writeFile(RC_LOCAL, "exit 0\n");
    setRootCrontab(scratch, OWNERS_JOB);
    fs::copy(STAGED_PACKAGE, INSTALLED, fs::copy_options::recursive);
    writeFile(INSTALLED + "/run/marker", "working installation\n");
}

void expectGuestUnchanged() {
    EXPECT_EQ(readFile(INSTALLED + "/run/marker"), "working installation\n");
    EXPECT_TRUE(fs::exists(INSTALLED + "/run/tessgate"));
    EXPECT_EQ(readFile(RC_LOCAL), "exit 0\n");
    EXPECT_EQ(readFile(INTERFACES), "auto eth0\n");
    EXPECT_EQ(rootCrontab(), OWNERS_JOB);
}

TEST_F(InstallerOnGuest, UnusablePackageKeepsTheInstallation) {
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
        {"a file named tesskit", scratch + "/file/tesskit_setup",
         "[Error] \"" + scratch + "/file/tesskit\" is not a directory.\n"},
    };
    fs::create_directories(scratch + "/file");
    fs::copy_file(STAGED_SETUP, scratch + "/file/tesskit_setup");
    writeFile(scratch + "/file/tesskit", "not a package\n");
    prepareInstalledGuest(scratch);
    fs::copy_file(STAGED_SETUP, "/usr/local/tesskit_setup");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = tesstest::runProgram(c.installer);

        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(withoutRunNotes(outcome.output), BANNER + NETWORK_LINE + COPY_LINE + c.error);
        expectGuestUnchanged();
    }
}

// Root runs what the package holds: one that another user made or may
// change, or whose links lead elsewhere, would let that user choose what.
// It is refused before anything changes. Links that stay inside are fine.
TEST_F(InstallerOnGuest, PackageThatIsNotRootsAloneIsRefused) {
    prepareInstalledGuest(scratch);
    const std::string above = scratch + "/above";
    const std::string folder = above + "/unpacked";
    const std::string package = folder + "/tesskit";
    const std::string elsewhere = scratch + "/elsewhere";
    const auto byUser = [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path; };
    const auto mode = [](const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; };
    const auto link = [](const std::string& target, const std::string& path) { fs::create_symlink(target, path); };
    const auto mayChange = [](const std::string& path, const std::string& ownerAndMode) {
        return "\"" + path + "\" may be changed by users other than root (" + ownerAndMode + ").";
    };
    const auto leadsOut = [](const std::string& path, const std::string& target) {
        return "\"" + path + "\" is a link that leads out of the package (\"" + target + "\").";
    };
    const std::string setup = folder + "/tesskit_setup";
    // A folder inside that cannot be read to its end is no folder known to be root's.
    const std::vector<std::string> listingFails = {"strace", "-o", "/dev/null", "-f", "-P", package + "/run/web",
                                                   "-e", "trace=getdents64", "-e", "inject=getdents64:error=EIO", setup};
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;
        std::vector<std::string> run = {};  // the installer alone when empty
    };
    const Case cases[] = {
        {"the installer's folder made by a user, open to all",
         [&] {
             byUser(folder);
             mode(folder, 0777);
         },
         mayChange(folder, "owner 65534, mode 0777")},
        {"the installer's folder open to all", [&] { mode(folder, 01777); }, mayChange(folder, "owner 0, mode 1777")},
        {"the package folder of a user", [&] { byUser(package); }, mayChange(package, "owner 65534, mode 0755")},
        {"a group-writable file deep inside", [&] { mode(package + "/run/web/index.html", 0664); },
         mayChange(package + "/run/web/index.html", "owner 0, mode 0664")},
        {"a link of a user inside", [&] {
             link("web", package + "/run/pages");
             byUser(package + "/run/pages");
         },
         mayChange(package + "/run/pages", "owner 65534, mode 0777")},
        {"a folder above that a user owns", [&] { byUser(above); }, mayChange(above, "owner 65534, mode 0755")},
        {"tesskit, a link to a tree elsewhere",
         [&] {
             fs::rename(package, elsewhere);
             link(elsewhere, package);
         },
         leadsOut(package, elsewhere)},
        {"a link inside to /etc", [&] { link("/etc", package + "/run/conf"); }, leadsOut(package + "/run/conf", "/etc")},
        {"a link inside climbing out", [&] { link("../../../tesskit_setup", package + "/run/web/setup"); },
         leadsOut(package + "/run/web/setup", "../../../tesskit_setup")},
        {"a link that climbs out through another link inside",
         [&] {
             link(".", package + "/here");
             link("../here/../tesskit_setup", package + "/run/setup");
         },
         leadsOut(package + "/run/setup", "../here/../tesskit_setup")},
        {"a folder inside that cannot be listed", [] {}, "Cannot check \"" + package + "/run/web\": Input/output error.",
         listingFails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(above);
        fs::remove_all(elsewhere);
        fs::create_directories(folder);
        fs::copy_file(STAGED_SETUP, setup);
        fs::copy(STAGED_PACKAGE, package, fs::copy_options::recursive);
        c.make();

        const Outcome outcome = tesstest::runProgram(c.run.empty() ? std::vector<std::string>{setup} : c.run);

        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, BANNER + NETWORK_LINE + COPY_LINE + "[Error] " + c.error + "\n");
        expectGuestUnchanged();
    }

    fs::remove_all(above);
    fs::create_directories(folder);
    fs::copy_file(STAGED_SETUP, setup);
    fs::copy(STAGED_PACKAGE, package, fs::copy_options::recursive);
    link("web/index.html", package + "/run/index.html");
    link("../../run/./web", package + "/run/web/pages");
    const Outcome outcome = tesstest::runProgram(setup);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(linkTarget(INSTALLED + "/run/index.html"), "web/index.html");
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

// A uname program that dies says nothing about the system: the kernel is
// asked, and the installation goes on instead of ending as if done.
TEST_F(InstallerOnGuest, UnameThatDiesIsNoOtherSystem) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "");
    writeFile(scratch + "/uname", "#!/bin/sh\nkill -KILL $$\n");
    ::chmod((scratch + "/uname").c_str(), 0755);
    const std::string path = scratch + ":" + std::getenv("PATH");

    const Outcome outcome = tesstest::runProgram(STAGED_SETUP, [&] { ::setenv("PATH", path.c_str(), 1); });

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(withoutRunNotes(outcome.output), COMPLETE_RUN);
    EXPECT_TRUE(listenerAnswers());
}

// A package whose initialisation task fails: installed all the same, but the
// status says so and the installation is not called complete; the task runs
// exactly once.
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
    EXPECT_EQ(withoutRunNotes(outcome.output),
              COMPLETE_RUN.substr(0, COMPLETE_RUN.size() - COMPLETE_LINES.size()) +
                  "init failed\n[Warning] The initialisation task \"/usr/local/tesskit/run/tessinit\" failed.\n"
                  "[Info] \"/usr/local/tesskit/run/tesscheck\" tells what is missing and what to do.\n");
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

    const bool first = add_cron_jobs();
    const bool second = add_cron_jobs();

    B_REDIRECT_TO_STDERR = true;
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(rootCrontab(), "15 * * * * /usr/bin/other\n" + CRON_JOBS);
}

// root's table that cannot be read or written: the installation completes,
// says which jobs are missing and ends with status 2.
TEST_F(InstallerOnGuest, JobsThatCouldNotBeAddedAreTold) {
    writeFile(INTERFACES, DEBIAN_INTERFACES);
    writeFile(RC_LOCAL, "");
    struct Case {
        const char* name;
        const char* crontab;
        const char* why;
    };
    const Case cases[] = {
        {"listing fails", "#!/bin/sh\necho 'cannot read the spool' >&2\nexit 1\n",
         "\"crontab -l\" failed: cannot read the spool"},
        {"new table refused", "#!/bin/sh\n[ \"$1\" = -l ] && exit 0\nexit 1\n", "\"crontab\" did not take the new table"},
    };
    const std::string path = scratch + ":" + std::getenv("PATH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(scratch + "/crontab", c.crontab);
        ::chmod((scratch + "/crontab").c_str(), 0755);

        const Outcome outcome = tesstest::runProgram(STAGED_SETUP, [&] { ::setenv("PATH", path.c_str(), 1); });

        EXPECT_EQ(outcome.status, 2) << outcome.output;
        expectContains(withoutRunNotes(outcome.output),
                       CRON_LINE + "[Warning] Failed to add jobs to cron: " + c.why +
                           ".\n\tPlease manually add these jobs to root's crontab: \n"
                           "\t\t1 1 * * 0 /usr/local/tesskit/run/tessclock\n"
                           "\t\t0 2 * * * /usr/local/tesskit/run/tesspurge\n" +
                           BOOT_LINE + COMPLETE_LINES +
                           "[Warning] The cron jobs are missing: add them by hand as shown above.\n");
        EXPECT_TRUE(listenerAnswers());
        stopInstalledPrograms();
    }
}
}  // namespace
