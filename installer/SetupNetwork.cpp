// Points the guest's first interface at DHCP where ifupdown or
// network-scripts manage it. A guest whose network another manager keeps
// (netplan, NetworkManager, systemd-networkd), or whose interfaces carry the
// kernel's predictable names (ens3, enp0s3, ...), would lose its network with
// an eth0-only file, so its files are left alone; every file that is
// rewritten first gets a copy beside it. In a chroot, where an image is
// prepared, /sys and /run are the preparing machine's: only the image's own
// files tell.
#include "SetupFiles.h"
#include "SetupStages.h"
#include "SetupUtils.h"

#include <dirent.h>
#include <glob.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <vector>

namespace {
const std::string NET_CLASS_DIR = "/sys/class/net";
const std::string SYSTEMD_DIR = "/etc/systemd/system";
const std::string NETWORK_SCRIPTS_DIR = "/etc/sysconfig/network-scripts";
const std::string IFCFG_PREFIX = "ifcfg-";

const std::string DEBIAN_TEXT = "auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet dhcp\n";
const std::string CENTOS_TEXT = "DEVICE=eth0\nBOOTPROTO=dhcp\nONBOOT=yes\n";
// Enough for the files an interfaces file sources, and the files they source.
const int MAX_SOURCE_DEPTH = 3;

std::vector<std::string> glob_paths(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t found;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
        ::globfree(&found);
    }
    return paths;
}

bool any_path(const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [](const std::string& pattern) { return !glob_paths(pattern).empty(); });
}

// Enabled as "systemctl enable" leaves it, whichever target wants it.
bool unit_enabled(const std::string& unit) { return any_path({SYSTEMD_DIR + "/*.wants/" + unit}); }

// booted: whether /run belongs to this system (see in_chroot).
bool netplan_manages(bool booted) {
    return any_path({"/etc/netplan/*.yaml", "/etc/netplan/*.yml", "/lib/netplan/*.yaml"}) ||
           (booted && any_path({"/run/netplan/*.yaml"}));
}

bool network_manager_manages(bool booted) {
    return unit_enabled("NetworkManager.service") || (booted && is_directory("/run/NetworkManager"));
}

// systemd ships .network files of its own under /usr/lib: only a guest that
// has its own and runs networkd counts.
bool networkd_manages(bool booted) {
    const bool own_files = any_path({"/etc/systemd/network/*.network"}) ||
                           (booted && any_path({"/run/systemd/network/*.network"}));
    return own_files &&
           (unit_enabled("systemd-networkd.service") || (booted && is_directory("/run/systemd/netif")));
}

// netplan first: it writes the configuration of the other two.
std::string other_manager(bool booted) {
    if (netplan_manages(booted)) return "netplan";
    if (network_manager_manages(booted)) return "NetworkManager";
    if (networkd_manages(booted)) return "systemd-networkd";
    return "";
}

// The interfaces that an ifupdown file and the files it sources configure,
// loopback aside.
void add_configured_interfaces(const std::string& path, int depth, std::vector<std::string>& names) {
    std::string text;
    std::string error;
    if (depth > MAX_SOURCE_DEPTH || !read_text_file(path, text, error)) return;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string word;
        words >> keyword;
        const bool sources = keyword == "source" || keyword == "source-directory";
        const bool names_interfaces = keyword == "iface" || keyword == "auto" || keyword.rfind("allow-", 0) == 0;
        const std::string suffix = keyword == "source-directory" ? "/*" : "";
        while ((sources || names_interfaces) && words >> word) {
            if (sources) {
                const std::string pattern = word[0] == '/' ? word : "/etc/network/" + word;
                for (const std::string& file : glob_paths(pattern + suffix)) {
                    add_configured_interfaces(file, depth + 1, names);
                }
                continue;
            }
            if (word != "lo") names.push_back(word);
            if (keyword == "iface") break;
        }
    }
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Copies that network-scripts passes over, ours among them.
bool is_copy_name(const std::string& name) {
    for (const char* end : {"~", ".bak", ".orig", ".rpmnew", ".rpmorig", ".rpmsave"}) {
        if (ends_with(name, end)) return true;
    }
    return false;
}

// The interfaces that network-scripts files are named after, loopback aside.
void add_ifcfg_interfaces(std::vector<std::string>& names) {
    const std::string prefix = NETWORK_SCRIPTS_DIR + "/" + IFCFG_PREFIX;
    for (const std::string& path : glob_paths(prefix + "*")) {
        const std::string name = path.substr(prefix.size());
        if (name != "lo" && !is_copy_name(name)) names.push_back(name);
    }
}

