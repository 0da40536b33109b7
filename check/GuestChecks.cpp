// What each check looks at, and the installer's own knowledge where it has
// it: the trees and what an interrupted upgrade leaves, the boot entries and
// units, the cron jobs, the firewall judgement and the network's manager.
#include "GuestChecks.h"
#include "AllowList.h"
#include "LogText.h"
#include "PortOwner.h"
#include "SetupFiles.h"
#include "SetupFirewall.h"
#include "SetupStages.h"
#include "SetupUtils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <functional>
#include <sstream>

namespace {
// The messages of the checks below spell the port out as 8433 in their text, so a change here has
// to be made in those strings too.
const int PORT = 8433;
// A fragment without a capital or a full stop, because callers put words before it or append their
// own after it.
const std::string RERUN = "run the installer (tesskit_setup) again";
// The programs an installation runs, and who may change them: root alone.
const std::vector<std::string> PROGRAMS = {"tessgate", "tessworker", "tessinit", "tessguard",
                                           "tessswap", "tessclock",  "tesspurge", "tesscheck"};
const std::string SWAP_DIR = "/var/lib/tesskit";
// The distribution packages' tree keeps its settings and logs where the
// system keeps them, reached through two links of the tree.
const std::string PACKAGED_TREE = "/usr/lib/tesskit";
// These pairs go to tree_refusal only when the real path of INSTALL_DIR equals PACKAGED_TREE; a
// tree anywhere else is judged with an empty list of links.
const std::vector<PlacedLink> PACKAGED_LINKS = {{"run/run_logs", "/var/log/tesskit"},
                                                {"run/webserver.cfg.ini", "/etc/tesskit/webserver.cfg.ini"}};
// Below these a log record may no longer be written.
const unsigned long long LOW_SPACE_BYTES = 64ULL << 20;
// Below this many bytes, or below NO_INODES, check_space fails outright; between these and the low
// limits it only warns.
const unsigned long long NO_SPACE_BYTES = 1ULL << 20;
const unsigned long long LOW_INODES = 1000;
const unsigned long long NO_INODES = 16;
// A log's last error counts as recent for a day.
const long RECENT_ERROR_SECONDS = 24 * 3600;
// last_error reads this much from the end of a log, so an error further back than 256 KiB is not
// found and the log reads as having none.
const std::size_t LOG_TAIL_BYTES = 256 * 1024;
// An hour of requests at the listener's pace of one a second fits.
const std::size_t REQUEST_LOG_TAIL_BYTES = 4 * 1024 * 1024;
// In seconds, as it is subtracted from std::time: a request made 3599 seconds ago still counts,
// one made 3601 seconds ago does not.
const long ALLOWED_RECENT_SECONDS = 3600;

std::string log_dir() { return RUN_DIR + "/run_logs"; }

// The separator goes in as soon as the text so far is not empty, so one part comes back as it is
// and no parts give an empty string, which units_flaw's caller reads as no flaw.
std::string joined(const std::vector<std::string>& parts, const std::string& between) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : between) + part;
    return text;
}

// An Ok result carries an empty remedy; warn and fail make their caller give one.
CheckResult ok(const std::string& name, const std::string& found) { return {name, Verdict::Ok, found, ""}; }
CheckResult warn(const std::string& name, const std::string& found, const std::string& todo) {
    return {name, Verdict::Warn, found, todo};
}
CheckResult fail(const std::string& name, const std::string& found, const std::string& todo) {
    return {name, Verdict::Fail, found, todo};
}

// Outside text (a log line, a program's answer, a program's name) as one
// line that cannot pass for another, escaped as the logs escape it.
std::string printable(const std::string& text) { return tesslib::log::escape(text); }

