/*
 * Reads and writes whole files, keeps scratch directories and redirects the process's logger. A
 * LogCapture places its log in a TempDir of its own, switches the two globals and the logger
 * together, and puts the former values back at its end, so nested captures must end in reverse
 * order.
 */
#include "TestFiles.h"

#include "LogSettings.h"
#include "MLog.h"

#include <ftw.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tesstest {

// A file that cannot be opened gives an empty text here, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string readFixture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the fixture " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad() || text.str().empty()) throw std::runtime_error("the fixture " + path + " is empty or unreadable");
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/tesstest-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Tests in private namespaces may have mounted something inside.
    ::nftw(path_.c_str(),
           [](const char* path, const struct stat*, int, struct FTW*) {
               // Contents come before their directory, so directories are empty when removed. A
               // busy mount point is detached first and tried again.
               if (::remove(path) != 0 && errno == EBUSY && ::umount2(path, MNT_DETACH) == 0) ::remove(path);
               return 0;
           },
           16, FTW_DEPTH | FTW_PHYS);
}

LogCapture::LogCapture(int level)
    : path_(dir_ / "test.log"), previousLevel_(G_LOG_LEVEL), previousPath_(G_LOG_ABS_PATH) {
    G_LOG_LEVEL = level;
    // The global points into path_, which therefore must not change while the capture lives.
    G_LOG_ABS_PATH = path_.c_str();
    MLog::getInstance(level, path_);
}

LogCapture::~LogCapture() {
    G_LOG_LEVEL = previousLevel_;
    G_LOG_ABS_PATH = previousPath_;
    MLog::getInstance(previousLevel_, previousPath_);
}

}  // namespace tesstest
