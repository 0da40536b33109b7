// Whether the package beside the installer may replace the installation.
// Root runs what it holds (the installer its initialisation task, cron and
// the boot the rest), so it must be root's alone: a folder that another
// user made or may write, or a link that leads elsewhere, would let that
// user choose what root runs. The tree is walked through descriptors, each
// opened without following a link, from / down: once every folder on the
// way and in the package is known to be root's alone, nobody else can
// change the tree before it is copied.
#include "Fd.h"
#include "LogText.h"
#include "SetupFiles.h"
#include "SetupStages.h"
#include "SetupUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {
// As many links as the kernel follows in one path.
const int LINK_LIMIT = 40;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

const int OPEN_DIRECTORY = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool lies_in_install_dir(const std::string& source) {
    const std::string installed = real_path(INSTALL_DIR);
    const std::string resolved = real_path(source);
    if (installed.empty() || resolved.empty()) return false;
    return resolved == installed || resolved.compare(0, installed.size() + 1, installed + "/") == 0;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string cannot_check(const std::string& path, int error) {
    return "Cannot check " + quoted(path) + ": " + error_text(error) + ".";
}

// A directory above the installer may be one that anybody writes to, like
// /tmp, when its sticky bit keeps others from renaming what root made in it.
std::string unsafe_owner_or_mode(const std::string& path, const struct stat& info, bool sticky_suffices) {
    const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky = (info.st_mode & S_ISVTX) != 0;
    if (info.st_uid == 0 && (!others_write || (sticky_suffices && sticky))) return "";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return quoted(path) + " may be changed by users other than root (owner " + std::to_string(info.st_uid) +
           ", mode " + mode + ").";
}

std::string leads_out(const std::string& path, const std::string& target) {
    return quoted(path) + " is a link that leads out of the package (" + quoted(target) + ").";
}

// The names of a path, without empty ones.
std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The directory at the absolute path, opened from / one name at a time,
// each one neither a link nor a directory that others than root may change.
Fd open_trusted_folder(const std::string& path, std::string& refusal) {
    const std::vector<std::string> names = names_in(path);
    Fd fd(::open("/", OPEN_DIRECTORY));
    std::string walked = "/";
    for (std::size_t depth = 0;; ++depth) {
        struct stat info;
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
            refusal = cannot_check(walked, errno);
            return Fd();
        }
        const bool folder = depth == names.size();
        refusal = unsafe_owner_or_mode(walked, info, !folder);
        if (!refusal.empty()) return Fd();
        if (folder) return fd;
        walked += (depth == 0 ? "" : "/") + names[depth];
        fd = Fd(::openat(fd.get(), names[depth].c_str(), OPEN_DIRECTORY));
    }
}

// What the link holds, read through its directory.
bool read_link(int dir, const std::string& name, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(dir, name.c_str(), buffer, sizeof buffer);
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) == sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string path = ".";
    for (const std::string& name : names) path += "/" + name;
    return path;
}

// Follows target from the directory at (names below the package) as the
// kernel would, but never above the package: false when it leads out, or
// through too many links. A name that does not exist is taken as it is; a
// link on the way is followed from where it lies.
bool stays_inside(int package, std::vector<std::string>& at, const std::string& target, int& links) {
    if (target.empty() || target[0] == '/') return false;
    for (const std::string& name : names_in(target)) {
        if (name == ".") continue;
        if (name == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        const std::string path = joined(at) + "/" + name;
        struct stat info;
        std::string inner;
        if (::fstatat(package, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) {
            at.push_back(name);
        } else if (++links > LINK_LIMIT || !read_link(package, path, inner) || !stays_inside(package, at, inner, links)) {
            return false;
        }
    }
    return true;
}

struct Link {
    std::vector<std::string> at;  // its directory, as names below the package
    std::string path;
    std::string target;
};

// Every entry below the directory: root's, and (but for links) written by
// root alone. The links are gathered, to be followed once the whole tree
// is known to be root's, so that nobody else can change it any more.
std::string walk(Fd fd, const std::string& shown, std::vector<std::string>& at, std::vector<Link>& links) {
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return cannot_check(shown, errno);
    std::string refusal = unsafe_owner_or_mode(shown, info, false);
    if (!refusal.empty()) return refusal;
    const Dir dir(::fdopendir(fd.get()));
    if (!dir) return cannot_check(shown, errno);
    const int dir_fd = fd.release();
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) return errno == 0 ? "" : cannot_check(shown, errno);
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = shown + "/" + name;
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return cannot_check(path, errno);
        if (S_ISLNK(info.st_mode)) {
            // A link's own mode means nothing; who may replace it is its directory's matter.
            if (info.st_uid != 0) return unsafe_owner_or_mode(path, info, false);
            Link link{at, path, ""};
            if (!read_link(dir_fd, name, link.target)) return cannot_check(path, errno);
            links.push_back(link);
        } else if (S_ISDIR(info.st_mode)) {
            Fd child(::openat(dir_fd, name.c_str(), OPEN_DIRECTORY));
            if (child.get() < 0) return cannot_check(path, errno);
            at.push_back(name);
            refusal = walk(std::move(child), path, at, links);
            at.pop_back();
        } else {
            refusal = unsafe_owner_or_mode(path, info, false);
        }
        if (!refusal.empty()) return refusal;
    }
}

