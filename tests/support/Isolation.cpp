#include "Isolation.h"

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
#include <stdexcept>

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

void mountTmpfs(const std::string& dir) {
    ::mkdir(dir.c_str(), 0755);
    check(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") == 0, "mount tmpfs on " + dir);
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
    check(::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) == 0, "overlay on " + dir);
    // The overlay keeps its layers alive; the host's /tmp keeps no trace.
    ::umount2(scratch.c_str(), MNT_DETACH);
    ::rmdir(scratch.c_str());
}

void bindMount(const std::string& source, const std::string& target) {
    check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0,
          "bind " + source + " on " + target);
}

}  // namespace tesstest