// Reads to the end of the stream instead of asking for the size first, since files under /proc
// report a size of 0. A file that cannot be opened gives an empty string, so a process that ends
// while /proc is being walked simply matches nothing.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Needs 23 characters and the closing zero, which fit the 32. Both ways of failing, a time
// gmtime_r cannot split and a text that does not fit, give the same words instead of an unset
// buffer.
std::string utc_time(std::time_t when) {
    char text[32];
    struct tm parts;
    if (::gmtime_r(&when, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return "an unknown time";
    }
    return text;
}

// ---- the installation

std::string owner_or_mode_flaw(const std::string& path) {
    // lstat and not stat: a symbolic link in a program's place is reported as not a file, instead
    // of being judged by what it points to. The first flaw found is the one returned. Mode 0755
    // passes, 0775 stops at the write test, 0644 at the execute test.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return path + " is missing";
    if (!S_ISREG(info.st_mode)) return path + " is not a file";
    if (info.st_uid != 0) return path + " belongs to uid " + std::to_string(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by others than root";
    if ((info.st_mode & S_IXUSR) == 0) return path + " is not executable";
    return "";
}

// Goes from the tree to its programs to the leftovers and stops at the first stage that has
// something to report, so a refused tree hides flaws in the programs until it is put right.
CheckResult check_installation() {
    const std::string name = "installation";
    // Empty when INSTALL_DIR is not a link, which is why the directory test comes second and why
    // the Ok text below can tell a plain directory from a link.
    const std::string tree = link_target(INSTALL_DIR);
    if (tree.empty() && !is_directory(INSTALL_DIR)) return fail(name, INSTALL_DIR + " is missing", RERUN);
    const std::string real = real_path(INSTALL_DIR);
    const std::string refusal = tree_refusal(real, real == PACKAGED_TREE ? PACKAGED_LINKS : std::vector<PlacedLink>());
    if (!refusal.empty()) return fail(name, printable(refusal), RERUN + ", once the tree is root's alone");
    // Flaws are collected over all the programs before failing, so one run names everything that
    // is wrong with them.
    std::vector<std::string> flaws;
    for (const std::string& program : PROGRAMS) {
        const std::string flaw = owner_or_mode_flaw(RUN_DIR + "/" + program);
        if (!flaw.empty()) flaws.push_back(flaw);
    }
    if (!flaws.empty()) return fail(name, joined(flaws, "; "), RERUN);
    const std::vector<std::string> leftovers = interrupted_upgrade_leftovers();
    if (!leftovers.empty()) {
        return fail(name, "an interrupted upgrade left " + joined(leftovers, ", "),
                    RERUN + ": it puts them right");
    }
    return ok(name, INSTALL_DIR + (tree.empty() ? " (a directory)" : " -> " + tree) + ", root's, " +
                        std::to_string(PROGRAMS.size()) + " programs in place");
}

// ---- the listener

using tesslib::port::Holder;
using tesslib::port::Socket;

// A start time of 0 stands for one that could not be learned, and is put in words instead of being
// printed as a moment in 1970.
std::string described(const Holder& holder) {
    return "pid " + std::to_string(holder.pid) + " (" + printable(holder.program) + "), user " +
           (holder.uid == 0 ? std::string("root") : "uid " + std::to_string(holder.uid)) + ", since " +
           (holder.started == 0 ? std::string("an unknown time") : utc_time(holder.started));
}

// Tells three failures apart for check_listener: connected false, connected with an empty status
// line, and a status line that is not a 200. The defaults describe the first, so an early return
// needs no more setting up.
struct Page {
    bool connected = false;
    bool answered = false;
    std::string status_line;
    long milliseconds = 0;
};

// One request on loopback, as the platform makes it on the network card.
Page request_page() {
    // Asks with HTTP/1.0 and reads until the other end closes, so the time measured covers the
    // whole page and not just its first bytes. It gives a Page back on failure as well, with
    // whatever was learned until then.
    Page page;
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return page;
    // Three seconds for each wait, not for the request as a whole; on Linux the send limit bounds
    // connect too. A wait that runs out ends the step with an error, and the answer received so
    // far is still judged.
    const struct timeval limit = {3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    // Port and address are both turned to network byte order here; INADDR_LOOPBACK is defined in
    // the host's order.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    page.connected = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string answer;
    // MSG_NOSIGNAL turns a connection closed by the listener into a failed send; without it
    // SIGPIPE would end this process before it could give a verdict. A send that takes less than
    // the whole request counts as no answer.
    if (page.connected && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    page.milliseconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // Cuts at the first carriage return. With none in the answer, find gives npos and the whole
    // answer is taken as the status line.
    page.status_line = printable(answer.substr(0, answer.find('\r')));
    // "HTTP/1.1 200 OK" passes; "HTTP/1.1 503 Busy" does not, and is then quoted in the verdict.
    page.answered = page.status_line.rfind("HTTP/1.", 0) == 0 && page.status_line.find(" 200") != std::string::npos;
    return page;
}

std::string tessinit() { return RUN_DIR + "/tessinit"; }

std::string settings_path() { return RUN_DIR + "/webserver.cfg.ini"; }

// Who may connect, read from the settings file by the listener's reader; a
// file it cannot read whole leaves the listener's list unknown here, and so
// nobody counted in.
AllowList allow_list() {
    const AllowSettings settings = read_allow_settings(settings_path());
    return settings.whole ? settings.list : AllowList::nobody();
}

// A holder of the port that is not root's listener: another program, or
// this installation's listener run by another user.
CheckResult foreign_holder(const tesslib::port::PortOwner& owner, const Socket& socket) {
    const std::string name = "listener";
    // Looks first for a holder running the listener's own program, because the remedy differs:
    // that process has to be stopped and started as root, while another program merely has to give
    // up the port.
    for (const Holder& holder : socket.holders) {
        if (owner.isListenerProgram(holder.program)) {
            return fail(name, "tessgate runs under another user: " + described(holder),
                        "stop it (kill " + std::to_string(holder.pid) + "), then run " + tessinit() + " as root");
        }
    }
    // The holders can be empty when a socket's processes could not be found; describe_holder then
    // words what is known of the socket alone.
    const std::string who = socket.holders.empty() ? tesslib::port::describe_holder(socket, PORT)
                                                   : "port 8433 is held by " + described(socket.holders.front());
    return fail(name, who + ", not by tessgate", "stop that program, then run " + tessinit());
}

// The holder to name: under systemd the socket unit's pid 1 holds the port
// too, and the listener's own process is the one an operator looks for.
std::string named_holder(const tesslib::port::PortOwner& owner, const Socket& socket) {
    for (const Holder& holder : socket.holders) {
        if (owner.isListenerProgram(holder.program)) return described(holder);
    }
    return socket.holders.empty() ? "tessgate" : described(socket.holders.front());
}

CheckResult check_listener() {
    const std::string name = "listener";
    const tesslib::port::PortOwner owner(INSTALL_DIR);
    const std::vector<Socket> sockets = owner.conflicting(PORT);
    if (const Socket* foreign = tesslib::port::first_foreign(sockets)) return foreign_holder(owner, *foreign);
    if (sockets.empty()) {
        const std::vector<pid_t> running = owner.listeners();
        const std::string found = running.empty() ? "tessgate is not running"
                                                  : "tessgate runs (pid " + std::to_string(running.front()) +
                                                        ") but nothing listens on port 8433";
        return fail(name, found, "run " + tessinit() + "; see " + log_dir() + "/tessgate.log");
    }
    const Socket& socket = sockets.front();
    const std::string who = named_holder(owner, socket);
    if (!allow_list().allows(htonl(INADDR_LOOPBACK))) {
        return ok(name, who + " on " + socket.address + ":8433; the page is not asked for: AllowFrom does not list 127.0.0.1");
    }
    const Page page = request_page();
    if (!page.answered) {
        const std::string what = !page.connected ? "nothing answers on 127.0.0.1:8433"
                                 : page.status_line.empty() ? "no page on 127.0.0.1:8433"
                                                            : "127.0.0.1:8433 answered \"" + page.status_line + "\"";
        return fail(name, who + "; " + what + " (after " + std::to_string(page.milliseconds) + " ms)",
                    "see " + log_dir() + "/tessgate.log and tessworker.log");
    }
    const std::string found = who + " on " + socket.address + ":8433; the page on 127.0.0.1:8433 in " +
                              std::to_string(page.milliseconds) + " ms";
    // The platform comes through the network card: any address will do,
    // one address alone will not.
    CheckResult result = socket.address != "0.0.0.0" && socket.address != "::"
                             ? warn(name, found, "restart it with " + tessinit() + ": it listens on " + socket.address + " only")
                             : ok(name, found);
    result.perfdata = "page=" + std::to_string(page.milliseconds) + "ms;;;0";
    return result;
}

// ---- supervision and boot

std::string systemctl(const std::string& verb, const std::string& unit) {
    std::string answer;
    run_cmd_with_output("systemctl " + verb + " " + unit + " 2>/dev/null </dev/null", answer);
    return answer;
}

// The units, as systemd sees them where it runs, else as their links say.
std::string units_flaw(std::string& state) {
    // Returns the flaws, empty for none, and writes state in either case; state holds true only
    // when the return value is empty, and check_boot uses it only then.
    std::vector<std::string> flaws;
    for (const std::string& unit : boot_units()) {
        // Nothing but the exact word counts, so "static" or "disabled" is a flaw. The comparison
        // also needs the answer without its line end.
        const bool enabled = systemd_is_running() ? systemctl("is-enabled", unit) == "enabled"
                                                  : link_target(boot_unit_link(unit)) != "";
        if (!enabled) flaws.push_back(unit + " is not enabled");
    }
    // Relies on boot_units listing the listener's unit last, and on the list not being empty. A
    // change of that order would test the wrong unit for being active.
    const std::string listener = boot_units().back();
    if (systemd_is_running()) {
        const std::string active = systemctl("is-active", listener);
        if (active != "active") flaws.push_back(listener + " is " + (active.empty() ? "not active" : active));
    }
    state = "units enabled" + std::string(systemd_is_running() ? " and tessgate.service active" : "");
    return joined(flaws, ", ");
}

// The socket unit holds the port from early boot and across the listener's
// restarts. Where it failed (it could not bind at boot) the listener binds
// the port itself and serves, but between two of its runs any program may
// take the port: a warning, with why and what to do, or "".
std::string socket_unit_flaw(std::string& todo) {
    const std::string unit = "tessgate.socket";
    const std::string active = systemctl("is-active", unit);
    if (active != "active") {
        const std::string result = systemctl("show -p Result --value", unit);
        // systemd starts no socket unit whose service is active.
        todo = "see journalctl -u " + unit + "; free port 8433 (ss -ltnp 'sport = :8433' names its holder), then run "
               "systemctl stop tessgate.service && systemctl start " + unit + " tessgate.service";
        return unit + " is " + (active.empty() ? "not active" : printable(active)) +
               (result.empty() || result == "success" ? "" : " (" + printable(result) + ")") +
               ": port 8433 is not held across the listener's restarts";
    }
    const std::string listens = systemctl("show -p Listen --value", unit);
    if (listens.find(":8433 ") == std::string::npos) {
        todo = RERUN + ", then run systemctl stop tessgate.service && systemctl start " + unit + " tessgate.service";
        return unit + " listens on " + (listens.empty() ? "nothing" : "\"" + printable(listens) + "\"") +
               ", not on port 8433";
    }
    return "";
}

// Compares whole trimmed lines: indentation does not matter, but an entry commented out with '#'
// or with words added to it counts as missing.
bool has_line(const std::string& script, const std::string& wanted) {
    for (std::string line : split_lines(script)) {
        if (trim(line) == wanted) return true;
    }
    return false;
}

// rc.local: runnable at boot, and its entries in place in the form that
// goes with the units or the one without.
std::string boot_file_flaw_found(bool units) {
    // Tests from the outside in: readable, executable, able to run, then the entries. The first
    // flaw is returned, and an empty string means the file is good for the given form.
    std::string script;
    std::string error;
    if (!read_text_file(BOOT_FILE, script, error)) return "\"" + BOOT_FILE + "\" cannot be read: " + error;
    const int mode = file_mode(BOOT_FILE);
    if (mode < 0 || (mode & S_IXUSR) == 0) return "\"" + BOOT_FILE + "\" is not executable, so it does not run at boot";
    const std::string flaw = boot_file_flaw(script, error);
    if (!flaw.empty()) return "\"" + BOOT_FILE + "\" cannot run at boot: " + flaw;
    // The entries differ with the form, so a file complete for one value of units may lack an
    // entry of the other.
    for (const std::string& entry : boot_file_entries(units)) {
        if (!has_line(script, entry)) return "\"" + BOOT_FILE + "\" lacks the entry \"" + entry + "\"";
    }
    return "";
}

// Where the units could not be installed, the installer left the start
// to rc.local's entries of the form without them.
CheckResult check_boot() {
    const std::string name = "boot";
    const bool rc_local = is_file_exist(BOOT_FILE);
    std::vector<std::string> found;
    bool units = false;
    if (has_systemd()) {
        std::string state;
        const std::string flaw = units_flaw(state);
        if (!flaw.empty() && !(rc_local && boot_file_flaw_found(false).empty())) {
            return fail(name, flaw, RERUN + (systemd_is_running() ? ", or run systemctl enable --now tessgate.service" : ""));
        }
        units = flaw.empty();
        found.push_back(units ? state : flaw);
    }
    std::string socket_todo;
    const std::string socket_flaw = units && systemd_is_running() ? socket_unit_flaw(socket_todo) : "";
    if (units && systemd_is_running() && socket_flaw.empty()) found.front() += ", tessgate.socket listening on 8433";
    if (rc_local) {
        const std::string flaw = boot_file_flaw_found(units);
        if (!flaw.empty()) return fail(name, flaw, RERUN + "; it says what it cannot change");
        found.push_back("the entries in " + BOOT_FILE);
    } else if (!has_systemd()) {
        return fail(name, "neither systemd nor " + BOOT_FILE + ": nothing starts tessgate at boot",
                    "make an executable " + BOOT_FILE + " and " + RERUN);
    }
    if (!socket_flaw.empty()) return warn(name, joined(found, ", ") + "; " + socket_flaw, socket_todo);
    if (!systemd_is_running()) {
        if (keeper_pids().empty()) {
            return warn(name, joined(found, ", ") + "; the keeper tessguard is not running",
                        "start " + RUN_DIR + "/tessguard: until then a listener that ends is not started again");
        }
        found.push_back("the keeper tessguard running");
    }
    return ok(name, joined(found, ", "));
}

// ---- cron

bool cron_runs() {
    // Goes by the process name and not the command line, so an editor opened on a file named cron
    // is not taken for the daemon. The kernel ends comm with a line break, which has to go before
    // the comparison.
    return !processes_where([](const std::string& proc) {
                std::string comm = file_text(proc + "/comm");
                comm = comm.substr(0, comm.find('\n'));
                return comm == "cron" || comm == "crond";
            }).empty();
}

CheckResult check_cron() {
    const std::string name = "cron";
    std::string table;
    std::string why;
    // A table that cannot be read is told apart from one that lacks the jobs; otherwise the
    // operator would be told to add lines that may already be there.
    if (!root_crontab(table, why)) return fail(name, "root's crontab cannot be read: " + printable(why), RERUN);
    std::vector<std::string> missing;
    for (const std::string& job : installed_cron_jobs()) {
        if (!has_line(table, job)) missing.push_back(job);
    }
    if (!missing.empty()) {
        return fail(name, "root's crontab lacks \"" + joined(missing, "\", \"") + "\"",
                    RERUN + ", or add the line(s) with crontab -e");
    }
    // Asked last: missing jobs are a failure whether or not cron runs, while jobs in place under a
    // stopped cron need only the daemon started.
    if (!cron_runs()) {
        return warn(name, "the jobs are in root's crontab, but cron is not running", "start cron (or crond)");
    }
    return ok(name, "the jobs are in root's crontab; cron is running");
}

// ---- the firewall

CheckResult check_firewall() {
    const std::string name = "firewall";
    const FirewallJudgement judgement = judge_firewall();
    // Ends in ": " so that it can stand before either text, and is empty when no firewall is in
    // use; the Ok text uses that to choose its wording.
    const std::string in_use = judgement.in_use.empty() ? "" : joined(judgement.in_use, ", ") + ": ";
    if (judgement.blockers.empty()) {
        return ok(name, in_use.empty() ? "no rule drops port 8433/tcp"
                                       : in_use + "port 8433/tcp is let in");
    }
    std::vector<std::string> found;
    // The commands of all the blockers are gathered into one remedy, because a port let in by one
    // firewall stays shut while another still drops it.
    std::vector<std::string> by_hand;
    for (const PortBlocker& blocker : judgement.blockers) {
        found.push_back(blocker.where + " drops port 8433/tcp (" + blocker.why + ")");
        by_hand.insert(by_hand.end(), blocker.by_hand.begin(), blocker.by_hand.end());
    }
    return fail(name, printable(joined(found, "; ")),
                "run " + joined(by_hand, "; ") + " (and let the port in where the rules loaded at boot are kept)");
}

// ---- the network

struct Route {
    std::string interface;
    std::string gateway;
};

// The default route as the kernel lists it: destination 0, through a gateway.
Route default_route() {
    std::istringstream in(file_text("/proc/net/route"));
    std::string line;
    // The first line holds the column headings and is passed over.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string interface;
        std::string destination;
        std::string gateway;
        if (fields >> interface >> destination >> gateway && destination == "00000000") {
            struct in_addr address;
            // The kernel prints the address as the number its bytes form in memory, so the parsed
            // value is already in network byte order and htonl would turn it round. On a
            // little-endian machine the first pair of hex digits is the last part of the address.
            address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
            // inet_ntoa returns a buffer of its own that the next call overwrites; the string in
            // Route copies it at once.
            return {interface, inet_ntoa(address)};
        }
    }
    // An empty interface name is how check_network learns that there is no default route.
    return {};
}

// The first interface by name that is not loopback, with its IPv4 address.
std::pair<std::string, std::string> first_interface() {
    std::vector<std::pair<std::string, std::string>> found;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // The null test has to come first: getifaddrs also lists interfaces that have no address
        // at all. An interface with several IPv4 addresses is listed once for each.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || std::string(entry->ifa_name) == "lo") {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found.emplace_back(entry->ifa_name, text);
    }
    ::freeifaddrs(list);
    // The kernel's order is not fixed, so sorting keeps the answer the same from run to run. The
    // order is that of text: "eth10" comes before "eth2", and addresses on one interface are
    // ordered as text too.
    std::sort(found.begin(), found.end());
    return found.empty() ? std::pair<std::string, std::string>() : found.front();
}

CheckResult check_network() {
    const std::string name = "network";
    const auto interface = first_interface();
    const std::string manager = network_manager_left_alone();
    const std::string managed = manager.empty() ? "" : "; managed by " + manager + " (left alone by the installer)";
    // The failure for a missing address comes before the route is looked at, since the route says
    // little without one. The manager, if there is one, is named in all three verdicts, as it is
    // where the settings have to be changed.
    if (interface.first.empty()) {
        return fail(name, "no interface but loopback has an IPv4 address" + managed,
                    "bring the network card up (DHCP) and see the network configuration");
    }
    const std::string found = interface.first + " " + interface.second;
    const Route route = default_route();
    if (route.interface.empty()) {
        return warn(name, found + "; no default route" + managed, "see the network configuration (DHCP gives the route)");
    }
    return ok(name, found + "; default route via " + route.gateway + " on " + route.interface + managed);
}

// The time of a record, "YYYY-MM-DD hh:mm:ss [pid] [LEVEL] text", or 0.
std::time_t record_time(const std::string& line) {
    struct tm parts {};
    // The records carry the guest's local time.
    parts.tm_isdst = -1;
    // strptime stops after the seconds, so the rest of the record does not matter. The 0 for a
    // line with no time is earlier than any recent moment, which drops such lines from the count
    // of requests.
    if (::strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &parts) == nullptr) return 0;
    return std::mktime(&parts);
}

// Calls visit(line, level) with the first line of each record in the last
// tailBytes of a log: "YYYY-MM-DD hh:mm:ss [pid] [LEVEL] text". A record
// begins after an empty line with the date, the pid and the level, so that
// no line written inside another record's message passes for one.
template <typename Visit>
void for_each_record(const std::string& path, std::size_t tailBytes, Visit visit) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return;
    const std::streamoff from = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(tailBytes));
    in.seekg(from);
    static const std::regex head("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] \\[ *([A-Z]+)\\] ");
    std::string line;
    std::smatch parts;
    // A tail begins within a line, which is no empty one.
    bool afterEmpty = from == 0;
    while (std::getline(in, line)) {
        if (afterEmpty && std::regex_search(line, parts, head)) visit(line, parts[1].str());
        afterEmpty = line.empty();
    }
}

