// Scratch directories, file helpers and a captured log for tests.
#ifndef TESSTEST_TESTFILES_H
#define TESSTEST_TESTFILES_H

#include <string>

namespace tesstest {

std::string readFile(const std::string& path);
// A file of tests/data: one that is missing, unreadable or empty throws, so
// that a fixture out of sight can never pass for an empty one.
std::string readFixture(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points the process's logger at a fresh file at the given level (and sets
// G_LOG_LEVEL and G_LOG_ABS_PATH to them) for the capture's lifetime.
class LogCapture {
public:
    explicit LogCapture(int level);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return readFile(path_); }
    const std::string& path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
    int previousLevel_;
    const char* previousPath_;
};

}  // namespace tesstest

#endif
