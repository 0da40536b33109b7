// Puts the package in place of the installation. The installation's name is
// a symbolic link to a tree beside it (tesskit-XXXXXX): the new tree is
// copied next to the old one, synced whole, and the link is replaced by a new
// one in a single rename, which every file system makes atomic. At any moment
// of a power cut the name leads to the old tree or to the new one, each
// whole. The old listener serves on until the new tree is in place; the
// driver then stops it and starts the new one back to back.
//
// An installation that is still a directory (made by an earlier version) is
// exchanged with the link in one step where the file system can; where it
// cannot, or where the directory is a mount point, the directory stays and
// its files are replaced one by one, each in one rename, so that a mix of
// old and new files still runs at every moment.
#include "SetupFiles.h"
#include "SetupStages.h"
#include "SetupTree.h"
#include "SetupUtils.h"
#include "PortOwner.h"
#include "SetupWorkerUser.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {
const std::string RUN_LOGS = "/run/run_logs";
const std::string RUN_SETTINGS = "/run/webserver.cfg.ini";
// Beside the installation, what an earlier version's installer left when it
// was killed: its staging copy and the old tree it had set aside.
const std::string LEGACY_STAGING = ".new";
const std::string LEGACY_ASIDE = ".old";
// Inside an installation filled in place: the new files before they take
// their names, and the old ones kept until the end to put back.
const std::string IN_PLACE_NEW = "/.tesskit-new";
const std::string IN_PLACE_OLD = "/.tesskit-old";
const std::string LINK_SUFFIX = ".link";
const std::size_t UNIQUE_LENGTH = 6;
const int STOP_WAIT_TENTHS = 50;
const std::uint16_t LISTEN_PORT = 8433;

// Built on use: INSTALL_DIR belongs to another unit, whose static
// initialisation may not have run yet when this one's does.
std::string parent_dir() { return INSTALL_DIR.substr(0, INSTALL_DIR.rfind('/')); }
std::string tree_prefix() { return INSTALL_DIR.substr(INSTALL_DIR.rfind('/') + 1) + "-"; }
std::string beside(const std::string& name) { return parent_dir() + "/" + name; }

// tesskit-XXXXXX, a tree made by this installer, or tesskit-XXXXXX.link,
// its link before it took the installation's name (after an exchange, the
// old directory).
bool is_tree_name(const std::string& name) { return tesslib::port::PortOwner(INSTALL_DIR).isTreeName(name); }

// The name of the tree the installation's link leads to, or "" when the
// installation is no such link.
std::string current_tree() {
    const std::string target = link_target(INSTALL_DIR);
    return is_tree_name(target) ? target : "";
}

