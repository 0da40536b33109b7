/*
 * Prepares a test's private mounts for an installer run and afterwards kills what the installation
 * left running. Processes are found by comparing the network namespace link of each numeric /proc
 * entry with the caller's own. The cleanup makes two passes over that list, by command line and
 * then by executable path, and rescans /proc for each.
 */
#include "InstalledPackage.h"

#include "Isolation.h"
#include "TestFiles.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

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

void stopInstalledPrograms() {
    const auto killAll = [](const std::function<bool(const std::string&)>& matches) {
        for (const std::string& proc : ownNetworkProcesses()) {
            if (matches(proc)) ::kill(std::stoi(proc.substr(proc.rfind('/') + 1)), SIGKILL);
        }
    };
    killAll([](const std::string& proc) {
        // The keeper's executable is the shell, so only its arguments identify it; the leading
        // space demands an argument, as in "sh /usr/local/tesskit/run/tessguard".
        return commandLine(proc).find(" " + INSTALLED + "/run/tessguard") != std::string::npos;
    });
    // A start the keeper had begun becomes the listener within moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The installation's name and the trees beside it that it leads to.
    killAll([](const std::string& proc) { return linkTarget(proc + "/exe").rfind(INSTALLED, 0) == 0; });
}

}  // namespace tesstest
