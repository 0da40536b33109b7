// The stages that change the guest: its network configuration, root's
// crontab and the boot script. Each stage first removes what an earlier run
// left, so running the installer again replaces entries instead of adding copies.
#include "SetupUtils.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace {
const std::vector<std::string> JOB_KEYWORDS = {"tessclock", "tesspurge"};
const std::vector<std::string> BOOT_KEYWORDS = {"exit 0", "setterm -blank -store", "tessswap", "tessgate"};

const std::vector<std::string> DEBIAN_LINES = {"auto lo", "iface lo inet loopback", "auto eth0",
                                               "iface eth0 inet dhcp"};
const std::vector<std::string> CENTOS_LINES = {"DEVICE=eth0", "BOOTPROTO=dhcp", "ONBOOT=yes"};

// Built on use: RUN_DIR belongs to another unit, whose static
// initialisation may not have run yet when this one's does.
std::vector<std::string> cron_jobs() {
    return {"1 1 * * 0 " + RUN_DIR + "/tessclock", "0 2 * * * " + RUN_DIR + "/tesspurge"};
}

std::vector<std::string> boot_entries() {
    return {"setterm -blank -store", RUN_DIR + "/tessswap > /dev/null 2>&1",
            RUN_DIR + "/tessgate > /dev/null 2>&1 &"};
}

// The single quotes keep the shell from acting on redirections or an
// ampersand inside the line, so it lands in the file literally.
void append_line(const std::string& path, const std::string& line) {
    run_cmd_with_ret_code("echo '" + line + "' >>" + path);
}

void delete_lines_with(const std::string& path, const std::vector<std::string>& keywords) {
    for (const std::string& keyword : keywords) del_line_by_keyword_in_file(path, keyword);
}

// Replaces the content of an existing configuration file; false when it is absent.
bool rewrite_if_present(const std::string& path, const std::vector<std::string>& lines) {
    if (!is_file_exist(path)) return false;
    run_cmd_with_ret_code("echo '" + lines.front() + "' >" + path);
    for (std::size_t i = 1; i < lines.size(); ++i) append_line(path, lines[i]);
    return true;
}

// A directory only root can enter, so that no other local user can
// pre-create or link the file root's crontab passes through.
std::string make_private_dir() {
    char pattern[] = "/tmp/tesskit_setup.XXXXXX";
    return ::mkdtemp(pattern) == nullptr ? "" : pattern;
}

// The listing is captured rather than redirected, so it reaches the file
// whether or not command output is being silenced.
bool save_root_crontab(const std::string& path) {
    const std::string table = run_cmd_with_ret("crontab -l 2>/dev/null");
    std::ofstream out(path, std::ios::trunc);
    if (!table.empty()) out << table << "\n";
    out.close();
    return !out.fail();
}

void remove_private_file(const std::string& dir, const std::string& file) {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
}

void print_manual_boot_entries() {
    print_line("[Warning] Failed to add boot entries.");
    print_line("\tPlease manually add boot entries: ");
    for (const std::string& entry : boot_entries()) print_line("\t\t" + entry);
    print_line("[Waring] Installation is incomplete.\n");
}
}  // namespace

bool configure_network_interface() {
    print_line("[Info] Configuring network interface. ");
    if (is_file_exist(PERSISTENT_NET)) clear_file_content(PERSISTENT_NET);
    const bool debian = rewrite_if_present(UBUNTU_INTERFACE, DEBIAN_LINES);
    const bool centos = rewrite_if_present(CENTOS_INTERFACE, CENTOS_LINES);
    if (debian || centos) return true;
    print_line("[Error] The network interface configuration file not found.");
    print_line("[Error] " + PROGRAM_NAME + " only support CentOS, Red Hat, Debian and Ubuntu ");
    return false;
}

void add_cron_jobs() {
    print_line("[Info] Adding jobs to cron. ");
    const std::string dir = make_private_dir();
    if (dir.empty()) {
        print_line("[Warning] Failed to add jobs to cron: no private temporary directory.");
        return;
    }
    const std::string table = dir + "/crontab";
    if (save_root_crontab(table)) {
        delete_lines_with(table, JOB_KEYWORDS);
        for (const std::string& job : cron_jobs()) append_line(table, job);
        run_cmd_with_ret_code("crontab < " + table);
    } else {
        print_line("[Warning] Failed to add jobs to cron: cannot write \"" + table + "\".");
    }
    remove_private_file(dir, table);
}

bool add_boot_entries() {
    print_line("[Info] Adding boot entries to the startup file. ");
    if (!is_file_exist(BOOT_FILE)) {
        print_manual_boot_entries();
        return false;
    }
    delete_lines_with(BOOT_FILE, BOOT_KEYWORDS);
    for (const std::string& entry : boot_entries()) append_line(BOOT_FILE, entry);
    return true;
}
