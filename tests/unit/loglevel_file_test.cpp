// The listener reads its workers' level from this file whenever it changes:
// what lies at the path must not stall, flood or mislead it.
#include "LogSettings.h"
#include "TestFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using tesstest::writeFile;

const std::string::size_type READ_LIMIT = 65536;

// Comment lines of 64 bytes each up to size bytes.
std::string filler(std::string::size_type size) {
    const std::string line = "#" + std::string(62, '-') + "\n";
    std::string text;
    while (text.size() + line.size() <= size) text += line;
    return text + std::string(size - text.size(), '#');
}

TEST(LogLevelFile, OnlyARegularFileIsReadAndOnlyItsFirst64KiB) {
    tesstest::TempDir dir;
    const std::string path = dir / "webserver.cfg.ini";
    const std::string target = dir / "target.ini";
    writeFile(target, "InternalLogLevel=0\n");
    const struct {
        const char* label;
        std::string content;
        int level;
    } cases[] = {
        {"setting first in a large file", "InternalLogLevel=1\n" + filler(1 << 20), 1},
        // Its newline is the last byte read.
        {"setting just within the limit", filler(READ_LIMIT - 20) + "\nInternalLogLevel=3\n#", 3},
        {"setting past the limit", filler(READ_LIMIT) + "\nInternalLogLevel=1\n", 2},
        // "InternalLogLevel=1" lies within the limit, its second digit past it.
        {"line cut by the limit", filler(READ_LIMIT - 19) + "\nInternalLogLevel=15\n", 2},
    };
    for (const auto& c : cases) {
        writeFile(path, c.content);
        EXPECT_EQ(c.level, tesslib::log::getLogLevel(path)) << c.label;
    }
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
    EXPECT_EQ(0, tesslib::log::getLogLevel(path)) << "link to a regular file";
}

TEST(LogLevelFile, DevicesPipesAndDirectoriesGiveTheDefaultAtOnce) {
    tesstest::TempDir dir;
    const std::string zero = dir / "zero.ini";
    const std::string fifo = dir / "fifo.ini";
    ASSERT_EQ(0, ::symlink("/dev/zero", zero.c_str()));
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));  // no writer: a blocking open would wait for ever
    const auto started = std::chrono::steady_clock::now();
    for (const std::string& path : {zero, fifo, dir.path()}) {
        EXPECT_EQ(2, tesslib::log::getLogLevel(path)) << path;
    }
    // A read that waits for a writer or for the end of /dev/zero never ends:
    // a generous bound tells it from a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
