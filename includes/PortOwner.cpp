// The kernel's socket table is read through sock_diag, as ss reads it: only
// there does a listening IPv6 socket say whether it is IPv6-only, and so
// whether it holds the IPv4 port too. Where sock_diag is missing (a kernel
// without it, a container that cannot load it), /proc/net/tcp and tcp6 are
// read instead, and an IPv6 socket on :: counts as holding the IPv4 port.
#include "PortOwner.h"

#include "LogText.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace tesslib {
namespace port {
namespace {
const std::string LISTENER = "/run/tessgate";
// Holds the listener's socket where systemd does not, and passes it on.
const std::string KEEPER = "/run/tessguard";
// The kernel appends this to the /proc/PID/exe link once the program file has been unlinked, so a
// process still running from a removed tree shows it.
const std::string DELETED = " (deleted)";
// What an earlier version's installer left beside the installation: its
// staging copy and the old tree it had set aside.
const std::string LEGACY_STAGING = ".new";
const std::string LEGACY_ASIDE = ".old";
const std::string LINK_SUFFIX = ".link";
const std::size_t UNIQUE_LENGTH = 6;
const int TCP_LISTEN_STATE = 10;
const pid_t SERVICE_MANAGER = 1;

// readlink adds no terminating zero, so the length it returns marks the end. Empty stands for a
// failed read, such as a process that has gone.
std::string link_target(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? "" : std::string(buffer, static_cast<std::size_t>(length));
}

std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) == nullptr ? "" : std::string(buffer);
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_number(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Sorted by number, which carries through to the holder lists: describe_holder thus names the
// lowest pid.
std::vector<pid_t> process_ids() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const struct dirent* entry = ::readdir(proc)) {
        if (is_number(entry->d_name)) pids.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string proc_path(pid_t pid, const std::string& entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// A listening socket as the kernel's table gives it, before its holders are known.
struct Listening {
    int family;
    // Network byte order; an IPv4 address uses only the first four bytes.
    unsigned char address[16];
    bool v6only;
    uid_t uid;
    unsigned long inode;
};

bool is_v4_mapped(const unsigned char* a) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, prefix, sizeof prefix) == 0;
}

bool is_any6(const unsigned char* a) {
    static const unsigned char any[16] = {};
    return std::memcmp(a, any, sizeof any) == 0;
}

// A bind of 0.0.0.0 fails against any IPv4 socket on the port, and against
// an IPv6 one that also takes IPv4: on :: or a v4-mapped address.
bool conflicts(const Listening& socket) {
    if (socket.family == AF_INET) return true;
    return !socket.v6only && (is_any6(socket.address) || is_v4_mapped(socket.address));
}

std::string address_text(const Listening& socket) {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(socket.family, socket.address, text, sizeof text);
    return text;
}

// One dump of the family's listening TCP sockets on the port. False when
// sock_diag cannot be asked. The kernel adds INET_DIAG_SKV6ONLY to every
// IPv6 socket unasked; one without it counts as taking IPv4 too.
bool diag_dump(int family, std::uint16_t port, std::vector<Listening>& found) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        struct nlmsghdr header;
        struct inet_diag_req_v2 request;
    } message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // A bit mask of states: 1 << 10 selects LISTEN alone.
    message.request.idiag_states = 1U << TCP_LISTEN_STATE;
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return false;
    }
    alignas(struct nlmsghdr) char buffer[32768];
    bool done = false, ok = true;
    // A dump may span several reads and one read may hold several messages: the outer loop runs
    // until NLMSG_DONE, the inner one walks a single read. A break on an error clears ok, which
    // ends both.
    while (!done && ok) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = false;
            break;
        }
        int left = static_cast<int>(got);
        for (const struct nlmsghdr* header = reinterpret_cast<const struct nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            // An error reply, or a message too short for the fixed part read below, ends the dump
            // as failed; found may then hold some entries, which listening_on throws away.
            if (header->nlmsg_type == NLMSG_ERROR ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
                ok = false;
                break;
            }
            const auto* diag = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(header));
            // The request names no port, so the dump brings sockets on others too; idiag_sport is
            // in network byte order.
            if (ntohs(diag->id.idiag_sport) != port) continue;
            Listening socket = {};
            socket.family = diag->idiag_family;
            std::memcpy(socket.address, diag->id.idiag_src, sizeof socket.address);
            socket.uid = diag->idiag_uid;
            socket.inode = diag->idiag_inode;
            // What is left after both fixed parts holds attributes: a 96-byte message leaves 96 -
            // (16 + 72) = 8 bytes, enough for a four-byte attribute header, the one-byte flag and
            // padding.
            int attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
            for (const struct rtattr* attribute = reinterpret_cast<const struct rtattr*>(diag + 1);
                 RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
                if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
                    socket.v6only = *static_cast<const unsigned char*>(RTA_DATA(attribute)) != 0;
                }
            }
            found.push_back(socket);
        }
    }
    ::close(fd);
    return ok;
}