// The workers' requests since a time from addresses the list allows; last
// is the latest such record.
int requests_allowed_since(const AllowList& allowed, std::time_t since, std::string& last) {
    const std::string marker = "] [ INFO] ";
    int count = 0;
    for_each_record(log_dir() + "/tessworker.log", REQUEST_LOG_TAIL_BYTES, [&](const std::string& line, const std::string& level) {
        const std::size_t at = line.find(marker);
        if (level != "INFO" || record_time(line) < since) return;
        const std::string client = line.substr(at + marker.size(), line.find(' ', at + marker.size()) - at - marker.size());
        in_addr address {};
        if (::inet_pton(AF_INET, client.c_str(), &address) != 1) return;
        // Loopback is this guest itself (this check's own request among them), never the platform.
        const bool loopback = (ntohl(address.s_addr) >> 24) == IN_LOOPBACKNET;
        if (!loopback && allowed.allows(address.s_addr)) {
            ++count;
            last = line;
        }
    });
    return count;
}

// Whether the platform has reached the guest lately, when the key limits who
// may connect: the workers log each request with its client's address.
CheckResult check_allowed_addresses() {
    const std::string name = "allowfrom";
    const AllowSettings settings = read_allow_settings(settings_path());
    if (!settings.whole) {
        return fail(name, settings_path() + " cannot be read whole (" + settings.failure +
                              "): the listener keeps the AllowFrom it last read whole, nobody if it never did",
                    "make it a regular file of at most 64 KiB that root can read");
    }
    if (!settings.doubts.empty()) {
        return warn(name, printable(joined(settings.doubts, "; ")),
                    "keep one line \"AllowFrom=...\" in " + settings_path() + " and remove the others");
    }
    const AllowList& allowed = settings.list;
    if (allowed.everybody()) {
        return warn(name,
                    "AllowFrom is not set: every address may connect, and a crowd of as many networks as the "
                    "listener has places, each asking as the platform does, can keep the platform waiting",
                    "add \"AllowFrom=ADDRESS\" with the platform's address to " + settings_path() +
                        ", or install with --allow-from ADDRESS");
    }
    if (!allowed.unreadable().empty()) {
        return warn(name, "AllowFrom has entries that are not IPv4 addresses or networks: " +
                              printable(joined(allowed.unreadable(), ", ")),
                    "correct them in " + settings_path() + "; they are left out");
    }
    std::string last;
    const int served = requests_allowed_since(allowed, std::time(nullptr) - ALLOWED_RECENT_SECONDS, last);
    if (served == 0) {
        return warn(name, "no address that AllowFrom lists has made a request in the last hour",
                    "check that AllowFrom in " + settings_path() + " names the platform's address");
    }
    return ok(name, std::to_string(served) + " requests from listed addresses in the last hour, the last \"" +
                        printable(last) + "\"");
}

