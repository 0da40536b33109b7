#include "AllowFilter.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace {
// 0, or why the filter could not be taken away.
int detach_filter(int listenFd) {
    // The value is not used, but the kernel wants one of an int's size.
    // ENOENT: none was attached.
    const int unused = 0;
    const bool detached = ::setsockopt(listenFd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0;
    return detached || errno == ENOENT ? 0 : errno;
}
}  // namespace

// A filter that cannot be attached takes the old one away: an old list kept
// by the kernel would drop clients the new one allows.
int set_allow_filter(int listenFd, const AllowList& allowed) {
    if (allowed.everybody()) return detach_filter(listenFd);
    const std::vector<AllowList::Network>& networks = allowed.networks();
    if (networks.size() > MAX_FILTERED_NETWORKS) {
        const int error = detach_filter(listenFd);
        return error != 0 ? error : E2BIG;
    }
    // The IPv4 source address, in host byte order, is kept in X; each network
    // is then three instructions, ending in a jump past the others to the
    // last instruction, which accepts the segment; the one before drops it.
    std::vector<struct sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_NET_OFF) + 12),
        BPF_STMT(BPF_MISC | BPF_TAX, 0),
    };
    for (size_t i = 0; i < networks.size(); ++i) {
        const auto toAccept = static_cast<__u8>(3 * (networks.size() - 1 - i) + 1);
        code.push_back(BPF_STMT(BPF_MISC | BPF_TXA, 0));
        code.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, networks[i].mask));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, networks[i].address, toAccept, 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffffffffu));
    struct sock_fprog program = {};
    program.len = static_cast<unsigned short>(code.size());
    program.filter = code.data();
    if (::setsockopt(listenFd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0) return 0;
    // The filter of an earlier list would go on dropping what the new one
    // allows: without it, the check at accept judges alone. (Some kernels
    // let only CAP_NET_ADMIN attach a filter, which the listener gives up
    // once it has attached the first.)
    const int error = errno;
    (void)detach_filter(listenFd);
    return error;
}
