#include "SetupLock.h"

#include "SetupFiles.h"
#include "SetupUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {
// Where the keeper of earlier builds looks for the installer's lock.
const std::string RUN_BASE = ::access("/run", F_OK) == 0 ? "/run" : "/var/run";
const std::string LOCK_NAME = "tesskit_setup.lock";
const std::string EARLIER_INSTALL_LOCK = RUN_BASE + "/" + LOCK_NAME;
// Root's alone: no other user can open a lock in it, let alone hold one.
const std::string LOCK_DIR = RUN_BASE + "/tesskit";
const std::string INSTALL_LOCK = LOCK_DIR + "/" + LOCK_NAME;
const mode_t CHANGED_BY_OTHERS = S_IWGRP | S_IWOTH;
// A keeper starts a listener within 10 s, holding the lock shared meanwhile.
const int KEEPER_HOLD_SECONDS = 12;

bool fail(const std::string& what, const std::string& path, int code, std::string& error) {
    error = what + " \"" + path + "\": " + error_text(code);
    return false;
}

// Root's, not a link, and nobody else may add or swap an entry in it.
int open_root_dir(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail("Cannot open", path, errno, error);
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        fail("Cannot check", path, errno, error);
    } else if (info.st_uid != 0 || (info.st_mode & CHANGED_BY_OTHERS) != 0) {
        error = "\"" + path + "\" is not a directory of root's that only root may change";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// The lock file name in dir, made 0600 and never through a link (nor waited
// on, should it be a named pipe); -1 with the reason in error.
int open_lock_file(int dir, const std::string& dir_path, const std::string& name, std::string& error) {
    const std::string path = dir_path + "/" + name;
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        fail("Cannot open the lock", path, errno, error);
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        fail("Cannot check the lock", path, errno, error);
    } else if (!S_ISREG(info.st_mode) || info.st_uid != 0) {
        error = "the lock \"" + path + "\" is not a file of root's";
    } else if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        fail("Cannot make private the lock", path, errno, error);
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// The package's lock directory, made root's alone when missing.
int open_lock_dir(std::string& error) {
    if (::mkdir(LOCK_DIR.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("Cannot create", LOCK_DIR, errno, error);
        return -1;
    }
    return open_root_dir(LOCK_DIR, error);
}

// Polled rather than blocked on: the wait stays bounded whatever holds it.
// 0 once held, else the errno of the failure (EWOULDBLOCK: still held at
// the end).
int lock_within(int fd, int wait_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return errno;
        if (std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}

// Whether the lock is held only shared: by keepers, which hold it while they
// look at the port or start a listener, never by another installer.
bool held_only_shared(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
    ::flock(fd, LOCK_UN);
    return true;
}

std::string minutes_or_seconds(int seconds) {
    return seconds % 60 == 0 ? std::to_string(seconds / 60) + " minutes" : std::to_string(seconds) + " seconds";
}
}  // namespace

bool take_install_lock(int wait_seconds) {
    std::string error;
    const int dir = open_lock_dir(error);
    const int fd = dir < 0 ? -1 : open_lock_file(dir, LOCK_DIR, LOCK_NAME, error);
    if (dir >= 0) ::close(dir);
    if (fd < 0) {
        print_line("[Error] " + error + ".");
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // A keeper's look takes a moment, its start of a listener 10 s at most:
    // no reason to speak of another installer.
    if (held_only_shared(fd) && lock_within(fd, KEEPER_HOLD_SECONDS) == 0) return true;
    print_line("[Info] Another " + PROGRAM_NAME + " is running: waiting for it to finish (at most " +
               minutes_or_seconds(wait_seconds) + ").");
    const int failure = lock_within(fd, wait_seconds);
    if (failure == 0) return true;
    if (failure == EWOULDBLOCK) {
        print_line("[Error] Another " + PROGRAM_NAME + " still holds \"" + INSTALL_LOCK + "\" after " +
                   minutes_or_seconds(wait_seconds) + ": nothing was changed; run it again once that one ended.");
    } else {
        print_line("[Error] Cannot lock \"" + INSTALL_LOCK + "\": " + error_text(failure) + ".");
    }
    return false;
}

void take_earlier_install_lock(int wait_seconds) {
    std::string error;
    const int dir = open_root_dir(RUN_BASE, error);
    const int fd = dir < 0 ? -1 : open_lock_file(dir, RUN_BASE, LOCK_NAME, error);
    if (dir >= 0) ::close(dir);
    const int failure = fd < 0 ? 0 : lock_within(fd, wait_seconds);
    if (fd >= 0 && failure == 0) return;
    if (fd >= 0) {
        error = failure == EWOULDBLOCK ? "\"" + EARLIER_INSTALL_LOCK + "\" is still held by another program after " +
                                             minutes_or_seconds(wait_seconds)
                                       : "Cannot lock \"" + EARLIER_INSTALL_LOCK + "\": " + error_text(failure);
        ::close(fd);
    }
    print_line("[Warning] " + error + ": going on without it; a keeper of an earlier build may start a listener " +
               "during the upgrade.");
}
