// Puts the package in place of the installation. The new tree is copied
// beside the installation and checked whole before it takes its place, so
// a copy that fails (a full disk) leaves the old installation and its
// listener serving.
#include "SetupFiles.h"
#include "SetupStages.h"
#include "SetupUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {
const std::string STAGING_DIR = INSTALL_DIR + ".new";
const std::string RUN_LOGS = "/run/run_logs";
const int STOP_WAIT_TENTHS = 50;

bool lies_in_install_dir(const std::string& source) {
    const std::string installed = real_path(INSTALL_DIR);
    const std::string resolved = real_path(source);
    if (installed.empty() || resolved.empty()) return false;
    return resolved == installed || resolved.compare(0, installed.size() + 1, installed + "/") == 0;
}

bool remove_tree(const std::string& path) { return run_cmd_with_ret_code("rm -rf " + shell_quote(path)); }

// Every file and directory of the source is in the copy, each regular file
// with its size: cp reports most failures, this catches the rest.
bool same_tree(const std::string& source, const std::string& copy) {
    DIR* dir = ::opendir(source.c_str());
    if (dir == nullptr) return false;
    bool same = true;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat from;
        struct stat to;
        const std::string from_path = source + "/" + name;
        const std::string to_path = copy + "/" + name;
        if (::lstat(from_path.c_str(), &from) != 0 || ::lstat(to_path.c_str(), &to) != 0 ||
            (from.st_mode & S_IFMT) != (to.st_mode & S_IFMT) ||
            (S_ISREG(from.st_mode) && from.st_size != to.st_size) ||
            (S_ISDIR(from.st_mode) && !same_tree(from_path, to_path))) {
            same = false;
            break;
        }
    }
    ::closedir(dir);
    return same;
}

bool stage_copy(const std::string& source) {
    remove_tree(STAGING_DIR);
    return run_cmd_with_ret_code("cp -r " + shell_quote(source) + " " + shell_quote(STAGING_DIR)) &&
           same_tree(source, STAGING_DIR);
}

// The logs of the installation are the guest's history: they move into the
// new tree instead of going with the old one.
void carry_over_logs() {
    const std::string logs = INSTALL_DIR + RUN_LOGS;
    if (is_directory(logs) && !is_file_exist(STAGING_DIR + RUN_LOGS)) {
        ::rename(logs.c_str(), (STAGING_DIR + RUN_LOGS).c_str());
    }
}

// An installation directory that cannot be renamed (a mount point) is
// emptied and filled in place.
bool fill_in_place() {
    return run_cmd_with_ret_code("find " + shell_quote(INSTALL_DIR) + " -mindepth 1 -maxdepth 1 -exec rm -rf {} +") &&
           run_cmd_with_ret_code("cp -r " + shell_quote(STAGING_DIR + "/.") + " " + shell_quote(INSTALL_DIR));
}

// One step where the file system can exchange two names (the old tree is
// then where the new one was); else two renames, the old tree put back
// should the second fail.
bool swap_in() {
    if (!is_file_exist(INSTALL_DIR)) return ::rename(STAGING_DIR.c_str(), INSTALL_DIR.c_str()) == 0;
    if (::renameat2(AT_FDCWD, STAGING_DIR.c_str(), AT_FDCWD, INSTALL_DIR.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno == EBUSY || errno == EXDEV) return fill_in_place();
    const std::string old = INSTALL_DIR + ".old";
    remove_tree(old);
    if (::rename(INSTALL_DIR.c_str(), old.c_str()) != 0) return errno == EBUSY && fill_in_place();
    if (::rename(STAGING_DIR.c_str(), INSTALL_DIR.c_str()) != 0) {
        ::rename(old.c_str(), INSTALL_DIR.c_str());
        return false;
    }
    remove_tree(old);
    return true;
}

std::string link_target(const std::string& path) {
    char buffer[4096];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (length < 0) return "";
    buffer[length] = '\0';
    return buffer;
}

// The processes whose program is the given file, also once it is deleted.
// The same path seen in another mount namespace (a container) is another
// file, so only processes of this one count.
std::vector<pid_t> processes_running(const std::string& program) {
    std::vector<pid_t> found;
    const std::string own_mounts = link_target("/proc/self/ns/mnt");
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const struct dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string exe = link_target("/proc/" + pid + "/exe");
        if ((exe == program || exe == program + " (deleted)") && link_target("/proc/" + pid + "/ns/mnt") == own_mounts) {
            found.push_back(static_cast<pid_t>(std::stol(pid)));
        }
    }
    ::closedir(proc);
    return found;
}

// Signals every process of the program and waits until none is left.
bool stop_processes(const std::string& program, int signal) {
    for (const pid_t pid : processes_running(program)) ::kill(pid, signal);
    for (int tenth = 0; tenth < STOP_WAIT_TENTHS; ++tenth) {
        if (processes_running(program).empty()) return true;
        ::usleep(100 * 1000);
    }
    return false;
}
}  // namespace

bool systemd_is_running() { return is_directory("/run/systemd/system"); }

void stop_installed_listener() {
    const std::string installed = real_path(INSTALL_DIR);
    if (installed.empty()) return;
    // Under systemd the unit would start it again at once.
    if (systemd_is_running() && is_file_exist("/etc/systemd/system/tessgate.service")) {
        run_cmd_with_ret_code("systemctl stop tessgate.service");
    }
    const std::string program = installed + "/run/tessgate";
    if (processes_running(program).empty()) return;
    if (!stop_processes(program, SIGTERM) && !stop_processes(program, SIGKILL)) {
        print_line("[Warning] The running \"" + program + "\" could not be stopped.");
        return;
    }
    print_line("[Info] Stopped the running \"" + program + "\".");
}

namespace {
// The package must be a directory, and not the installation itself: an
// installer unpacked there would remove its own package.
bool usable_source(const std::string& source) {
    std::string refusal;
    if (!is_file_exist(source)) {
        refusal = "\"" + source + "\" not found.";
    } else if (!is_directory(source)) {
        refusal = "\"" + source + "\" is not a directory.";
    } else if (lies_in_install_dir(source)) {
        refusal = "\"" + source + "\" lies inside \"" + INSTALL_DIR + "\" and cannot replace it.";
    }
    if (!refusal.empty()) print_line("[Error] " + refusal);
    return refusal.empty();
}
}  // namespace

bool copy_package() {
    print_line("[Info] Copying \"tesskit\" to \"" + INSTALL_DIR + "\".");
    const std::string source = SELF.dir + "/tesskit";
    if (!usable_source(source)) return false;
    bool installed = stage_copy(source);
    if (installed) {
        stop_installed_listener();
        carry_over_logs();
        installed = swap_in();
    }
    // After a swap the old tree is here; after a failure, the partial copy.
    remove_tree(STAGING_DIR);
    if (!installed) print_line("[Error] Failed to copy \"tesskit\"");
    return installed;
}
