// tesskit_setup: installs the package directory that ships beside it into
// /usr/local/tesskit, points the guest's first interface at DHCP, registers
// the package's cron jobs and boot entries and runs its initialisation task.
#include "SetupUtils.h"

#include <climits>
#include <cstdlib>
#include <string>

namespace {
const int EXIT_REFUSED = 1;
// The package is installed, but its initialisation task reported a failure.
const int EXIT_INIT_FAILED = 2;

void print_banner() {
    print_line("\n" + PROGRAM_NAME + " - tessary system client installer.");
    print_line(PROGRAM_NAME + " " + VERSION);
    print_line("Copyright (C) Tessary. All rights reserved.");
}

bool is_linux() { return run_cmd_with_ret("uname -s").find("Linux") != std::string::npos; }

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) == nullptr ? "" : resolved;
}

// An installer unpacked inside the installation would delete its own
// package when the old installation is removed.
bool lies_in_install_dir(const std::string& source) {
    const std::string installed = real_path(INSTALL_DIR);
    const std::string resolved = real_path(source);
    if (installed.empty() || resolved.empty()) return false;
    return resolved == installed || resolved.compare(0, installed.size() + 1, installed + "/") == 0;
}

// The source is checked before the old installation goes, so that a
// missing package never leaves the guest with no installation at all.
bool copy_package() {
    print_line("[Info] Copying \"tesskit\" to \"" + INSTALL_DIR + "\".");
    const std::string source = SELF.dir + "/tesskit";
    if (!is_file_exist(source)) {
        print_line("[Error] \"" + source + "\" not found.");
        return false;
    }
    if (lies_in_install_dir(source)) {
        print_line("[Error] \"" + source + "\" lies inside \"" + INSTALL_DIR + "\" and cannot replace it.");
        return false;
    }
    run_cmd_with_ret_code("rm -rf " + INSTALL_DIR);
    // Copying the source's content, not the directory itself: should the
    // installation directory still exist (a mount point, or recreated by a
    // running listener that logs), the package still lands in it and not
    // in a nested tesskit/tesskit.
    if (!run_cmd_with_ret_code("cp -r " + shell_quote(source + "/.") + " " + INSTALL_DIR)) {
        print_line("[Error] Failed to copy \"tesskit\"");
        return false;
    }
    return true;
}

// Run as it is, never silenced: what the task prints is meant for the user.
int run_init_task() {
    const std::string task = RUN_DIR + "/tessinit";
    if (std::system(task.c_str()) == 0) return EXIT_SUCCESS;
    print_line("[Warning] The initialisation task \"" + task + "\" failed.");
    return EXIT_INIT_FAILED;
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
        print_line("[Error] You must run this on linux system. ");
        return EXIT_SUCCESS;
    }
    if (!configure_network_interface() || !copy_package()) return EXIT_REFUSED;
    add_cron_jobs();
    if (!add_boot_entries()) return EXIT_REFUSED;
    print_line("[Info] Installation is complete.\n\n");
    return run_init_task();
}