bool is_real_directory(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The logs of the installation are the guest's history: they move into the
// new tree instead of going with the old one; only a directory, never a
// link in its place, which the listener would then write through.
void move_logs(const std::string& from, const std::string& to) {
    if (is_real_directory(from + RUN_LOGS) && !is_file_exist(to + RUN_LOGS) && is_directory(to + "/run")) {
        ::rename((from + RUN_LOGS).c_str(), (to + RUN_LOGS).c_str());
    }
}

// Root's listeners of the installation: another user's copy of the program
// is no listener of ours, and is left alone.
std::vector<pid_t> installation_listeners() { return tesslib::port::PortOwner(INSTALL_DIR).listeners(); }

// Those of the listeners that still run.
std::vector<pid_t> still_running(const std::vector<pid_t>& listeners) {
    const std::vector<pid_t> running = installation_listeners();
    std::vector<pid_t> left;
    for (const pid_t pid : listeners) {
        if (std::find(running.begin(), running.end(), pid) != running.end()) left.push_back(pid);
    }
    return left;
}

// Signals the listeners and waits until none of them is left. A signal that
// is refused is told with its reason: the listener would otherwise be
// waited for in vain and the failure go unexplained.
bool stop_listeners(const std::vector<pid_t>& listeners, int signal) {
    bool refused = false;
    for (const pid_t pid : still_running(listeners)) {
        if (::kill(pid, signal) != 0 && errno != ESRCH) {
            refused = true;
            print_line("[Warning] Cannot signal the running tessgate (pid " + std::to_string(pid) +
                       "): " + error_text(errno) + ".");
        }
    }
    if (refused) return false;
    for (int tenth = 0; tenth < STOP_WAIT_TENTHS; ++tenth) {
        if (still_running(listeners).empty()) return true;
        ::usleep(100 * 1000);
    }
    return false;
}

// Whether a listener runs from a program under the tree (its workers are
// started from there too).
bool runs_listener_from(const std::string& tree) {
    for (const pid_t pid : installation_listeners()) {
        if (link_target("/proc/" + std::to_string(pid) + "/exe").compare(0, tree.size() + 1, tree + "/") == 0) return true;
    }
    return false;
}

// What a killed installer left. An earlier version's: the old tree set
// aside by its two renames (put back), the logs moved into its staging copy.
// This version's: logs moved into a tree that never took the installation's
// name (moved back), and the work directories of a fill in place.
void recover_interrupted_copy() {
    const std::string aside = INSTALL_DIR + LEGACY_ASIDE;
    if (!is_file_exist(INSTALL_DIR) && is_real_directory(aside)) ::rename(aside.c_str(), INSTALL_DIR.c_str());
    move_logs(INSTALL_DIR + LEGACY_STAGING, INSTALL_DIR);
    remove_tree(INSTALL_DIR + LEGACY_STAGING);
    std::vector<std::string> names;
    if (dir_entries(parent_dir(), names)) {
        for (const std::string& name : names) {
            if (!is_tree_name(name) || name == current_tree() || !is_real_directory(beside(name))) continue;
            move_logs(beside(name), INSTALL_DIR);
            // A tree that a listener still runs from goes only once it is stopped.
            if (!runs_listener_from(beside(name))) remove_tree(beside(name));
        }
    }
    if (is_real_directory(INSTALL_DIR)) {
        remove_tree(INSTALL_DIR + IN_PLACE_NEW);
        remove_tree(INSTALL_DIR + IN_PLACE_OLD);
    }
}

// A new, empty tree beside the installation, or "" (and why).
std::string make_tree(std::string& error) {
    std::string pattern = beside(tree_prefix() + std::string(UNIQUE_LENGTH, 'X'));
    if (::mkdtemp(&pattern[0]) != nullptr) return pattern;
    error = "cannot create a directory in \"" + parent_dir() + "\": " + error_text(errno);
    return "";
}

// Logs that a run of the unpacked package left are not the guest's: the
// installation's own take their place.
bool stage_copy(const std::string& source, const std::string& tree, std::string& error) {
    if (!copy_tree(source, tree, error)) return false;
    if (remove_tree(tree + RUN_LOGS)) return true;
    error = "cannot remove \"" + tree + RUN_LOGS + "\": " + error_text(errno);
    return false;
}

// The owner's settings too: copied, not moved, so that the installation
// keeps them whatever happens next.
bool carry_over_settings(const std::string& tree, std::string& error) {
    const std::string settings = INSTALL_DIR + RUN_SETTINGS;
    std::string text;
    if (!is_file_exist(settings)) return true;
    if (read_text_file(settings, text, error) &&
        write_text_file(tree + RUN_SETTINGS, text, static_cast<mode_t>(file_mode(settings)), error)) {
        return true;
    }
    error = "the settings of the installation could not be kept: " + error;
    return false;
}

enum class Switch { Done, Failed, NotPossible };

// The link to the new tree is made under a name of its own and renamed over
// the installation's. An installation that is a directory cannot be
// replaced by a link in one rename: the two are exchanged instead, and the
// old directory then has the link's name until it is removed.
Switch switch_link(const std::string& tree, std::string& error) {
    const std::string link = tree + LINK_SUFFIX;
    if (::symlink(tree.substr(tree.rfind('/') + 1).c_str(), link.c_str()) != 0) {
        error = "cannot create the link \"" + link + "\": " + error_text(errno);
        return Switch::Failed;
    }
    const bool directory = is_real_directory(INSTALL_DIR);
    if (!directory && ::rename(link.c_str(), INSTALL_DIR.c_str()) == 0) return Switch::Done;
    if (directory && ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, INSTALL_DIR.c_str(), RENAME_EXCHANGE) == 0) {
        return Switch::Done;
    }
    const int code = errno;
    ::unlink(link.c_str());
    // No exchange on this file system or kernel, or a mount point.
    if (directory && (code == EINVAL || code == ENOSYS || code == EBUSY || code == EXDEV)) return Switch::NotPossible;
    error = "cannot rename \"" + link + "\" to \"" + INSTALL_DIR + "\": " + error_text(code);
    return Switch::Failed;
}

