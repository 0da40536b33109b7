#include "Confinement.h"

#include "FileWrite.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {
const unsigned long long KEPT_BOUNDING = (1ULL << CAP_SETGID) | (1ULL << CAP_SETUID);
const unsigned long long KEPT_EFFECTIVE = KEPT_BOUNDING | (1ULL << CAP_SETPCAP);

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

bool has_effective_capability(int cap) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0 || cap < 0 || cap >= 64) return false;
    return (data[cap / 32].effective & (1U << (cap % 32))) != 0;
}

std::string confine_listener(bool keepRoot) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("prctl(PR_SET_NO_NEW_PRIVS)");
    // A listener that is not root has no capability to give up.
    if (keepRoot || ::geteuid() != 0) return "";
    // Without CAP_SETPCAP (a container's bounding set) the bounding set
    // stays as it is; the rest is given up all the same.
    const std::string error = bound();
    const std::string reduced = reduce();
    return error.empty() ? reduced : error;
}