// /proc/net/tcp or tcp6: the address as hex words in the kernel's byte
// order, then ":PORT"; 0A is the LISTEN state.
void proc_table(const std::string& path, int family, std::uint16_t port, std::vector<Listening>& found) {
    std::ifstream table(path);
    std::string line;
    // The first line holds column titles. A table that cannot be opened yields no lines, and so no
    // sockets.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        Listening socket = {};
        socket.family = family;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> socket.uid)) continue;
        std::string timeout;
        fields >> timeout >> socket.inode;
        const std::size_t colon = local.find(':');
        if (state != "0A" || colon == std::string::npos ||
            std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) {
            continue;
        }
        const std::size_t words = colon / 8;
        for (std::size_t word = 0; word < words && word < 4; ++word) {
            const std::uint32_t value =
                static_cast<std::uint32_t>(std::strtoul(local.substr(word * 8, 8).c_str(), nullptr, 16));
            std::memcpy(socket.address + word * 4, &value, 4);
        }
        found.push_back(socket);
    }
}

std::vector<Listening> listening_on(std::uint16_t port) {
    std::vector<Listening> found;
    // Both families must answer. Otherwise the partial result is cleared, or sockets found by the
    // dump would appear twice once the tables are read.
    if (diag_dump(AF_INET, port, found) && diag_dump(AF_INET6, port, found)) return found;
    found.clear();
    proc_table("/proc/net/tcp", AF_INET, port, found);
    proc_table("/proc/net/tcp6", AF_INET6, port, found);
    return found;
}

// "socket:[INODE]" of every open descriptor, for the inodes asked about.
std::map<unsigned long, std::vector<pid_t>> socket_holders(const std::vector<unsigned long>& inodes) {
    // An inode missing from the result has no holder this process could see: a process whose fd
    // directory cannot be opened is passed over.
    std::map<unsigned long, std::vector<pid_t>> holders;
    for (const pid_t pid : process_ids()) {
        const std::string fds = proc_path(pid, "fd");
        DIR* dir = ::opendir(fds.c_str());
        if (dir == nullptr) continue;
        while (const struct dirent* entry = ::readdir(dir)) {
            if (!is_number(entry->d_name)) continue;
            const std::string target = link_target(fds + "/" + entry->d_name);
            if (target.compare(0, 8, "socket:[") != 0) continue;
            const unsigned long inode = std::strtoul(target.c_str() + 8, nullptr, 10);
            if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
            std::vector<pid_t>& pids = holders[inode];
            // A process's descriptors are read in one run, so looking at the last pid is enough to
            // list it once, even when it holds the socket under several descriptors.
            if (pids.empty() || pids.back() != pid) pids.push_back(pid);
        }
        ::closedir(dir);
    }
    return holders;
}