// What a fill in place changed, to be undone should it fail half-way.
struct InPlace {
    std::string fresh;                  // the new files, not yet in place
    std::string aside;                  // the old ones they replaced
    std::vector<std::string> added;     // names that were not there before
    std::vector<std::string> replaced;  // names whose old entry is aside
};

bool rename_or_fail(const std::string& from, const std::string& to, std::string& error) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = "cannot rename \"" + from + "\" to \"" + to + "\": " + error_text(errno);
    return false;
}

// One entry of the new tree takes its name in the installation. A file or
// link keeps a second name aside (a hard link) until the end, so that the
// old one stays in place until the new one replaces it in one rename.
bool replace_entry(const std::string& rel, InPlace& work, std::string& error);

bool replace_dir(const std::string& rel, InPlace& work, std::string& error) {
    const std::string dir = INSTALL_DIR + rel;
    std::vector<std::string> present;
    std::vector<std::string> fresh;
    if (!dir_entries(dir, present) || !dir_entries(work.fresh + rel, fresh)) {
        error = "cannot list \"" + dir + "\" or its new content: " + error_text(errno);
        return false;
    }
    // What the new package no longer has goes aside, but the logs and the
    // work directories stay.
    for (const std::string& name : present) {
        const std::string path = rel + "/" + name;
        if (std::find(fresh.begin(), fresh.end(), name) != fresh.end() || path == IN_PLACE_NEW || path == IN_PLACE_OLD ||
            path == RUN_LOGS) {
            continue;
        }
        work.replaced.push_back(path);
        if (!rename_or_fail(dir + "/" + name, work.aside + path, error)) return false;
    }
    for (const std::string& name : fresh) {
        if (!replace_entry(rel + "/" + name, work, error)) return false;
    }
    return sync_dir(dir, error);
}

bool replace_entry(const std::string& rel, InPlace& work, std::string& error) {
    const std::string target = INSTALL_DIR + rel;
    const std::string fresh = work.fresh + rel;
    const std::string aside = work.aside + rel;
    struct stat old_info;
    struct stat new_info;
    if (::lstat(target.c_str(), &old_info) != 0) {
        work.added.push_back(rel);
        return rename_or_fail(fresh, target, error);
    }
    if (::lstat(fresh.c_str(), &new_info) != 0) {
        error = "cannot read \"" + fresh + "\": " + error_text(errno);
        return false;
    }
    const bool old_dir = S_ISDIR(old_info.st_mode);
    const bool new_dir = S_ISDIR(new_info.st_mode);
    if (old_dir && new_dir) {
        if (::mkdir(aside.c_str(), 0700) != 0) {
            error = "cannot create \"" + aside + "\": " + error_text(errno);
            return false;
        }
        return replace_dir(rel, work, error);
    }
    work.replaced.push_back(rel);
    if (old_dir || new_dir) {
        // A file where a directory was, or the other way round: no rename
        // replaces one by the other, so this name alone is briefly missing.
        return rename_or_fail(target, aside, error) && rename_or_fail(fresh, target, error);
    }
    if (::link(target.c_str(), aside.c_str()) != 0) {
        error = "cannot link \"" + target + "\" to \"" + aside + "\": " + error_text(errno);
        return false;
    }
    return rename_or_fail(fresh, target, error);
}

