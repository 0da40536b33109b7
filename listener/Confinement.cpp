#include "Confinement.h"

#include "FileWrite.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>

namespace {
const unsigned long long KEPT_BOUNDING = (1ULL << CAP_SETGID) | (1ULL << CAP_SETUID);
const unsigned long long KEPT_EFFECTIVE = KEPT_BOUNDING | (1ULL << CAP_SETPCAP);

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

// Every right of the kernel's Landlock that changes the file system: with
// them handled, a write is refused but beneath the places allowed. Reading
// and running programs stay as they are.
__u64 write_rights(int abi) {
    __u64 rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                   LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                   LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                   LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return rights;
}

std::string failed(const char* what) { return std::string(what) + ": " + tesslib::fs::error_text(errno); }

bool kept(int cap, unsigned long long set) { return cap < 64 && (set & (1ULL << cap)) != 0; }

// CAP_SETPCAP, which dropping needs, goes last.
std::string bound() {
    for (int cap = 0, held; (held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0)) >= 0; ++cap) {
        if (held == 1 && cap != CAP_SETPCAP && !kept(cap, KEPT_BOUNDING) &&
            ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            return failed("prctl(PR_CAPBSET_DROP)");
        }
    }
    if (::prctl(PR_CAPBSET_DROP, CAP_SETPCAP, 0, 0, 0) != 0) return failed("prctl(PR_CAPBSET_DROP)");
    return "";
}

// Permitted and effective reduced to what is kept; nothing inheritable, no ambient one.
std::string reduce() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = static_cast<__u32>(KEPT_EFFECTIVE);
    data[1].effective = data[1].permitted = static_cast<__u32>(KEPT_EFFECTIVE >> 32);
    if (::syscall(SYS_capset, &header, data) != 0) return failed("capset");
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        return failed("prctl(PR_CAP_AMBIENT)");
    }
    return "";
}
}  // namespace

std::string confine_writes(const std::vector<std::string>& writable, std::string& note) {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        note = "file access is not confined: the kernel has no Landlock";
        return "";
    }
    struct landlock_ruleset_attr attributes = {};
    attributes.handled_access_fs = write_rights(static_cast<int>(abi));
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0) return failed("landlock_create_ruleset");
    std::string error;
    for (const std::string& path : writable) {
        // A place that is not there needs no right; a file takes only the rights of files.
        const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        struct landlock_path_beneath_attr beneath = {};
        beneath.parent_fd = fd;
        beneath.allowed_access = attributes.handled_access_fs;
        if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
            beneath.allowed_access &= LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
        }
        if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0 && error.empty()) {
            error = failed("landlock_add_rule") + " (" + path + ")";
        }
        ::close(fd);
    }
    if (error.empty() && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) error = failed("landlock_restrict_self");
    ::close(ruleset);
    return error;
}

bool has_effective_capability(int cap) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0 || cap < 0 || cap >= 64) return false;
    return (data[cap / 32].effective & (1U << (cap % 32))) != 0;
}

std::string confine_listener(bool keepRoot, const std::vector<std::string>& writable, std::string& note) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("prctl(PR_SET_NO_NEW_PRIVS)");
    if (keepRoot) return "";
    const std::string unconfined = confine_writes(writable, note);
    if (!unconfined.empty()) return unconfined;
    // A listener that is not root has no capability to give up.
    if (::geteuid() != 0) return "";
    // Without CAP_SETPCAP (a container's bounding set) the bounding set
    // stays as it is; the rest is given up all the same.
    const std::string error = bound();
    const std::string reduced = reduce();
    return error.empty() ? reduced : error;
}
