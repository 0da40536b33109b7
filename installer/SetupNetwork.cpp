// Points the guest's first interface at DHCP. A guest whose interfaces
// carry the kernel's predictable names (ens3, enp0s3, ...) would lose its
// network with an eth0-only file, so its files are left alone; every file
// that is rewritten first gets a copy beside it.
#include "SetupFiles.h"
#include "SetupStages.h"
#include "SetupUtils.h"

#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace {
const std::string NET_CLASS_DIR = "/sys/class/net";

const std::string DEBIAN_TEXT = "auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet dhcp\n";
const std::string CENTOS_TEXT = "DEVICE=eth0\nBOOTPROTO=dhcp\nONBOOT=yes\n";

// The interfaces the kernel shows, loopback aside; false when they cannot
// be seen (no /sys, as in a bare chroot).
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

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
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

bool any_network_file() { return is_file_exist(UBUNTU_INTERFACE) || is_file_exist(CENTOS_INTERFACE); }
}  // namespace

bool configure_network_interface() {
    print_line("[Info] Configuring network interface. ");
    std::vector<std::string> names;
    if (visible_interfaces(names) && !uses_kernel_names(names)) {
        print_line("[Warning] No interface of this guest is named eth0 (found: " + joined(names) + "): " +
                   UBUNTU_INTERFACE + ", " + CENTOS_INTERFACE + " and " + PERSISTENT_NET +
                   " were left as they are.");
        return true;
    }
    if (is_file_exist(PERSISTENT_NET)) clear_file_content(PERSISTENT_NET);
    if (!any_network_file()) {
        print_line("[Error] The network interface configuration file not found.");
        print_line("[Error] " + PROGRAM_NAME + " only support CentOS, Red Hat, Debian and Ubuntu ");
        return false;
    }
    rewrite_if_present(UBUNTU_INTERFACE, DEBIAN_TEXT);
    rewrite_if_present(CENTOS_INTERFACE, CENTOS_TEXT);
    return true;
}