// As whom the listener starts its workers: the workers' own user, unless
// the settings name another ("WorkerUser", read as the listener reads it:
// the last blank-trimmed "key=value" line of that key).
CheckResult check_workers() {
    const std::string name = "workers";
    std::string text;
    std::string error;
    read_text_file(RUN_DIR + "/webserver.cfg.ini", text, error);
    std::string user;
    for (const std::string& line : split_lines(text)) {
        const std::string::size_type equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (trim(key) == "WorkerUser") user = trim(value);
    }
    if (user == "root") {
        return warn(name, "WorkerUser=root: every tessworker runs as root, with every capability",
                    "take WorkerUser out of " + RUN_DIR + "/webserver.cfg.ini unless the platform's worker needs root");
    }
    if (!user.empty()) return ok(name, "tessworker runs as " + printable(user) + " (WorkerUser)");
    return ok(name, "tessworker runs as the workers' own user, with no capability");
}

// ---- resources

CheckResult check_swap() {
    const std::string name = "swap";
    // The kernel writes a heading even when no swap is active, so the first line is dropped before
    // the areas are counted.
    std::istringstream in(file_text("/proc/swaps"));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> areas;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string area;
        if (fields >> area) areas.push_back(area);
    }
    // Tested before the active areas, so a half-made file is reported even on a guest that has
    // swap from elsewhere.
    if (is_file_exist(SWAP_DIR + "/swapfile.new")) {
        return warn(name, SWAP_DIR + "/swapfile.new is a half-made swap file", "run " + RUN_DIR + "/tessswap: it removes it");
    }
    if (!areas.empty()) return ok(name, "active: " + printable(joined(areas, ", ")));
    // Tested before the plain swap file, because running tessswap again is no remedy once the
    // kernel has refused its file.
    if (is_file_exist(SWAP_DIR + "/swapfile.refused")) {
        std::string refused = file_text(SWAP_DIR + "/swapfile.refused");
        return warn(name, "no swap: swapon refused tessswap's file (" + printable(trim(refused)) + ")",
                    "none: a new kernel tries again; or give the guest a swap partition");
    }
    if (is_file_exist(SWAP_DIR + "/swapfile")) {
        return warn(name, "no swap: " + SWAP_DIR + "/swapfile is not on", "run " + RUN_DIR + "/tessswap");
    }
    return warn(name, "no swap is active", "run " + RUN_DIR + "/tessswap (it needs 512 MiB free besides the file)");
}

