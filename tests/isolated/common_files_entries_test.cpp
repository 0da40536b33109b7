// Listings of directories holding every kind of entry, and of directories the
// caller may not read: set-ups that need root.
#include "Common.h"

#include "Isolation.h"
#include "ProgramRun.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

using tesstest::TempDir;
using tesstest::writeFile;

namespace {
// Fills a private directory with ordinary and special entries and pins what the listing functions
// of Common report for them. SetUp builds the tree anew for each test, so a test may change it.
// The last test lists as another user in a child process, which leaves this process the rights
// that TearDown needs to unmount.
class SpecialEntries : public testing::Test {
protected:
    void SetUp() override {
        // A tmpfs of its own, so that device nodes can be made and opened; the
        // scratch directory is opened up for the unprivileged caller below.
        ASSERT_EQ(0, ::chmod(scratch_.path().c_str(), 0755));
        dir_ = scratch_ / "special";
        tesstest::mountTmpfs(dir_);
        writeFile(at("plain.Txt"), "text");
        ASSERT_EQ(0, ::mkdir(at("sub").c_str(), 0755));
        ASSERT_EQ(0, ::mkfifo(at("fifo").c_str(), 0644));
        ASSERT_EQ(0, ::symlink(at("nowhere").c_str(), at("dangling").c_str()));
        ASSERT_EQ(0, ::symlink("/dev/null", at("null-link").c_str()));
        // The bind mount needs an existing target, so an empty file is made first; afterwards the
        // name itself is a character device, with no link involved.
        writeFile(at("null-bound"), "");
        tesstest::bindMount("/dev/null", at("null-bound"));
        ASSERT_EQ(0, ::mknod(at("block").c_str(), S_IFBLK | 0600, makedev(7, 0)));
        bindSocket(at("socket"));
    }

    void TearDown() override {
        if (socket_ >= 0) ::close(socket_);
        // Unmounted before the scratch directory is removed, so that no empty
        // mount point is left behind outside this namespace.
        ::umount2(at("null-bound").c_str(), MNT_DETACH);
        ::umount2(dir_.c_str(), MNT_DETACH);
    }

    // An empty name gives the directory with a trailing slash. The tests list it in that form, yet
    // expect paths with a single slash before the name.
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    std::list<std::string> paths(std::initializer_list<const char*> names) const {
        std::list<std::string> full;
        for (const char* name : names) full.push_back(at(name));
        return full;
    }

private:
    void bindSocket(const std::string& path) {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(0, ::bind(socket_, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
    }

    TempDir scratch_;
    std::string dir_;
    // Stays -1 until bindSocket runs, so TearDown has nothing to close when SetUp stopped earlier.
    int socket_ = -1;
};
}  // namespace

TEST_F(SpecialEntries, RecordListerCountsBlockDevicesAndSocketsAsDirectories) {
    std::vector<FILE_STAT> entries;
    ASSERT_TRUE(Common::get_files_in_dir(at(""), false, entries));
    std::map<std::string, int> kinds;
    for (const FILE_STAT& e : entries) kinds[e.name] = e.type;
    // The fifo and the dangling link must be absent. In octal mode bits, a block device (060000)
    // and a socket (0140000) both contain the directory bit (040000); a character device (020000)
    // does not.
    const std::map<std::string, int> expected = {
        {"block", FILE_TYPE_DIR},       {"socket", FILE_TYPE_DIR},        {"sub", FILE_TYPE_DIR},
        {"null-bound", FILE_TYPE_FILE}, {"null-link", FILE_TYPE_FILE},    {"plain.Txt", FILE_TYPE_FILE},
    };
    EXPECT_EQ(expected, kinds);
    for (const FILE_STAT& e : entries) {
        if (e.name == "socket") {
            EXPECT_EQ("", e.suffix);
        } else if (e.name == "null-link") {
            EXPECT_TRUE(S_ISCHR(e.mode)) << "links describe their target";
        }
    }
}

TEST_F(SpecialEntries, PathListsApplyOnlyTheSelectedTest) {
    std::list<std::string> listed;
    // One list serves all three calls, and the exact comparisons require each call to drop the
    // earlier contents and to return the paths in name order.
    ASSERT_TRUE(Common::get_sub_dirs_in_dir(at(""), listed));
    EXPECT_EQ(paths({"block", "socket", "sub"}), listed);
    ASSERT_TRUE(Common::get_files_in_dir(at(""), listed));
    EXPECT_EQ(paths({"block", "null-bound", "null-link", "plain.Txt", "socket"}), listed);
    ASSERT_TRUE(Common::get_subdirs_and_files_in_dir(at(""), listed));
    EXPECT_EQ(paths({"block", "fifo", "null-bound", "null-link", "plain.Txt", "socket", "sub"}), listed);
}

TEST_F(SpecialEntries, UnreadableDirectoryGivesFalseForAnUnprivilegedCaller) {
    ASSERT_EQ(0, ::chmod(at("sub").c_str(), 0700));
    writeFile(at("sub/inside"), "");
    EXPECT_EQ(0, tesstest::statusInChild([&] {
        // The group goes first, because a process that has given up root may no longer change it.
        // Status 2 marks a failed switch, apart from 1 for a listing that succeeded or left
        // entries behind.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
        std::vector<FILE_STAT> entries;
        std::list<std::string> listed;
        const bool any = Common::get_files_in_dir(at("sub"), false, entries) ||
                         Common::get_subdirs_and_files_in_dir(at("sub"), listed);
        return any || !entries.empty() || !listed.empty() ? 1 : 0;
    }));
}
