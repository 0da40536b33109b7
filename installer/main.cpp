// tesskit_setup: installs the package directory that ships beside it into
// /usr/local/tesskit, points the guest's first interface at DHCP, registers
// the package's cron jobs and boot entries and runs its initialisation task.
//   tesskit_setup [--allow-from LIST] [--remove | --packaged [--no-start | --remove-boot-entries | --remove-cron-jobs]]
// --allow-from: the platform's addresses and networks ("192.0.2.1" or
// "192.0.2.1,10.0.0.0/8"), written as AllowFrom into the settings file,
// which upgrades keep; an unreadable entry refuses the install at once.
// --packaged: a system package manager has put the installation in place
// and the image's builder owns the network: only the jobs, boot entries,
// firewall and listener stages run. --no-start leaves the listener to the
// next boot (a chroot, or a start that the guest's policy forbids).
// --remove-boot-entries: the package is being removed; only its rc.local
// entries are taken out, read as the installer reads them when it replaces
// them, and left where that would change the owner's lines.
// --remove-cron-jobs: the package is being removed; only the two lines the
// installer adds to root's crontab are taken out.
// --remove: the archive's installation is removed: what the installer added
// goes, exactly (the entries and jobs as the packages' removal takes them),
// and the installation with its settings and logs; the swap file stays.
#include "LogText.h"
#include "SetupFiles.h"
#include "SetupFirewall.h"
#include "SetupLock.h"
#include "SetupStages.h"
#include "SetupUtils.h"
#include "SetupWorkerUser.h"

#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {
const int EXIT_REFUSED = 1;
// The package is installed, but something it needs is missing: its cron
// jobs, or its new listener (the initialisation task failed, or the old
// listener would not stop).
const int EXIT_INCOMPLETE = 2;
// Another installer is waited for this long: longer than any installation
// takes, even on a slow disk.
const int INSTALLER_WAIT_SECONDS = 600;
// A keeper of an earlier build holds its lock only while it starts a
// listener, which it waits for 10 s at most.
const int EARLIER_KEEPER_WAIT_SECONDS = 15;
// Where the distribution packages put the programs; the installation's name leads there.
const std::string PACKAGED_DIR = "/usr/lib/tesskit";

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

// The options the distribution packages' maintainer scripts pass.
struct Options {
    bool packaged = false;
    bool start = true;
    bool removal = false;       // only the boot entries go
    bool jobs_removal = false;  // only the cron jobs go
    bool uninstall = false;     // the archive's installation goes
    std::string allowFrom;      // "": the settings' AllowFrom stays as it is
};

const char* const USAGE =
    " [--allow-from LIST] [--remove | --packaged [--no-start | --remove-boot-entries | --remove-cron-jobs]]";

// The package scripts' options go only with --packaged, and a removal
// starts nothing: what is wrong with the options, or null.
const char* misfit(const Options& options) {
    if (!options.packaged && !options.start) return "--no-start goes only with --packaged";
    if (!options.packaged && options.removal) return "--remove-boot-entries goes only with --packaged";
    if (options.removal && !options.start) return "--no-start does not go with --remove-boot-entries";
    if (!options.packaged && options.jobs_removal) return "--remove-cron-jobs goes only with --packaged";
    if (options.uninstall && (options.packaged || !options.start)) return "--remove goes with no other option";
    if (options.jobs_removal && (!options.start || options.removal)) {
        return "--remove-cron-jobs goes with no other option than --packaged";
    }
    if ((options.removal || options.jobs_removal || options.uninstall) && !options.allowFrom.empty()) {
        return "--allow-from does not go with a removal";
    }
    return nullptr;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--packaged") {
            options.packaged = true;
        } else if (option == "--no-start") {
            options.start = false;
        } else if (option == "--remove-boot-entries") {
            options.removal = true;
        } else if (option == "--remove-cron-jobs") {
            options.jobs_removal = true;
        } else if (option == "--remove") {
            options.uninstall = true;
        } else if (option == "--allow-from" || option.rfind("--allow-from=", 0) == 0) {
            const bool inline_ = option != "--allow-from";
            if (!inline_ && i + 1 == argc) {
                print_line("[Error] --allow-from needs a list; usage: " + PROGRAM_NAME + USAGE);
                return false;
            }
            options.allowFrom = inline_ ? option.substr(option.find('=') + 1) : argv[++i];
            const std::string misfit = allow_from_misfit(options.allowFrom);
            if (!misfit.empty()) {
                print_line("[Error] " + misfit + "; nothing was changed.");
                return false;
            }
        } else {
            print_line("[Error] Unknown option \"" + tesslib::log::escape(option) + "\"; usage: " + PROGRAM_NAME + USAGE);
            return false;
        }
    }
    const char* const wrong = misfit(options);
    if (wrong == nullptr) return true;
    print_line("[Error] " + std::string(wrong) + ".");
    return false;
}