// The effective user, from "Uid:\treal\teffective\t...".
uid_t effective_uid(pid_t pid, bool& known) {
    // When known comes back false the returned 0 means nothing, yet it would read as root, so
    // known must be tested first. A real user of 1000 with an effective user of 0 yields 0.
    std::ifstream status(proc_path(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream ids(line.substr(4));
        unsigned long real = 0, effective = 0;
        known = static_cast<bool>(ids >> real >> effective);
        return static_cast<uid_t>(effective);
    }
    known = false;
    return 0;
}

// The whole of a small /proc file, or as much as could be read. Read with
// read(2): a process that ends between the open and the read fails the read
// (ESRCH), which a stream buffer throws on, and which here only means the
// process is gone.
std::string proc_text(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[1024];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The 22nd field of /proc/PID/stat, in clock ticks after boot; counted
// after the name, which may hold spaces and parentheses.
std::time_t start_time(pid_t pid) {
    const std::string stat = proc_text(proc_path(pid, "stat"));
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    for (int index = 3; index < 22 && (fields >> field); ++index) {
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return 0;
    std::ifstream system("/proc/stat");
    std::string line;
    while (std::getline(system, line)) {
        if (line.compare(0, 6, "btime ") != 0) continue;
        const long perSecond = ::sysconf(_SC_CLK_TCK);
        if (perSecond <= 0) return 0;
        return static_cast<std::time_t>(std::strtoll(line.c_str() + 6, nullptr, 10) +
                                        static_cast<long long>(ticks / static_cast<unsigned long long>(perSecond)));
    }
    return 0;
}

// A process that ended meanwhile is left out.
bool read_holder(pid_t pid, Holder& holder) {
    // Only the uid decides the result: program may stay empty and started 0 when their files
    // cannot be read.
    bool known = false;
    holder.pid = pid;
    holder.uid = effective_uid(pid, known);
    holder.program = link_target(proc_path(pid, "exe"));
    holder.started = start_time(pid);
    return known;
}
}  // namespace

// "/opt/tess" splits into parent "/opt" and base "tess", so the path must not end in a slash,
// which would leave base_ empty. parent_ and base_ read installation_ and rely on its being
// declared ahead of them. resolved_ and ownMounts_ are read once, here.
PortOwner::PortOwner(std::string installation)
    : installation_(std::move(installation)),
      parent_(installation_.substr(0, installation_.rfind('/'))),
      base_(installation_.substr(installation_.rfind('/') + 1)),
      resolved_(resolved(installation_)),
      ownMounts_(link_target("/proc/self/ns/mnt")) {}

// With base "tess", both "tess-Ab12Cd" and "tess-Ab12Cd.link" are accepted: the suffix is cut off
// only at the exact length of 6 + 5. What remains must be letters or digits, which also rules out
// a slash and so a deeper path.
bool PortOwner::isTreeName(const std::string& name) const {
    const std::string prefix = base_ + "-";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    std::string unique = name.substr(prefix.size());
    if (unique.size() == UNIQUE_LENGTH + LINK_SUFFIX.size() && ends_with(unique, LINK_SUFFIX)) unique.resize(UNIQUE_LENGTH);
    return unique.size() == UNIQUE_LENGTH &&
           std::all_of(unique.begin(), unique.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

bool PortOwner::isListenerProgram(const std::string& exe) const { return isPackageProgram(exe, LISTENER); }

bool PortOwner::isPackageProgram(const std::string& exe, const std::string& name) const {
    std::string program = exe;
    if (program.size() > DELETED.size() && ends_with(program, DELETED)) program.resize(program.size() - DELETED.size());
    if (program == installation_ + name || (!resolved_.empty() && program == resolved_ + name)) return true;
    const std::string parent = parent_ + "/";
    if (program.compare(0, parent.size(), parent) != 0 || program.size() <= parent.size() + name.size() ||
        !ends_with(program, name)) {
        return false;
    }
    const std::string tree = program.substr(parent.size(), program.size() - parent.size() - name.size());
    return isTreeName(tree) || tree == base_ + LEGACY_STAGING || tree == base_ + LEGACY_ASIDE;
}

// The same path seen in another mount namespace (a container) is another
// file, so only processes of this one count.
bool PortOwner::sameMounts(pid_t pid) const {
    // Without the test for empty, two failed reads would compare equal and pass as the same
    // namespace.
    return !ownMounts_.empty() && link_target(proc_path(pid, "ns/mnt")) == ownMounts_;
}

bool PortOwner::isOurs(const Holder& holder) const {
    if (holder.uid != 0) return false;
    return holder.pid == SERVICE_MANAGER ||
           ((isListenerProgram(holder.program) || isPackageProgram(holder.program, KEEPER)) && sameMounts(holder.pid));
}

std::vector<pid_t> PortOwner::listeners() const {
    std::vector<pid_t> found;
    for (const pid_t pid : process_ids()) {
        Holder holder;
        if (pid != SERVICE_MANAGER && read_holder(pid, holder) && isListenerProgram(holder.program) && isOurs(holder)) {
            found.push_back(pid);
        }
    }
    return found;
}

std::vector<Socket> PortOwner::conflicting(std::uint16_t port) const {
    std::vector<Listening> listening = listening_on(port);
    listening.erase(std::remove_if(listening.begin(), listening.end(), [](const Listening& s) { return !conflicts(s); }),
                    listening.end());
    std::vector<unsigned long> inodes;
    for (const Listening& socket : listening) inodes.push_back(socket.inode);
    const std::map<unsigned long, std::vector<pid_t>> holders = socket_holders(inodes);
    std::vector<Socket> sockets;
    for (const Listening& found : listening) {
        Socket socket;
        socket.address = address_text(found);
        socket.uid = found.uid;
        socket.inode = found.inode;
        const auto pids = holders.find(found.inode);
        if (pids != holders.end()) {
            for (const pid_t pid : pids->second) {
                Holder holder;
                if (read_holder(pid, holder)) socket.holders.push_back(holder);
            }
        }
        // Root must own the socket itself, and one holder of ours is enough, even if other
        // processes share it. With no holder found, the socket counts as foreign.
        socket.ours = found.uid == 0 && std::any_of(socket.holders.begin(), socket.holders.end(),
                                                     [this](const Holder& h) { return isOurs(h); });
        sockets.push_back(socket);
    }
    return sockets;
}

std::string describe_holder(const Socket& socket, std::uint16_t port) {
    const std::string what = "Port " + std::to_string(port) + " is held by ";
    if (socket.holders.empty()) {
        return what + "a process of user " + std::to_string(socket.uid) + " that cannot be found";
    }
    const Holder& holder = socket.holders.front();
    // Another user names the program: escaped, wherever the line goes.
    const std::string program = holder.program.empty() ? "program unknown" : log::escape(holder.program);
    return what + "pid " + std::to_string(holder.pid) + " (" + program + ") of user " + std::to_string(holder.uid);
}

// The pointer leads into the caller's vector and lasts only as long as that is unchanged. Null
// means that no socket is foreign, which includes an empty list.
const Socket* first_foreign(const std::vector<Socket>& sockets) {
    for (const Socket& socket : sockets) {
        if (!socket.ours) return &socket;
    }
    return nullptr;
}

}  // namespace port
}  // namespace tesslib
