// How the listener comes back at every boot, and again whenever it ends.
// Where systemd is the init, its units start it, whether or not the guest
// keeps an rc.local: rc-local.service waits for the network and takes what
// it started down with it when the script fails. Entries in /etc/rc.local
// start the listener's keeper (tessguard) only where systemd does not run.
// The entries go above every line of the owner's, right below the #! line
// and the comments that open the script: whatever the owner's lines do (an
// exit in a function or after a semicolon, a here-document, a command that
// fails under "sh -e"), they cannot end the script before the entries ran,
// and the entries are written so that none of them can end it either. An
// rc.local that cannot run at boot as it is, whose earlier entries cannot go
// without joining or changing the owner's lines, or that would no longer
// parse after the edit, is left as it was. A distribution package's removal
// takes the entries out under the same rules, so that the owner's lines are
// read after it as they were before.
#include "SetupFiles.h"
#include "SetupStages.h"
#include "SetupUtils.h"
#include "ShellLines.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

namespace {
const std::string UNIT_DIR = "/etc/systemd/system";
const std::string WANTS_DIR = UNIT_DIR + "/multi-user.target.wants";
// The listener's socket unit comes up with the sockets, early in the boot.
const std::string SOCKETS_WANTS_DIR = UNIT_DIR + "/sockets.target.wants";
struct Unit {
    std::string name;
    std::string wantedBy;
};
const std::vector<Unit> UNITS = {
    {"tessswap.service", WANTS_DIR}, {"tessgate.socket", SOCKETS_WANTS_DIR}, {"tessgate.service", WANTS_DIR}};
// Earlier entries go by these, in every form they had and in the present one.
const std::vector<std::string> BOOT_KEYWORDS = {"setterm -blank -store", "tessswap", "tessgate", "tessguard"};
const mode_t EXECUTE_BITS = S_IXUSR | S_IXGRP | S_IXOTH;
// What systemd makes as it starts: where it runs, the units start the
// listener and the swap file, and the entries leave both to them.
const std::string UNLESS_SYSTEMD_RUNS = "[ -d /run/systemd/system ] || ";

std::string keeper() { return RUN_DIR + "/tessguard"; }
// A keeper ends at SIGTERM at once, but for the sleep it is in.
const int KEEPER_STOP_TENTHS = 50;

// The listener's keeper first: the guest's only way in waits for nothing
// else. The entries defer to systemd only where its units are installed.
std::vector<std::string> boot_entries(bool units) {
    const std::string unless = units ? UNLESS_SYSTEMD_RUNS : "";
    return {unless + keeper() + " > /dev/null 2>&1 &", "setterm -blank -store || true",
            unless + RUN_DIR + "/tessswap > /dev/null 2>&1 || true"};
}

void print_manual_boot_entries(bool units) {
    print_manual_lines("\tPlease manually add boot entries: ", boot_entries(units));
    print_line("[Waring] Installation is incomplete.\n");
}

bool is_earlier_entry(const std::string& line) { return mentions_any(line, BOOT_KEYWORDS); }

std::string first_line(const std::string& script) { return script.substr(0, script.find('\n')); }

// The program the kernel runs the script with: the first word of its #!
// line, or "" when it has none.
std::string interpreter(const std::string& script) {
    const std::string line = first_line(script);
    if (line.rfind("#!", 0) != 0) return "";
    const std::size_t start = line.find_first_not_of(" \t", 2);
    if (start == std::string::npos) return "";
    return line.substr(start, line.find_first_of(" \t", start) - start);
}

// The shell that will run the script judges it: bash accepts what sh
// would refuse.
std::string syntax_check(const std::string& script) {
    const std::string line = first_line(script);
    return line.rfind("#!", 0) == 0 && line.find("bash") != std::string::npos ? "bash -n" : "sh -n";
}

// A check that cannot be made (no room for its file) is no verdict: false,
// with the reason in error.
bool shell_parses(const std::string& script, std::string& error) {
    return run_on_private_file(script, syntax_check(script), error);
}

// Why the script would not run at boot as it is, or "" when nothing tells
// so; error says when that could not be told.
std::string why_it_cannot_run(const std::string& script, std::string& error) {
    error.clear();
    // The kernel would look for "/bin/sh\r"; the shell takes each "\r" as
    // part of a word.
    if (script.find("\r\n") != std::string::npos) return "its lines end in CR LF";
    const std::string program = interpreter(script);
    if (!program.empty() && program[0] == '/' && ::access(program.c_str(), X_OK) != 0) {
        const int code = errno;
        return "its interpreter \"" + program + "\" cannot be run (" + error_text(code) + ")";
    }
    if (shell_parses(script, error) || !error.empty()) return "";
    return "it does not parse (\"" + syntax_check(script) + "\" refuses it)";
}

bool opens_script(const std::string& line) {
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string::npos || line[first] == '#';
}

// The owner's lines without the earlier entries; false when taking one out
// would change how the lines around it are read: an entry that goes on
// from the line before it ("false && \"), or that the next line goes on
// from, or that stands in a quote or a here-document's text.
bool without_earlier_entries(const std::vector<std::string>& lines, std::vector<std::string>& kept) {
    const std::vector<bool> starts = command_starts(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_earlier_entry(lines[i])) {
            kept.push_back(lines[i]);
        } else if (!starts[i] || !starts[i + 1]) {
            return false;
        }
    }
    return true;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The entries right below the #! line and the comments and blank lines that
// open the script: no such line can end the script, open a block or a
// here-document, or go on to the next line.
std::string with_entries(std::vector<std::string> lines, bool units) {
    const auto position = std::find_if_not(lines.begin(), lines.end(), opens_script);
    const std::vector<std::string> entries = boot_entries(units);
    lines.insert(position, entries.begin(), entries.end());
    return joined(lines);
}

// The script with the entries (edited), or why it is left as it is (flaw).
// False when a check could not be made: error says why.
bool checked_edit(const std::string& script, bool units, std::string& edited, std::string& flaw, std::string& error) {
    flaw = why_it_cannot_run(script, error);
    if (!error.empty()) return false;
    if (!flaw.empty()) {
        flaw += ", so it cannot run at boot";
        return true;
    }
    std::vector<std::string> lines;
    if (!without_earlier_entries(split_lines(script), lines)) {
        flaw = "taking out an earlier entry would join or change the lines around it";
        return true;
    }
    edited = with_entries(lines, units);
    if (shell_parses(edited, error)) return true;
    // Taking out an earlier entry can leave an empty block.
    flaw = "with the entries it would no longer parse";
    return error.empty();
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

// An edit of rc.local: the new script (edited), or why the script stays as
// it is (flaw); false when a check could not be made (error says why).
using ScriptEdit = std::function<bool(const std::string& script, std::string& edited, std::string& flaw,
                                      std::string& error)>;
// What the user is told to do by hand when the script stays as it was.
using ManualEdit = std::function<void(const std::string& script)>;

// rc.local replaced whole by what edit makes of it (a link's target
// edited, its owner kept, with the mode that mode_of gives), or left as it
// was, with why and what to do by hand printed.
bool rewrite_boot_file(const ScriptEdit& edit, mode_t (*mode_of)(mode_t), const ManualEdit& by_hand) {
    std::string script;
    std::string edited;
    std::string flaw;
    std::string error;
    if (read_text_file(BOOT_FILE, script, error) && edit(script, edited, flaw, error)) {
        if (!flaw.empty()) {
            print_line("[Warning] \"" + BOOT_FILE + "\" was left as it is: " + flaw + ".");
            by_hand(script);
            return false;
        }
        if (write_text_file(BOOT_FILE, edited, mode_of(static_cast<mode_t>(file_mode(BOOT_FILE))), error)) {
            return true;
        }
    }
    print_line("[Error] Failed to edit \"" + BOOT_FILE + "\": " + error + ".");
    by_hand(script);
    return false;
}

bool edit_boot_file(bool units) {
    return rewrite_boot_file(
        [units](const std::string& script, std::string& edited, std::string& flaw, std::string& error) {
            return checked_edit(script, units, edited, flaw, error);
        },
        executable_mode, [units](const std::string&) { print_manual_boot_entries(units); });
}

// The script without its entries (edited), or why it stays as it is (flaw).
// False when a check could not be made: error says why.
bool checked_removal(const std::string& script, std::string& edited, std::string& flaw, std::string& error) {
    std::vector<std::string> kept;
    if (!without_earlier_entries(split_lines(script), kept)) {
        flaw = "taking out the entries would join or change the lines around them";
        return true;
    }
    edited = joined(kept);
    if (shell_parses(edited, error) || !error.empty()) return error.empty();
    // Taking out an entry can leave an empty block; a script that did not
    // parse before is no worse without them.
    if (shell_parses(script, error)) flaw = "without the entries it would no longer parse";
    return error.empty();
}

mode_t same_mode(mode_t mode) { return mode; }

bool has_entries(const std::string& script) {
    const std::vector<std::string> lines = split_lines(script);
    return std::any_of(lines.begin(), lines.end(), is_earlier_entry);
}

// Numbered, so that the user finds them among lines that read alike.
void print_entries_to_remove(const std::string& script) {
    const std::vector<std::string> lines = split_lines(script);
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_earlier_entry(lines[i])) entries.push_back("line " + std::to_string(i + 1) + ": " + lines[i]);
    }
    print_manual_lines("\tPlease take these lines out by hand, minding the lines around them: ", entries);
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

bool install_unit(const Unit& unit, std::string& error) {
    std::string text;
    const std::string path = UNIT_DIR + "/" + unit.name;
    if (!is_directory(unit.wantedBy) && ::mkdir(unit.wantedBy.c_str(), 0755) != 0) {
        error = "cannot create \"" + unit.wantedBy + "\": " + error_text(errno);
        return false;
    }
    return read_text_file(RUN_DIR + "/" + unit.name, text, error) && write_text_file(path, text, 0644, error) &&
           enable_unit(path, unit.wantedBy + "/" + unit.name, error);
}

// With an rc.local beside them, the units are the one starter where systemd
// runs: rc-local.service would wait for the network and would take the
// listener down with it when the owner's script fails.
bool install_units(bool rc_local) {
    const std::string units =
        "systemd (" + UNITS[2].name + " on " + UNITS[1].name + ", with " + UNITS[0].name + " beside it)";
    if (rc_local) {
        print_line("[Info] tessgate starts at boot through " + units + " and is started again whenever it ends; " +
                   "the entries in \"" + BOOT_FILE + "\" start it only where systemd does not run.");
    } else {
        print_line("[Info] There is no \"" + BOOT_FILE + "\": tessgate starts at boot through " + units +
                   " and is started again whenever it ends.");
    }
    std::string error;
    bool installed = true;
    for (const Unit& unit : UNITS) installed = installed && install_unit(unit, error);
    reload_systemd();
    if (installed) return true;
    print_line("[Error] Failed to install the systemd units: " + error + ".");
    // The rc.local entries then start it, whether or not systemd runs.
    if (!rc_local) print_manual_boot_entries(false);
    return false;
}

// The keeper, in a session of its own and no child of this process: 0, or
// the errno of the step that failed.
int start_detached(const std::string& program) {
    const pid_t child = ::fork();
    if (child < 0) return errno;
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::setsid() < 0 || ::chdir("/") != 0 || ::dup2(null, STDIN_FILENO) < 0 ||
            ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) {
            ::_exit(errno);
        }
        const pid_t keeper = ::fork();
        if (keeper == 0) {
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(keeper < 0 ? errno : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
}

// The entries run at the next boot; until then the keeper started here
// watches the listener that the initialisation task starts. It waits for
// this installer's lock before it looks at the port, so it never races
// that task.
void start_keeper() {
    const int failure = start_detached(keeper());
    if (failure == 0) return;
    print_line("[Warning] \"" + keeper() + "\" could not be started (" + error_text(failure) +
               "): tessgate is not started again if it ends before the next boot.");
}

}  // namespace

bool has_systemd() {
    const std::string init = real_path("/sbin/init");
    return systemd_is_running() || (init.size() >= 8 && init.compare(init.size() - 8, 8, "/systemd") == 0);
}

bool add_boot_entries() {
    print_line("[Info] Adding boot entries to the startup file. ");
    const bool rc_local = is_file_exist(BOOT_FILE);
    if (has_systemd()) {
        const bool units = install_units(rc_local);
        return rc_local ? edit_boot_file(units) : units;
    }
    if (!rc_local) {
        print_line("[Warning] Failed to add boot entries.");
        print_manual_boot_entries(false);
        return false;
    }
    if (!edit_boot_file(false)) return false;
    if (!in_chroot()) start_keeper();
    return true;
}

bool remove_boot_entries() {
    std::string script;
    std::string error;
    // Only a file with entries is rewritten; one that cannot be read is told
    // of by the rewrite.
    if (!is_file_exist(BOOT_FILE) || (read_text_file(BOOT_FILE, script, error) && !has_entries(script))) return true;
    return rewrite_boot_file(checked_removal, same_mode, print_entries_to_remove);
}

std::vector<pid_t> keeper_pids() {
    const std::string own_mounts = link_target("/proc/self/ns/mnt");
    return processes_where([&](const std::string& proc) {
        std::string line;
        std::string error;
        if (!read_text_file(proc + "/cmdline", line, error)) return false;
        std::replace(line.begin(), line.end(), '\0', ' ');
        return (" " + line + " ").find(" " + keeper() + " ") != std::string::npos &&
               link_target(proc + "/ns/mnt") == own_mounts;
    });
}

void stop_keepers() {
    const std::vector<pid_t> keepers = keeper_pids();
    if (keepers.empty()) return;
    for (const pid_t pid : keepers) ::kill(pid, SIGTERM);
    for (int tenth = 0; tenth < KEEPER_STOP_TENTHS && !keeper_pids().empty(); ++tenth) ::usleep(100000);
    for (const pid_t pid : keeper_pids()) ::kill(pid, SIGKILL);
    print_line("[Info] Stopped the keeper \"" + keeper() + "\".");
}

bool remove_units() {
    bool removed = true;
    for (const Unit& unit : UNITS) {
        if (systemd_is_running()) run_cmd_with_ret_code("systemctl stop " + unit.name);
        for (const std::string& path : {unit.wantedBy + "/" + unit.name, UNIT_DIR + "/" + unit.name}) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                print_line("[Warning] Failed to remove \"" + path + "\": " + error_text(errno) + ".");
                removed = false;
            }
        }
    }
    reload_systemd();
    return removed;
}

std::vector<std::string> boot_file_entries(bool units) { return boot_entries(units); }

std::string boot_file_flaw(const std::string& script, std::string& error) { return why_it_cannot_run(script, error); }

std::string boot_unit_link(const std::string& name) {
    for (const Unit& unit : UNITS) {
        if (unit.name == name) return unit.wantedBy + "/" + name;
    }
    return "";
}

std::vector<std::string> boot_units() {
    std::vector<std::string> names;
    for (const Unit& unit : UNITS) names.push_back(unit.name);
    return names;
}