// The package's removal: status 2 when the entries or jobs stay for the user to
// take out, which must not stop the removal.
int remove_entries(bool (*remove)()) {
    if (!take_install_lock(INSTALLER_WAIT_SECONDS)) return EXIT_REFUSED;
    return remove() ? EXIT_SUCCESS : EXIT_INCOMPLETE;
}

// The archive's removal: status 2 when something stays for the user to
// take out (the messages say what). A distribution package's installation
// is its package manager's to remove.
int uninstall() {
    print_banner();
    if (!take_install_lock(INSTALLER_WAIT_SECONDS)) return EXIT_REFUSED;
    if (link_target(INSTALL_DIR) == PACKAGED_DIR) {
        print_line("[Error] \"" + INSTALL_DIR + "\" is the distribution package's: remove it with its package manager "
                   "(dpkg -r tesskit, rpm -e tesskit).");
        return EXIT_REFUSED;
    }
    // The keeper first, then the units: neither starts the listener again.
    stop_keepers();
    const bool units = remove_units();
    const bool listener = stop_installed_listener();
    const bool entries = remove_boot_entries();
    const bool jobs = remove_cron_jobs();
    // Its workers start from the tree: only once the listener is gone.
    const bool tree = listener && remove_installation();
    if (!(units && listener && entries && jobs && tree)) return EXIT_INCOMPLETE;
    print_line("[Info] tesskit is removed.");
    return EXIT_SUCCESS;
}

// Installs, or as a package is installed or upgraded, completes its
// installation: the status tells what is missing.
int install(const Options& options) {
    print_banner();
    if (!is_linux()) {
        // Kept on purpose: callers take status 0 here for "nothing to do on this system".
        print_line("[Error] You must run this on linux system. ");
        return EXIT_SUCCESS;
    }
    if (!take_install_lock(INSTALLER_WAIT_SECONDS)) return EXIT_REFUSED;
    take_earlier_install_lock(EARLIER_KEEPER_WAIT_SECONDS);
    if (!options.packaged) {
        const NetworkAction network = check_network_interface();
        const std::string source = SELF.dir + "/tesskit";
        if (network == NetworkAction::Refuse || !package_usable(source)) return EXIT_REFUSED;
        configure_network_interface(network);
        if (!copy_package(source)) return EXIT_REFUSED;
        link_check_command();
    } else {
        // The package manager put the tree in place: only the workers' user is left to record in it.
        record_worker_user(RUN_DIR);
    }
    // From here on the new package is in place: whatever fails, its listener
    // is started, and the status tells what is missing. The jobs and boot
    // entries come first, so that the listener is replaced last, at once.
    const bool allow_set = options.allowFrom.empty() || set_allow_from(options.allowFrom);
    const bool jobs_added = add_cron_jobs();
    const bool entries_added = add_boot_entries();
    const bool port_open = open_firewall_port();
    const bool listener_started = !options.start || replace_listener();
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
    if (jobs_added && listener_started && port_open && allow_set) return EXIT_SUCCESS;
    print_line("[Info] \"" + RUN_DIR + "/tesscheck\" tells what is missing and what to do.");
    return EXIT_INCOMPLETE;
}
}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) return EXIT_REFUSED;
    set_self_process_info();
    if (!is_run_super_user()) {
        print_line("[Error] Only superuser(root) can run me.");
        return EXIT_REFUSED;
    }
    redirect_stderr();
    if (options.removal) return remove_entries(remove_boot_entries);
    if (options.jobs_removal) return remove_entries(remove_cron_jobs);
    if (options.uninstall) return uninstall();
    return install(options);
}
