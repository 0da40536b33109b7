// How the listener comes back at every boot: entries in /etc/rc.local where
// the guest has one, else systemd units. The entries are written so that a
// failing one cannot end an rc.local that runs under "sh -e", and an
// rc.local that would no longer parse after the edit is left as it was.
#include "SetupFiles.h"
#include "SetupStages.h"
#include "SetupUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {
const std::string UNIT_DIR = "/etc/systemd/system";
const std::string WANTS_DIR = UNIT_DIR + "/multi-user.target.wants";
const std::vector<std::string> UNITS = {"tessswap.service", "tessgate.service"};
// Earlier entries go by these, in their old form and in the present one.
const std::vector<std::string> BOOT_KEYWORDS = {"setterm -blank -store", "tessswap", "tessgate"};
const mode_t EXECUTE_BITS = S_IXUSR | S_IXGRP | S_IXOTH;

std::vector<std::string> boot_entries() {
    return {"setterm -blank -store || true", RUN_DIR + "/tessswap > /dev/null 2>&1 || true",
            RUN_DIR + "/tessgate > /dev/null 2>&1 &"};
}

void print_manual_boot_entries() {
    print_manual_lines("\tPlease manually add boot entries: ", boot_entries());
    print_line("[Waring] Installation is incomplete.\n");
}

// Only the stock file's last line: an exit inside a block, or a guard that
// holds more than the exit, is the owner's logic and stays.
bool is_final_exit(const std::string& line) {
    const std::size_t end = line.find_last_not_of(" \t\r");
    return end != std::string::npos && line.compare(0, end + 1, "exit 0") == 0;
}

bool goes_from_boot_file(const std::string& line) { return is_final_exit(line) || mentions_any(line, BOOT_KEYWORDS); }

std::string with_entries(const std::string& script) { return edited_lines(script, goes_from_boot_file, boot_entries()); }

bool shell_parses(const std::string& script) {
    std::string error;
    return run_on_private_file(script, "sh -n", error);
}

// systemd runs an rc.local only when it may execute it.
mode_t executable_mode(mode_t mode) {
    if ((mode & EXECUTE_BITS) != 0) return mode;
    print_line("[Info] \"" + BOOT_FILE + "\" was not executable and is now, so that it runs at boot.");
    return mode | EXECUTE_BITS;
}

void reload_systemd() {
    if (systemd_is_running()) run_cmd_with_ret_code("systemctl daemon-reload");
}

// A guest that has an rc.local again starts the listener from there only:
// two starters would fight over the port.
void remove_units() {
    bool removed = false;
    for (const std::string& unit : UNITS) {
        const bool link_gone = ::unlink((WANTS_DIR + "/" + unit).c_str()) == 0;
        const bool unit_gone = ::unlink((UNIT_DIR + "/" + unit).c_str()) == 0;
        removed = removed || link_gone || unit_gone;
    }
    if (removed) reload_systemd();
}

bool edit_boot_file() {
    std::string script;
    std::string error;
    if (read_text_file(BOOT_FILE, script, error)) {
        const std::string edited = with_entries(script);
        if (shell_parses(script) && !shell_parses(edited)) {
            print_line("[Warning] \"" + BOOT_FILE + "\" was left as it is: with the entries it would no longer parse.");
            print_manual_boot_entries();
            return false;
        }
        const mode_t mode = executable_mode(static_cast<mode_t>(file_mode(BOOT_FILE)));
        if (write_text_file(BOOT_FILE, edited, mode, error)) {
            remove_units();
            return true;
        }
    }
    print_line("[Error] Failed to edit \"" + BOOT_FILE + "\": " + error + ".");
    print_manual_boot_entries();
    return false;
}

// What "systemctl enable" makes, made without it, so that it works the same
// whether or not systemd runs (a chroot, a guest being prepared).
bool install_unit(const std::string& unit, std::string& error) {
    std::string text;
    const std::string path = UNIT_DIR + "/" + unit;
    const std::string link = WANTS_DIR + "/" + unit;
    if (!read_text_file(RUN_DIR + "/" + unit, text, error) || !write_text_file(path, text, 0644, error)) return false;
    ::unlink(link.c_str());
    if (::symlink(path.c_str(), link.c_str()) != 0) {
        error = "cannot link \"" + link + "\": " + error_text(errno);
        return false;
    }
    return true;
}

bool install_units() {
    print_line("[Info] There is no \"" + BOOT_FILE + "\": tessgate starts at boot through systemd (" + UNITS[1] +
               ", with " + UNITS[0] + " before it) and is started again whenever it ends.");
    std::string error;
    bool installed = is_directory(WANTS_DIR) || ::mkdir(WANTS_DIR.c_str(), 0755) == 0;
    if (!installed) error = "cannot create \"" + WANTS_DIR + "\": " + error_text(errno);
    for (const std::string& unit : UNITS) installed = installed && install_unit(unit, error);
    reload_systemd();
    if (installed) return true;
    print_line("[Error] Failed to install the systemd units: " + error + ".");
    print_manual_boot_entries();
    return false;
}

}  // namespace

bool has_systemd() {
    const std::string init = real_path("/sbin/init");
    return systemd_is_running() || (init.size() >= 8 && init.compare(init.size() - 8, 8, "/systemd") == 0);
}

bool add_boot_entries() {
    print_line("[Info] Adding boot entries to the startup file. ");
    if (is_file_exist(BOOT_FILE)) return edit_boot_file();
    if (has_systemd()) return install_units();
    print_line("[Warning] Failed to add boot entries.");
    print_manual_boot_entries();
    return false;
}