// Puts back what a failed fill in place changed, newest first.
void roll_back(const InPlace& work) {
    for (auto rel = work.added.rbegin(); rel != work.added.rend(); ++rel) remove_tree(INSTALL_DIR + *rel);
    for (auto rel = work.replaced.rbegin(); rel != work.replaced.rend(); ++rel) {
        const std::string target = INSTALL_DIR + *rel;
        const std::string aside = work.aside + *rel;
        if (::rename(aside.c_str(), target.c_str()) != 0 && (errno == EISDIR || errno == ENOTDIR || errno == ENOTEMPTY)) {
            remove_tree(target);
            ::rename(aside.c_str(), target.c_str());
        }
    }
}

// The installation directory stays and takes the new tree's files one by
// one. The new files are first copied inside it (on its own file system,
// where renames reach), synced, and only then put in place.
bool fill_in_place(const std::string& tree, std::string& error) {
    InPlace work{INSTALL_DIR + IN_PLACE_NEW, INSTALL_DIR + IN_PLACE_OLD, {}, {}};
    print_line("[Info] \"" + INSTALL_DIR + "\" cannot be replaced in one step: its files are replaced one by one.");
    if (::mkdir(work.fresh.c_str(), 0700) != 0 || ::mkdir(work.aside.c_str(), 0700) != 0) {
        error = "cannot create a work directory in \"" + INSTALL_DIR + "\": " + error_text(errno);
    } else if (copy_tree(tree, work.fresh, error) && replace_dir("", work, error)) {
        remove_tree(work.fresh);
        remove_tree(work.aside);
        return true;
    }
    roll_back(work);
    remove_tree(work.fresh);
    remove_tree(work.aside);
    return false;
}

// The new tree takes the installation's place, its logs with it; false (the
// old installation as it was) when it could not.
bool put_in_place(const std::string& tree, std::string& error) {
    move_logs(INSTALL_DIR, tree);
    // The settings and logs renamed into the tree, and the tree's own name,
    // are made durable before the link to it is.
    const Switch outcome = sync_dir(tree + "/run", error) && sync_dir(parent_dir(), error) ? switch_link(tree, error)
                                                                                          : Switch::Failed;
    if (outcome == Switch::Done) {
        std::string sync_error;
        if (!sync_dir(parent_dir(), sync_error)) {
            print_line("[Warning] The new installation may not survive a power cut yet: " + sync_error + ".");
        }
        return true;
    }
    move_logs(tree, INSTALL_DIR);
    return outcome == Switch::NotPossible && fill_in_place(tree, error);
}
}  // namespace

bool systemd_is_running() { return is_directory("/run/systemd/system"); }

bool listener_unit_installed() { return systemd_is_running() && is_file_exist("/etc/systemd/system/tessgate.service"); }

bool port_unit_active() { return run_cmd_with_ret_code("systemctl is-active --quiet tessgate.socket"); }

std::vector<pid_t> installed_listeners() { return installation_listeners(); }

bool port_is_ours() {
    const std::vector<tesslib::port::Socket> sockets = tesslib::port::PortOwner(INSTALL_DIR).conflicting(LISTEN_PORT);
    return !sockets.empty() && tesslib::port::first_foreign(sockets) == nullptr;
}

bool stop_installed_listener() {
    // Under systemd the unit would start it again at once.
    if (listener_unit_installed()) run_cmd_with_ret_code("systemctl stop tessgate.service");
    return stop_listeners_of(installation_listeners());
}

bool stop_listeners_of(const std::vector<pid_t>& listeners) {
    const std::string program = RUN_DIR + "/tessgate";
    if (still_running(listeners).empty()) return true;
    if (!stop_listeners(listeners, SIGTERM) && !stop_listeners(listeners, SIGKILL)) {
        print_line("[Warning] The running \"" + program + "\" could not be stopped.");
        return false;
    }
    print_line("[Info] Stopped the running \"" + program + "\".");
    return true;
}

