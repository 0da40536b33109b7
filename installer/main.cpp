// tesskit_setup: installs the package directory that ships beside it into
// /usr/local/tesskit, points the guest's first interface at DHCP, registers
// the package's cron jobs and boot entries and runs its initialisation task.
#include "SetupFirewall.h"
#include "SetupStages.h"
#include "SetupUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
const int EXIT_REFUSED = 1;
// The package is installed, but something it needs is missing: its cron
// jobs, or its new listener (the initialisation task failed, or the old
// listener would not stop).
const int EXIT_INCOMPLETE = 2;
// /var/run on the guests that predate /run.
const std::string LOCK_FILE = std::string(::access("/run", F_OK) == 0 ? "/run" : "/var/run") + "/tesskit_setup.lock";

void print_banner() {
    print_line("\n" + PROGRAM_NAME + " - tessary system client installer.");
    print_line(PROGRAM_NAME + " " + VERSION);
    print_line("Copyright (C) Tessary. All rights reserved.");
}

// The system's own uname program decides; when it cannot be run (killed,
// missing) the kernel is asked instead: a failed command says nothing about
// the system, and taking it for "not Linux" would end with status 0 and
// nothing installed.
bool is_linux() {
    std::string name;
    if (run_cmd_with_output("uname -s", name)) return name.find("Linux") != std::string::npos;
    struct utsname system;
    return ::uname(&system) == 0 && std::string(system.sysname) == "Linux";
}

// tessinit --replace's status when the new listener waits for the old one
// to end: one of a build without SO_REUSEPORT, which it cannot join.
const int INIT_WAITS_FOR_PORT = 75;
const int PORT_WAIT_TENTHS = 100;

// Run as it is, never silenced: what the task prints is meant for the user.
// Its exit status, or -1 when it could not be run.
int run_init_task() {
    const std::string task = RUN_DIR + "/tessinit --replace";
    const int status = std::system(task.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool init_task_done(int status) {
    if (status == 0) return true;
    print_line("[Warning] The initialisation task \"" + RUN_DIR + "/tessinit\" failed.");
    return false;
}

// The new listener that waited for the old one's port has it.
bool port_taken_over() {
    for (int tenth = 0; tenth < PORT_WAIT_TENTHS; ++tenth) {
        if (port_is_ours()) return true;
        ::usleep(100 * 1000);
    }
    print_line("[Warning] The new tessgate did not take port 8433 after the old one ended.");
    return false;
}

// The new listener starts while the old one still holds port 8433, and the
// old one is stopped only once the new one listens: the port is never free
// for another user's program to take. Under systemd the socket unit holds
// the port while the service restarts. Only where the running listener
// predates this (no socket unit, no SO_REUSEPORT) is it free for a moment.
// True when the new program serves.
bool replace_listener() {
    if (listener_unit_installed()) {
        if (!port_unit_active() && !stop_installed_listener()) {
            print_line("[Warning] The new tessgate was not started: the old one still holds port 8433 until the next "
                       "boot.");
            return false;
        }
        const bool started = init_task_done(run_init_task());
        remove_old_trees();
        return started;
    }
    const std::vector<pid_t> old = installed_listeners();
    const int status = run_init_task();
    if (status != 0 && status != INIT_WAITS_FOR_PORT) {
        // The old listener serves on.
        init_task_done(status);
        return false;
    }
    if (!stop_listeners_of(old)) {
        print_line("[Warning] The old tessgate could not be stopped: it shares port 8433 with the new one until the "
                   "next boot.");
        return false;
    }
    const bool started = status == 0 || port_taken_over();
    remove_old_trees();
    return started;
}

// Only one installer changes a guest at a time. The lock is held until the
// process ends; close-on-exec, so that the listener that the initialisation
// task starts does not keep it.
bool take_install_lock() {
    const int fd = ::open(LOCK_FILE.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        print_line("[Error] Cannot open the lock \"" + LOCK_FILE + "\": " + std::string(std::strerror(errno)) + ".");
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    print_line("[Info] Another " + PROGRAM_NAME + " is running: waiting for it to finish.");
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        print_line("[Error] Cannot lock \"" + LOCK_FILE + "\": " + std::string(std::strerror(errno)) + ".");
        return false;
    }
    return true;
}
}  // namespace

int main() {
    set_self_process_info();
    if (!is_run_super_user()) {
        print_line("[Error] Only superuser(root) can run me.");
        return EXIT_REFUSED;
    }
    redirect_stderr();
    print_banner();
    if (!is_linux()) {
        // Kept on purpose: callers take status 0 here for "nothing to do on this system".
        print_line("[Error] You must run this on linux system. ");
        return EXIT_SUCCESS;
    }
    if (!take_install_lock()) return EXIT_REFUSED;
    const NetworkAction network = check_network_interface();
    const std::string source = SELF.dir + "/tesskit";
    if (network == NetworkAction::Refuse || !package_usable(source)) return EXIT_REFUSED;
    configure_network_interface(network);
    if (!copy_package(source)) return EXIT_REFUSED;
    // From here on the new package is in place: whatever fails, its listener
    // is started, and the status tells what is missing. The jobs and boot
    // entries come first, so that the listener is replaced last, at once.
    const bool jobs_added = add_cron_jobs();
    const bool entries_added = add_boot_entries();
    const bool port_open = open_firewall_port();
    const bool listener_started = replace_listener();
    // Complete means the platform reaches the guest, now and after a boot.
    if (entries_added && listener_started && port_open) print_line("[Info] Installation is complete.\n\n");
    if (!jobs_added) print_line("[Warning] The cron jobs are missing: add them by hand as shown above.");
    if (!port_open) {
        print_line("[Warning] The platform cannot reach this guest until its firewall lets port 8433/tcp in, as "
                   "shown above.");
    }
    if (!entries_added) {
        print_line("[Warning] tessgate will not start at the next boot until the boot entries above are added.");
        return EXIT_REFUSED;
    }
    return jobs_added && listener_started && port_open ? EXIT_SUCCESS : EXIT_INCOMPLETE;
}