// A placed link's target: root's alone, in folders root's alone.
std::string placed_target_refusal(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    std::string refusal;
    const Fd folder = open_trusted_folder(target.substr(0, slash), refusal);
    if (folder.get() < 0) return refusal;
    struct stat info;
    if (::fstatat(folder.get(), target.substr(slash + 1).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return cannot_check(target, errno);
    }
    if (S_ISLNK(info.st_mode)) return quoted(target) + " is a link.";
    return unsafe_owner_or_mode(target, info, false);
}

// Whether the link is one the layout places, and if so why its target
// cannot be trusted ("" when it can).
bool is_placed(const Link& link, const std::string& source, const std::vector<PlacedLink>& placed,
               std::string& refusal) {
    const std::string path = link.path.substr(source.size() + 1);
    for (const PlacedLink& place : placed) {
        if (place.path == path && place.target == link.target) {
            refusal = placed_target_refusal(link.target);
            return true;
        }
    }
    return false;
}

// Why root cannot trust the package, or "" when it can.
std::string untrusted(const std::string& source, const std::vector<PlacedLink>& placed = {}) {
    const std::size_t slash = source.rfind('/');
    const std::string name = source.substr(slash + 1);
    std::string refusal;
    const Fd folder = open_trusted_folder(source.substr(0, slash), refusal);
    if (folder.get() < 0) return refusal;
    struct stat info;
    std::string target;
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return cannot_check(source, errno);
    if (S_ISLNK(info.st_mode)) {
        return read_link(folder.get(), name, target) ? leads_out(source, target) : cannot_check(source, errno);
    }
    Fd package(::openat(folder.get(), name.c_str(), OPEN_DIRECTORY));
    // The walk takes its descriptor; the links are followed through another.
    const Fd followed(package.get() < 0 ? -1 : ::dup(package.get()));
    if (followed.get() < 0) return cannot_check(source, errno);
    std::vector<std::string> at;
    std::vector<Link> links;
    refusal = walk(std::move(package), source, at, links);
    if (!refusal.empty()) return refusal;
    for (Link& link : links) {
        int followed_links = 0;
        if (is_placed(link, source, placed, refusal)) {
            if (!refusal.empty()) return refusal;
        } else if (!stays_inside(followed.get(), link.at, link.target, followed_links)) {
            return leads_out(link.path, link.target);
        }
    }
    return "";
}

}  // namespace

std::string tree_refusal(const std::string& tree, const std::vector<PlacedLink>& placed) {
    return untrusted(tree, placed);
}

// The package must be a directory, and not the installation itself: an
// installer unpacked there would remove its own package.
bool package_usable(const std::string& source) {
    std::string refusal;
    if (!is_file_exist(source)) {
        refusal = "\"" + source + "\" not found.";
    } else if (!is_directory(source)) {
        refusal = "\"" + source + "\" is not a directory.";
    } else if (lies_in_install_dir(source)) {
        refusal = "\"" + source + "\" lies inside \"" + INSTALL_DIR + "\" and cannot replace it.";
    } else {
        refusal = untrusted(source);
    }
    if (refusal.empty()) return true;
    print_copy_line();
    // It may name a file that another user named.
    print_line("[Error] " + tesslib::log::escape(refusal));
    return false;
}