// Rounds down: 1,048,575 bytes show as "0 MiB".
std::string mebibytes(unsigned long long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

CheckResult check_space() {
    const std::string name = "space";
    std::vector<std::string> found;
    // Can only get worse from one path to the next, so a good second path does not cover a bad
    // first one.
    Verdict verdict = Verdict::Ok;
    std::string todo;
    // Both are looked at because the log directory can be a link out of the tree, as in the
    // packaged one, and so lie on another file system.
    for (const std::string& path : {RUN_DIR, log_dir()}) {
        struct statvfs info;
        if (::statvfs(path.c_str(), &info) != 0) {
            return fail(name, path + " cannot be looked at: " + error_text(errno), RERUN);
        }
        // Blocks open to ordinary users, without those kept back for root. The cast makes the
        // product 64 bits wide even where the fields are 32. With 10,000 blocks of 4096 bytes,
        // 40,960,000 bytes are free: under 64 MiB and over 1 MiB, so a warning that shows 39 MiB.
        const unsigned long long bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
        const unsigned long long inodes = info.f_favail;
        // A file system that counts no inodes (btrfs) has none to run out of.
        const bool counts_inodes = info.f_files != 0;
        // Free space is of no use where nothing can be written, so the sizes are not looked at for
        // this path.
        if ((info.f_flag & ST_RDONLY) != 0) {
            verdict = Verdict::Fail;
            found.push_back(path + " is on a read-only file system");
            todo = "remount it read-write (a file system the kernel made read-only needs fsck first)";
            continue;
        }
        if (bytes < NO_SPACE_BYTES || (counts_inodes && inodes < NO_INODES)) {
            verdict = Verdict::Fail;
            todo = "free space there: " + RUN_DIR + "/tesspurge removes old logs";
        } else if (bytes < LOW_SPACE_BYTES || (counts_inodes && inodes < LOW_INODES)) {
            // Leaves a Fail from the first path standing, and the next line likewise keeps the
            // remedy that came with it.
            if (verdict == Verdict::Ok) verdict = Verdict::Warn;
            if (todo.empty()) todo = "free space there: " + RUN_DIR + "/tesspurge removes old logs";
        }
        found.push_back(path + ": " + mebibytes(bytes) + " free" +
                        (counts_inodes ? ", " + std::to_string(inodes) + " inodes" : ""));
    }
    return {name, verdict, joined(found, "; "), verdict == Verdict::Ok ? "" : todo};
}

// ---- the logs

// The first line of the last error record.
std::string last_error(const std::string& path, std::time_t& when) {
    std::string found;
    for_each_record(path, LOG_TAIL_BYTES, [&found](const std::string& line, const std::string& level) {
        if (level == "ERROR" || level == "FATAL") found = line;
    });
    when = record_time(found);
    return found;
}

CheckResult check_logs() {
    const std::string name = "logs";
    std::vector<std::string> found;
    bool recent = false;
    for (const std::string& program : {std::string("tessgate"), std::string("tessworker")}) {
        std::time_t when = 0;
        const std::string error = last_error(log_dir() + "/" + program + ".log", when);
        if (error.empty()) {
            found.push_back(program + ": no error");
            continue;
        }
        // An error whose time cannot be read has when at 0 and does not count as recent; it is
        // still quoted in the text. One recent error in either log is enough for the warning.
        recent = recent || (when != 0 && std::time(nullptr) - when < RECENT_ERROR_SECONDS);
        found.push_back(program + ": last error \"" + printable(error) + "\"");
    }
    const std::string text = joined(found, "; ");
    if (recent) return warn(name, text, "see " + log_dir() + " for what came before");
    return ok(name, text);
}
}  // namespace

// Limits for a check that hangs, not for a slow one: firewalld's client is
// a Python program on D-Bus, asked three times, which takes tens of seconds
// on a small busy guest, and a firewalld that does not answer holds each
// call for D-Bus's 25 s.
std::vector<Check> guest_checks() {
    return {{"installation", 5, check_installation}, {"listener", 8, check_listener},
            {"boot", 10, check_boot},                {"cron", 10, check_cron},
            {"firewall", 90, check_firewall},        {"network", 5, check_network},
            {"allowfrom", 5, check_allowed_addresses}, {"workers", 5, check_workers},
            {"swap", 5, check_swap},
            {"space", 5, check_space},               {"logs", 5, check_logs}};
}