std::vector<std::string> sorted_once(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> ifupdown_interfaces() {
    std::vector<std::string> names;
    add_configured_interfaces(UBUNTU_INTERFACE, 0, names);
    return sorted_once(names);
}

std::vector<std::string> configured_interfaces() {
    std::vector<std::string> names = ifupdown_interfaces();
    add_ifcfg_interfaces(names);
    return sorted_once(names);
}

// The interfaces the kernel shows, loopback aside; false when they cannot
// be seen (no /sys mounted).
bool visible_interfaces(std::vector<std::string>& names) {
    DIR* dir = ::opendir(NET_CLASS_DIR.c_str());
    if (dir == nullptr) return false;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "lo") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return true;
}

// eth0, or another ethN that stale persistent rules gave the first card:
// with those rules emptied, it is eth0 again at the next boot.
bool uses_kernel_names(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.rfind("eth", 0) == 0; });
}

bool is_predictable_name(const std::string& name) {
    for (const char* prefix : {"ens", "enp", "eno", "enx"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

bool only_predictable_names(const std::vector<std::string>& names) {
    return !names.empty() && std::all_of(names.begin(), names.end(), is_predictable_name);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

NetworkAction leave_predictable_names(const std::string& how, const std::vector<std::string>& names) {
    print_line("[Warning] No interface of this guest is named eth0 (" + how + ": " + joined(names) + "): " +
               UBUNTU_INTERFACE + ", " + CENTOS_INTERFACE + " and " + PERSISTENT_NET + " were left as they are.");
    return NetworkAction::Leave;
}

// A suffix no earlier copy has: the copies of every run are kept.
std::string copy_suffix() {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, ".%Y%m%d%H%M%S.bak", std::localtime(&now));
    return stamp;
}

// An absent file stays absent. A file that already holds the text is left
// as it is, so that reinstalling piles up no copies.
void rewrite_if_present(const std::string& path, const std::string& text) {
    if (!is_file_exist(path)) return;
    std::string old;
    std::string error;
    if (read_text_file(path, old, error) && old == text) return;
    const std::string suffix = copy_suffix();
    if (!keep_copy_of(path, suffix, error)) {
        print_line("[Warning] \"" + path + "\" was left as it is: no copy of it could be kept (" + error + ").");
        return;
    }
    if (!write_text_file(path, text, static_cast<mode_t>(file_mode(path)), error)) {
        print_line("[Warning] \"" + path + "\" was left as it is: " + error + ".");
        return;
    }
    print_line("[Info] \"" + path + "\" now configures eth0 by DHCP; its former content is in \"" + path + suffix +
               "\".");
}
}  // namespace

NetworkAction check_network_interface() {
    print_line("[Info] Configuring network interface. ");
    const bool booted = !in_chroot();
    const std::string manager = network_manager_left_alone();
    if (!manager.empty()) {
        print_line("[Info] The network of this guest is managed by " + manager + ": its configuration was left as it is.");
        return NetworkAction::Leave;
    }
    std::vector<std::string> visible;
    if (booted && visible_interfaces(visible)) {
        if (!uses_kernel_names(visible)) return leave_predictable_names("found", visible);
    } else {
        const std::vector<std::string> configured = configured_interfaces();
        if (only_predictable_names(configured)) return leave_predictable_names("configured", configured);
    }
    if (!is_file_exist(UBUNTU_INTERFACE) && !is_file_exist(CENTOS_INTERFACE)) {
        print_line("[Error] The network interface configuration file not found.");
        print_line("[Error] " + PROGRAM_NAME + " only support CentOS, Red Hat, Debian and Ubuntu ");
        return NetworkAction::Refuse;
    }
    return NetworkAction::Rewrite;
}

void configure_network_interface(NetworkAction action) {
    if (action != NetworkAction::Rewrite) return;
    if (is_file_exist(PERSISTENT_NET)) clear_file_content(PERSISTENT_NET);
    rewrite_if_present(UBUNTU_INTERFACE, DEBIAN_TEXT);
    rewrite_if_present(CENTOS_INTERFACE, CENTOS_TEXT);
}

std::string network_manager_left_alone() {
    const bool classic_files = !ifupdown_interfaces().empty() || is_file_exist(CENTOS_INTERFACE);
    return classic_files ? "" : other_manager(!in_chroot());
}
