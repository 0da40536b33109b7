// What the listener takes from its configuration file, the level it gives
// each worker and the addresses it lets in, follows every change of the
// file, however quickly one follows another.
#include "TestFiles.h"
#include "GateSettings.h"

#include <arpa/inet.h>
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

int workerLevelOf(GateSettings& settings) {
    settings.refresh();
    return settings.workerLevel();
}

// Rewritten in place, the same size each time: within one tick of the file
// system's clock its times stay as they were. Newer kernels give some file
// systems finer times once they have been looked at; ramfs keeps the tick.
TEST(GateSettingsTest, FollowsQuickRewritesInPlace) {
    tesstest::TempDir dir;
    const std::string coarse = dir / "ramfs";
    ASSERT_EQ(0, ::mkdir(coarse.c_str(), 0700));
    ASSERT_EQ(0, ::mount("ramfs", coarse.c_str(), "ramfs", 0, nullptr));
    for (const std::string& path : {dir / "webserver.cfg.ini", coarse + "/webserver.cfg.ini"}) {
        GateSettings cache(path);
        for (int level : {3, 4, 0, 5, 1, 4}) {
            writeFile(path, setting(level));
            EXPECT_EQ(level, workerLevelOf(cache)) << path;
        }
    }
    EXPECT_EQ(0, ::umount(coarse.c_str()));
}

TEST(GateSettingsTest, FollowsAReplacedRemovedAndRestoredFile) {
    tesstest::TempDir dir;
    const std::string path = dir / "webserver.cfg.ini";
    const std::string next = dir / "next.ini";
    writeFile(path, setting(0));
    GateSettings cache(path);
    EXPECT_EQ(0, workerLevelOf(cache));
    writeFile(next, setting(5));
    ASSERT_EQ(0, ::rename(next.c_str(), path.c_str()));
    EXPECT_EQ(5, workerLevelOf(cache)) << "replaced";
    ASSERT_EQ(0, ::unlink(path.c_str()));
    EXPECT_EQ(2, workerLevelOf(cache)) << "removed: the default";
    writeFile(path, setting(1));
    EXPECT_EQ(1, workerLevelOf(cache)) << "restored";
}

// Once the file is older than its timestamps' coarsest tick, the reading is
// kept; a change then still shows in the file's times.
TEST(GateSettingsTest, FollowsAChangeToAFileLongUnchanged) {
    tesstest::TempDir dir;
    const std::string path = dir / "webserver.cfg.ini";
    writeFile(path, setting(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    GateSettings cache(path);
    EXPECT_EQ(3, workerLevelOf(cache));
    EXPECT_EQ(3, workerLevelOf(cache));
    writeFile(path, setting(4));
    EXPECT_EQ(4, workerLevelOf(cache));
}

// A new list reaches the listener with the next look at the file; a file
// that is gone for a moment, as when it is replaced, lets nobody more in.
TEST(GateSettingsTest, FollowsAllowFromAndKeepsItWhileTheFileIsGone) {
    tesstest::TempDir dir;
    const std::string path = dir / "webserver.cfg.ini";
    const in_addr_t platform = htonl(0x0a000001), other = htonl(0x0a000002);
    writeFile(path, setting(2));
    GateSettings settings(path);
    settings.refresh();
    EXPECT_TRUE(settings.allowFrom().allows(other));
    writeFile(path, setting(2) + "AllowFrom=10.0.0.1\n");
    settings.refresh();
    EXPECT_TRUE(settings.allowFrom().allows(platform));
    EXPECT_FALSE(settings.allowFrom().allows(other));
    ASSERT_EQ(0, ::unlink(path.c_str()));
    settings.refresh();
    EXPECT_FALSE(settings.allowFrom().allows(other)) << "gone";
    writeFile(path, setting(2) + "AllowFrom=\n");
    settings.refresh();
    EXPECT_TRUE(settings.allowFrom().allows(other)) << "emptied";
}

}  // namespace