void remove_old_trees() {
    const std::string current = current_tree();
    std::vector<std::string> names;
    if (!dir_entries(parent_dir(), names)) return;
    for (const std::string& name : names) {
        if (is_tree_name(name) && name != current) remove_tree(beside(name));
    }
}


bool copy_package(const std::string& source) {
    print_copy_line();
    recover_interrupted_copy();
    std::string error;
    const std::string tree = make_tree(error);
    const bool staged = !tree.empty() && stage_copy(source, tree, error) && carry_over_settings(tree, error);
    // The workers' user is recorded in the new tree before it is switched
    // to; without it the workers run as before, so it fails nothing.
    if (staged) record_worker_user(tree + "/run");
    const bool installed = staged && put_in_place(tree, error);
    if (installed && current_tree() != tree.substr(tree.rfind('/') + 1)) remove_tree(tree);
    if (installed) return true;
    if (!tree.empty()) remove_tree(tree);
    print_line("[Error] " + error + ".");
    print_line("[Error] Failed to copy \"tesskit\"");
    return false;
}

// The operator's check where operators type it: a link through the
// installation's name, so that it follows every upgrade and goes with the
// package. A file of the owner's under that name stays; a link that cannot
// be made costs nothing the platform needs, the check keeps its path in run/.
const std::string CHECK_LINK = "/usr/local/sbin/tesscheck";

void link_check_command() {
    const std::string& link = CHECK_LINK;
    const std::string target = RUN_DIR + "/tesscheck";
    if (link_target(link) == target) return;
    struct stat info;
    if (::lstat(link.c_str(), &info) == 0) {
        print_line("[Info] \"" + link + "\" is not the installer's and stays; the check is \"" + target + "\".");
        return;
    }
    const std::string made = link + ".tesskit-new";
    ::unlink(made.c_str());
    if ((::mkdir("/usr/local/sbin", 0755) == 0 || errno == EEXIST) && ::symlink(target.c_str(), made.c_str()) == 0 &&
        ::rename(made.c_str(), link.c_str()) == 0) {
        return;
    }
    print_line("[Warning] Failed to make \"" + link + "\" a link to \"" + target + "\": " + std::strerror(errno) + ".");
    ::unlink(made.c_str());
}

bool remove_installation() {
    if (link_target(CHECK_LINK) == RUN_DIR + "/tesscheck") ::unlink(CHECK_LINK.c_str());
    // The link, or an earlier version's installation that is a directory;
    // then the trees beside it.
    bool removed = remove_tree(INSTALL_DIR);
    std::vector<std::string> names;
    if (dir_entries(parent_dir(), names)) {
        for (const std::string& name : names) {
            if (is_tree_name(name) && is_real_directory(beside(name))) removed = remove_tree(beside(name)) && removed;
        }
    }
    if (!removed) print_line("[Warning] \"" + INSTALL_DIR + "\" could not all be removed.");
    return removed;
}

// What recover_interrupted_copy would put right, named.
std::vector<std::string> interrupted_upgrade_leftovers() {
    std::vector<std::string> found;
    for (const std::string& path : {INSTALL_DIR + LEGACY_ASIDE, INSTALL_DIR + LEGACY_STAGING}) {
        if (is_file_exist(path)) found.push_back(path);
    }
    std::vector<std::string> names;
    if (dir_entries(parent_dir(), names)) {
        for (const std::string& name : names) {
            if (is_tree_name(name) && name != current_tree() && is_real_directory(beside(name))) {
                found.push_back(beside(name));
            }
        }
    }
    if (is_real_directory(INSTALL_DIR)) {
        for (const std::string& work : {IN_PLACE_NEW, IN_PLACE_OLD}) {
            if (is_file_exist(INSTALL_DIR + work)) found.push_back(INSTALL_DIR + work);
        }
    }
    return found;
}
