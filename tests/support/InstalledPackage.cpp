#include "InstalledPackage.h"

#include "Isolation.h"
#include "TestFiles.h"
#include "Wait.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace tesstest {

void prepareCronSpool() {
    mountTmpfs("/var/spool/cron");
    const std::string spool = "/var/spool/cron/crontabs";
    const struct group* crontab = ::getgrnam("crontab");
    ASSERT_NE(crontab, nullptr);
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    ASSERT_EQ(::chown(spool.c_str(), 0, crontab->gr_gid), 0);
    // Set last: mkdir's mode is subject to the umask, and group write and search open only once
    // the group is right.
    ASSERT_EQ(::chmod(spool.c_str(), 01730), 0);
}

std::string linkTarget(const std::string& path) {
    std::error_code error;
    // A process that exits mid-scan yields an empty string here instead of an exception.
    return fs::read_symlink(path, error).string();
}

std::string commandLine(const std::string& proc) {
    std::string line = readFile(proc + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

std::vector<std::string> ownNetworkProcesses() {
    const std::string ownNet = linkTarget("/proc/self/ns/net");
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Skips names such as self, which would list the caller twice and make std::stoi throw in
        // killAll.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (linkTarget(entry.path().string() + "/ns/net") == ownNet) found.push_back(entry.path().string());
    }
    return found;
}

void isolateGuestForInstaller() {
    // Must come first, so that STAGE is created in the overlay and not in the host's /etc.
    overlayDir("/etc");
    std::filesystem::create_directory(STAGE);
    bindMount(TESS_STAGE_DIR, STAGE);
    mountTmpfs("/tmp");
    ::chmod("/tmp", 01777);
    mountTmpfs("/usr/local");
    mountTmpfs("/run");
}

namespace {
// A keeper, or a copy of one that a fork made before it could exec.
bool isKeeperOrItsFork(const std::string& proc) {
    return commandLine(proc).find(" " + INSTALLED + "/run/tessguard") != std::string::npos;
}

bool runsFromTheInstallation(const std::string& proc) { return linkTarget(proc + "/exe").rfind(INSTALLED, 0) == 0; }

// Gone, or a zombie: it can start nothing more.
bool ended(const std::string& proc) {
    const std::string stat = readFile(proc + "/stat");
    const std::string::size_type name = stat.rfind(')');
    if (name == std::string::npos || name + 2 >= stat.size()) return true;
    return stat[name + 2] == 'Z' || stat[name + 2] == 'X';
}
}  // namespace

// Looks again after every round of kills, once all of that round have
// ended: a keeper's child is then in sight, whether still the keeper's copy
// or the program it became, and a keeper that ended forks no more. No pause
// of a guessed length: the stop ends when a look finds nothing.
void stopInstalledPrograms() {
    for (int round = 0; round < 50; ++round) {
        std::vector<std::string> killed;
        for (const std::string& proc : ownNetworkProcesses()) {
            if ((isKeeperOrItsFork(proc) || runsFromTheInstallation(proc)) && !ended(proc)) {
                ::kill(std::stoi(proc.substr(proc.rfind('/') + 1)), SIGKILL);
                killed.push_back(proc);
            }
        }
        if (killed.empty()) return;
        ASSERT_TRUE(waitFor([&] { return std::all_of(killed.begin(), killed.end(), ended); }))
            << "the installed programs did not end (harness)";
    }
    ADD_FAILURE() << "the installed programs kept starting again (harness)";
}

}  // namespace tesstest
