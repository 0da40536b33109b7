// The level the listener gives each worker follows every change of the
// configuration file, however quickly one follows another.
#include "TestFiles.h"
#include "WorkerLogLevel.h"

#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using tesstest::writeFile;

std::string setting(int level) { return "InternalLogLevel=" + std::to_string(level) + "\n"; }

// Rewritten in place, the same size each time: within one tick of the file
// system's clock its times stay as they were. Newer kernels give some file
// systems finer times once they have been looked at; ramfs keeps the tick.
TEST(WorkerLogLevelTest, FollowsQuickRewritesInPlace) {
    tesstest::TempDir dir;
    const std::string coarse = dir / "ramfs";
    ASSERT_EQ(0, ::mkdir(coarse.c_str(), 0700));
    ASSERT_EQ(0, ::mount("ramfs", coarse.c_str(), "ramfs", 0, nullptr));
    for (const std::string& path : {dir / "webserver.cfg.ini", coarse + "/webserver.cfg.ini"}) {
        WorkerLogLevel cache(path);
        for (int level : {3, 4, 0, 5, 1, 4}) {
            writeFile(path, setting(level));
            EXPECT_EQ(level, cache.level()) << path;
        }
    }
    EXPECT_EQ(0, ::umount(coarse.c_str()));
}

TEST(WorkerLogLevelTest, FollowsAReplacedRemovedAndRestoredFile) {
    tesstest::TempDir dir;
    const std::string path = dir / "webserver.cfg.ini";
    const std::string next = dir / "next.ini";
    writeFile(path, setting(0));
    WorkerLogLevel cache(path);
    EXPECT_EQ(0, cache.level());
    writeFile(next, setting(5));
    ASSERT_EQ(0, ::rename(next.c_str(), path.c_str()));
    EXPECT_EQ(5, cache.level()) << "replaced";
    ASSERT_EQ(0, ::unlink(path.c_str()));
    EXPECT_EQ(2, cache.level()) << "removed: the default";
    writeFile(path, setting(1));
    EXPECT_EQ(1, cache.level()) << "restored";
}

// Once the file is older than its timestamps' coarsest tick, the reading is
// kept; a change then still shows in the file's times.
TEST(WorkerLogLevelTest, FollowsAChangeToAFileLongUnchanged) {
    tesstest::TempDir dir;
    const std::string path = dir / "webserver.cfg.ini";
    writeFile(path, setting(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    WorkerLogLevel cache(path);
    EXPECT_EQ(3, cache.level());
    EXPECT_EQ(3, cache.level());
    writeFile(path, setting(4));
    EXPECT_EQ(4, cache.level());
}

}  // namespace
