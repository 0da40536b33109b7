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
#include <cstdlib>
#include <string>
#include <vector>

namespace {
const std::string STAGING_DIR = INSTALL_DIR + ".new";
const std::string RUN_LOGS = "/run/run_logs";
const std::string RUN_SETTINGS = "/run/webserver.cfg.ini";
const int STOP_WAIT_TENTHS = 50;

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

// Logs that a run of the unpacked package left are not the guest's: the
// installation's own take their place.
bool stage_copy(const std::string& source) {
    remove_tree(STAGING_DIR);
    return run_cmd_with_ret_code("cp -r " + shell_quote(source) + " " + shell_quote(STAGING_DIR)) &&
           same_tree(source, STAGING_DIR) && remove_tree(STAGING_DIR + RUN_LOGS);
}

// The logs of the installation are the guest's history: they move into the
// new tree instead of going with the old one.
void move_logs(const std::string& from, const std::string& to) {
    if (is_directory(from + RUN_LOGS) && !is_file_exist(to + RUN_LOGS) && is_directory(to + "/run")) {
        ::rename((from + RUN_LOGS).c_str(), (to + RUN_LOGS).c_str());
    }
}

// The owner's settings too: copied, not moved, so that the installation
// keeps them whatever happens next.
bool carry_over_settings() {
    const std::string settings = INSTALL_DIR + RUN_SETTINGS;
    std::string text;
    std::string error;
    if (!is_file_exist(settings)) return true;
    if (read_text_file(settings, text, error) &&
        write_text_file(STAGING_DIR + RUN_SETTINGS, text, static_cast<mode_t>(file_mode(settings)), error)) {
        return true;
    }
    print_line("[Error] The settings of the installation could not be kept: " + error + ".");
    return false;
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

bool stop_installed_listener() {
    const std::string installed = real_path(INSTALL_DIR);
    if (installed.empty()) return true;
    // Under systemd the unit would start it again at once.
    if (systemd_is_running() && is_file_exist("/etc/systemd/system/tessgate.service")) {
        run_cmd_with_ret_code("systemctl stop tessgate.service");
    }
    const std::string program = installed + "/run/tessgate";
    if (processes_running(program).empty()) return true;
    if (!stop_processes(program, SIGTERM) && !stop_processes(program, SIGKILL)) {
        print_line("[Warning] The running \"" + program + "\" could not be stopped.");
        return false;
    }
    print_line("[Info] Stopped the running \"" + program + "\".");
    return true;
}

namespace {
void print_copy_line() { print_line("[Info] Copying \"tesskit\" to \"" + INSTALL_DIR + "\"."); }

// A copy that failed after the old listener was stopped: the installation
// that stays serves again.
void restart_installed_listener() {
    const std::string task = RUN_DIR + "/tessinit";
    if (!is_file_exist(task)) return;
    print_line("[Info] The installation stays as it was; starting its listener again.");
    std::system(task.c_str());
}

// What an installer killed half-way left: the old tree put aside by the
// two-rename swap, the logs already moved into the staging tree.
void recover_interrupted_copy() {
    const std::string old = INSTALL_DIR + ".old";
    if (!is_file_exist(INSTALL_DIR) && is_directory(old)) ::rename(old.c_str(), INSTALL_DIR.c_str());
    move_logs(STAGING_DIR, INSTALL_DIR);
}

bool put_in_place() {
    const bool stopped = stop_installed_listener();
    move_logs(INSTALL_DIR, STAGING_DIR);
    if (swap_in()) return true;
    move_logs(STAGING_DIR, INSTALL_DIR);
    if (stopped) restart_installed_listener();
    return false;
}
}  // namespace

bool copy_package(const std::string& source) {
    print_copy_line();
    recover_interrupted_copy();
    const bool installed = stage_copy(source) && carry_over_settings() && put_in_place();
    // After a swap the old tree is here; after a failure, the partial copy.
    remove_tree(STAGING_DIR);
    if (!installed) print_line("[Error] Failed to copy \"tesskit\"");
    return installed;
}
