#include "Isolation.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace tesstest {

namespace {
std::string describe(const std::string& what) { return what + ": " + std::strerror(errno); }

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(describe(what));
}

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

// The checkout and the build tree: the tests read their fixtures, programs
// and stand-ins from them, so a mount over a folder that holds one (a
// checkout under /tmp, /usr/local/src, /etc, ...) must leave it in sight.
const std::string KEPT_TREES[] = {TESS_SOURCE_DIR, TESS_BINARY_DIR};

bool isBelow(const std::string& path, const std::string& dir) {
    const std::string prefix = dir == "/" ? dir : dir + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// The kept trees below a folder about to be covered, held open so that they
// can be bound back into the new mount once it is in place.
class KeptTrees {
public:
    explicit KeptTrees(const std::string& dir) {
        for (const std::string& tree : KEPT_TREES) {
            if (!isBelow(tree, dir) || holds(tree)) continue;
            const int fd = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            check(fd >= 0, "open " + tree);
            trees_.push_back({tree, fd});
        }
    }
    ~KeptTrees() {
        for (const Tree& tree : trees_) ::close(tree.fd);
    }
    KeptTrees(const KeptTrees&) = delete;
    KeptTrees& operator=(const KeptTrees&) = delete;

    void bindBack() const {
        for (const Tree& tree : trees_) {
            std::filesystem::create_directories(tree.path);
            bindMount("/proc/self/fd/" + std::to_string(tree.fd), tree.path);
        }
    }

private:
    struct Tree {
        std::string path;
        int fd;
    };

    // A tree inside one already kept comes back with it.
    bool holds(const std::string& tree) const {
        for (const Tree& kept : trees_) {
            if (tree == kept.path || isBelow(tree, kept.path)) return true;
        }
        return false;
    }

    std::vector<Tree> trees_;
};

std::string scratchDir() {
    char pattern[] = "/tmp/tesstest-ovl-XXXXXX";
    check(::mkdtemp(pattern) != nullptr, "mkdtemp");
    return pattern;
}
}  // namespace

std::string enterPrivateNamespaces() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return describe("unshare(CLONE_NEWNS|CLONE_NEWNET)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return describe("make / private");
    if (!bringLoopbackUp()) return describe("bring lo up");
    return "";
}

void mountTmpfs(const std::string& dir, const std::string& options) {
    ::mkdir(dir.c_str(), 0755);
    const KeptTrees kept(dir);
    check(::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0, "mount tmpfs on " + dir);
    kept.bindBack();
}

void overlayDir(const std::string& dir) {
    // The upper and work directories live on a tmpfs of their own, which the
    // namespace drops with everything else when the test process ends.
    const std::string scratch = scratchDir();
    mountTmpfs(scratch);
    const std::string upper = scratch + "/upper";
    const std::string work = scratch + "/work";
    check(::mkdir(upper.c_str(), 0755) == 0 && ::mkdir(work.c_str(), 0755) == 0, "overlay dirs");
    const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    const KeptTrees kept(dir);
    check(::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) == 0, "overlay on " + dir);
    kept.bindBack();
    // The overlay keeps its layers alive; the host's /tmp keeps no trace.
    ::umount2(scratch.c_str(), MNT_DETACH);
    ::rmdir(scratch.c_str());
}

void bindMount(const std::string& source, const std::string& target) {
    check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0,
          "bind " + source + " on " + target);
}

}  // namespace tesstest
