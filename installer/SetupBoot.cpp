// How the listener comes back at every boot: entries in /etc/rc.local where
// the guest has one, else systemd units. The entries are written so that a
// failing one cannot end an rc.local that runs under "sh -e", and an
// rc.local that would no longer parse after the edit is left as it was.
#include "SetupFiles.h"
#include "SetupStages.h"
#include "SetupUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace {
const std::string UNIT_DIR = "/etc/systemd/system";
const std::string WANTS_DIR = UNIT_DIR + "/multi-user.target.wants";
const std::vector<std::string> UNITS = {"tessswap.service", "tessgate.service"};
// Earlier entries go by these, in their old form and in the present one.
const std::vector<std::string> BOOT_KEYWORDS = {"setterm -blank -store", "tessswap", "tessgate"};
const mode_t EXECUTE_BITS = S_IXUSR | S_IXGRP | S_IXOTH;

// The listener first: the guest's only way in waits for nothing else.
std::vector<std::string> boot_entries() {
    return {RUN_DIR + "/tessgate > /dev/null 2>&1 &", "setterm -blank -store || true",
            RUN_DIR + "/tessswap > /dev/null 2>&1 || true"};
}

void print_manual_boot_entries() {
    print_manual_lines("\tPlease manually add boot entries: ", boot_entries());
    print_line("[Waring] Installation is incomplete.\n");
}

bool is_earlier_entry(const std::string& line) { return mentions_any(line, BOOT_KEYWORDS); }

std::string joined_lines(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
    std::string text;
    for (; from != to; ++from) text += *from + "\n";
    return text;
}

// The shell that will run the script judges it: bash accepts what sh
// would refuse. A check that cannot be made (no room for its file) is no
// verdict: false, with the reason in error.
bool shell_parses(const std::string& script, std::string& error) {
    const std::string first = script.substr(0, script.find('\n'));
    const bool bash = first.rfind("#!", 0) == 0 && first.find("bash") != std::string::npos;
    return run_on_private_file(script, bash ? "bash -n" : "sh -n", error);
}

// "exit" or "exec" as the command of the line, whatever follows the word;
// an exec of redirections only does not end the script.
bool ends_script(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    std::string next;
    words >> command;
    if (command != "exit" && command != "exec") return false;
    if (command == "exit" || !(words >> next)) return true;
    return next.find_first_of("<>") == std::string::npos && next[0] != '#';
}

// Where the entries go: before the last exit or exec that the script
// reaches at its top level (the lines before it parse on their own, so it
// lies in no block), else at the end.
bool entries_position(const std::vector<std::string>& lines, std::size_t& position, std::string& error) {
    for (position = lines.size(); position-- > 0;) {
        if (!ends_script(lines[position])) continue;
        if (shell_parses(joined_lines(lines.begin(), lines.begin() + position), error)) return true;
        if (!error.empty()) return false;
    }
    position = lines.size();
    return true;
}

bool with_entries(const std::string& script, std::string& edited, std::string& error) {
    std::vector<std::string> lines = split_lines(script);
    lines.erase(std::remove_if(lines.begin(), lines.end(), is_earlier_entry), lines.end());
    std::size_t position = 0;
    if (!entries_position(lines, position, error)) return false;
    const std::vector<std::string> entries = boot_entries();
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(position), entries.begin(), entries.end());
    edited = joined_lines(lines.begin(), lines.end());
    return true;
}

// False when a script that parsed would no longer parse with the edit;
// error says when that could not be told.
bool still_parses(const std::string& script, const std::string& edited, std::string& error) {
    if (shell_parses(edited, error)) return true;
    if (!error.empty()) return false;
    const bool parsed = shell_parses(script, error);
    return error.empty() && !parsed;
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
    std::string edited;
    std::string error;
    if (read_text_file(BOOT_FILE, script, error) && with_entries(script, edited, error)) {
        const bool parses = still_parses(script, edited, error);
        if (error.empty() && !parses) {
            print_line("[Warning] \"" + BOOT_FILE + "\" was left as it is: with the entries it would no longer parse.");
            print_manual_boot_entries();
            return false;
        }
        if (error.empty() &&
            write_text_file(BOOT_FILE, edited, executable_mode(static_cast<mode_t>(file_mode(BOOT_FILE))), error)) {
            remove_units();
            return true;
        }
    }
    print_line("[Error] Failed to edit \"" + BOOT_FILE + "\": " + error + ".");
    print_manual_boot_entries();
    return false;
}

// What "systemctl enable" makes, made without it, so that it works the same
// whether or not systemd runs (a chroot, a guest being prepared). The link
// is made beside its name and renamed over it: at no moment is the unit
// left disabled.
bool enable_unit(const std::string& path, const std::string& link, std::string& error) {
    if (link_target(link) == path) return true;
    const std::string fresh = link + ".tesskit-new";
    ::unlink(fresh.c_str());
    if (::symlink(path.c_str(), fresh.c_str()) == 0 && ::rename(fresh.c_str(), link.c_str()) == 0) return true;
    error = "cannot link \"" + link + "\": " + error_text(errno);
    ::unlink(fresh.c_str());
    return false;
}

bool install_unit(const std::string& unit, std::string& error) {
    std::string text;
    const std::string path = UNIT_DIR + "/" + unit;
    return read_text_file(RUN_DIR + "/" + unit, text, error) && write_text_file(path, text, 0644, error) &&
           enable_unit(path, WANTS_DIR + "/" + unit, error);
}

bool install_units() {
    print_line("[Info] There is no \"" + BOOT_FILE + "\": tessgate starts at boot through systemd (" + UNITS[1] +
               ", with " + UNITS[0] + " beside it) and is started again whenever it ends.");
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
