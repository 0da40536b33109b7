// The installer's utility unit: command runners and their silencing rule,
// the line editors and the small conversions; and what a file replaced by
// the writer it shares with the library keeps of the old one.
#include "FileWrite.h"
#include "ProgramRun.h"
#include "SetupStages.h"
#include "SetupUtils.h"
#include "TestFiles.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {
using tesstest::readFile;
using tesstest::writeFile;

// Sets the silencing flag for one scope.
class OutputSilencedBySuffix {
public:
    explicit OutputSilencedBySuffix(bool bySuffix) { B_REDIRECT_TO_STDERR = !bySuffix; }
    ~OutputSilencedBySuffix() { B_REDIRECT_TO_STDERR = true; }
};

TEST(InstallerRunners, CommandOutputLosesOnlyItsTrailingNewlines) {
    const struct {
        const char* cmd;
        std::string output;
    } cases[] = {
        {"printf 'Linux\\n\\n'", "Linux"},
        {"printf 'a\\r\\n'", "a\r"},
        {"printf 'a\\nb \\n'", "a\nb "},
        {"true", ""},
        {"printf 'not seen' >&2; exit 3", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(run_cmd_with_ret(c.cmd), c.output) << c.cmd;
}

TEST(InstallerRunners, SuffixSilencesAllButEchoIntoAFile) {
    tesstest::TempDir dir;
    const std::string file = dir / "out";
    const struct {
        bool bySuffix;
        std::string cmd;
        std::string written;
        bool ok;
    } cases[] = {
        {false, "printf out >>" + file, "out", true},
        {true, "printf out >>" + file, "", true},
        {true, "echo out >>" + file, "out\n", true},
        {true, "echo 'a' >>" + file + "; exit 4", "a\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        writeFile(file, "");
        const OutputSilencedBySuffix silenced(c.bySuffix);
        EXPECT_EQ(run_cmd_with_ret_code(c.cmd), c.ok);
        EXPECT_EQ(readFile(file), c.written);
    }
}

TEST(InstallerRunners, BuiltCommandLinesTakeTheSuffixEvenForEcho) {
    EXPECT_EQ(join_find_cmd_string("/var/log", "sys"),
              "find /var/log -mtime +30 -name '*.[0-9]*' -or -name '*.gz' -type f | xargs rm -f");
    EXPECT_EQ(join_find_cmd_string("/var/log", "SYS"),
              "find /var/log -mtime +30 -name '*.log*' -or -name '*.gz' -or -name '*.[0-9]*' -type f | xargs rm -f");
    EXPECT_EQ(app_redirect_to_null_string("echo a >f"), "echo a >f");

    const OutputSilencedBySuffix silenced(true);
    EXPECT_EQ(app_redirect_to_null_string("echo a >f"), "echo a >f > /dev/null 2>&1");
    EXPECT_EQ(join_find_cmd_string("/x", "sys"),
              "find /x -mtime +30 -name '*.[0-9]*' -or -name '*.gz' -type f | xargs rm -f > /dev/null 2>&1");
}

TEST(InstallerFiles, DeletingLinesByKeyword) {
    tesstest::TempDir dir;
    const std::string file = dir / "rc.local";
    const struct {
        const char* keyword;
        std::string before;
        std::string after;
    } cases[] = {
        {"exit 0", "exit 0\n  exit 0 # end\nexit 1\n", "exit 1\n"},
        {"tessgate", "#!/bin/sh\n# starts tessgate\nx &\n\nlast", "#!/bin/sh\nx &\n\nlast\n"},
        {"Exit", "exit 0\n", "exit 0\n"},
        {"", "a\nb\n", ""},
    };
    for (const auto& c : cases) {
        writeFile(file, c.before);
        del_line_by_keyword_in_file(file, c.keyword);
        EXPECT_EQ(readFile(file), c.after) << "keyword: " << c.keyword;
    }
}

TEST(InstallerFiles, DuplicateLinesCollapseIntoSortedOrder) {
    tesstest::TempDir dir;
    writeFile(dir / "f", "b\na\nb\n\n");
    remove_duplicates_line_in_file(dir / "f");
    EXPECT_EQ(readFile(dir / "f"), "\na\nb\n");
}

TEST(InstallerFiles, MissingFilesAreLeftMissingOrCreatedAsStated) {
    tesstest::TempDir dir;
    del_line_by_keyword_in_file(dir / "a", "x");
    remove_duplicates_line_in_file(dir / "b");
    clear_file_content(dir / "c");
    EXPECT_FALSE(is_file_exist(dir / "a"));
    EXPECT_FALSE(is_file_exist(dir / "b"));
    EXPECT_EQ(readFile(dir / "c"), "\n");
}

TEST(InstallerFiles, ExistenceFollowsLinksAndIgnoresSurroundingBlanks) {
    tesstest::TempDir dir;
    writeFile(dir / "file", "");
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    EXPECT_TRUE(is_file_exist("  " + (dir / "file") + " "));
    EXPECT_TRUE(is_file_exist(dir.path()));
    EXPECT_FALSE(is_file_exist(dir / "dangling"));
    EXPECT_FALSE(is_file_exist("\t" + (dir / "file")));
}

// A file that can be read but not rewritten ends the installer.
TEST(InstallerFilesDeathTest, UnwritableFileEndsTheProcessWithStatusOne) {
    tesstest::TempDir dir;
    writeFile(dir / "rc.local", "exit 0\n");
    ASSERT_EQ(::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);

    EXPECT_EXIT(del_line_by_keyword_in_file(dir / "rc.local", "exit 0"), testing::ExitedWithCode(1), "");
    EXPECT_EQ(readFile(dir / "rc.local"), "exit 0\n");
    ::umount(dir.path().c_str());
}

TEST(InstallerConversions, TextsAndNumbers) {
    std::string text = "  a b  ";
    EXPECT_EQ(trim(text), "a b");
    EXPECT_EQ(text, "a b");
    std::string blanks = "   ";
    EXPECT_EQ(trim(blanks), "");
    std::string tabbed = "\ta ";
    EXPECT_EQ(trim(tabbed), "\ta");

    EXPECT_EQ(erase_string_last_enter_character("a\n\n"), "a");
    EXPECT_EQ(string_to_double(""), 0);
    EXPECT_EQ(string_to_double("abc"), 0);
    EXPECT_EQ(string_to_double(" 2.5kg"), 2.5);
    EXPECT_EQ(double_to_string(0.5), "0.5");
    EXPECT_EQ(double_to_string(100), "100");
    EXPECT_EQ(double_to_string(1234567), "1.23457e+06");

    char* copy = const_char_to_char("tess");
    EXPECT_EQ(char_array_to_string(copy), "tess");
    delete[] copy;
    EXPECT_EQ(const_char_pointer_to_string(nullptr), "");
    EXPECT_EQ(shell_quote("it's $HOME"), "'it'\\''s $HOME'");
}

using Attributes = std::map<std::string, std::string>;

Attributes attributes(const std::string& path) {
    Attributes found;
    std::vector<char> names(65536);
    const ssize_t length = ::llistxattr(path.c_str(), names.data(), names.size());
    EXPECT_GE(length, 0) << path;
    for (ssize_t at = 0; at < length;) {
        const std::string name(&names[static_cast<size_t>(at)]);
        std::vector<char> value(65536);
        const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        EXPECT_GE(size, 0) << name;
        found[name] = std::string(value.data(), static_cast<size_t>(size < 0 ? 0 : size));
        at += static_cast<ssize_t>(name.size()) + 1;
    }
    return found;
}

std::vector<std::string> namesOf(const Attributes& list) {
    std::vector<std::string> names;
    for (const auto& a : list) names.push_back(a.first);
    return names;
}

// Names compared as a whole, values one by one: a long binary value would
// bury the difference.
void expectAttributes(const std::string& path, const Attributes& expected) {
    const Attributes found = attributes(path);
    EXPECT_EQ(namesOf(found), namesOf(expected)) << path;
    for (const auto& a : expected) {
        const auto it = found.find(a.first);
        if (it != found.end()) {
            EXPECT_TRUE(it->second == a.second) << path << ": " << a.first << " changed";
        }
    }
}

void setAttributes(const std::string& path, const Attributes& wanted) {
    for (const auto& a : wanted) {
        ASSERT_EQ(::lsetxattr(path.c_str(), a.first.c_str(), a.second.data(), a.second.size(), 0), 0) << a.first;
    }
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return names;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

std::string littleEndian(uint32_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) text += static_cast<char>((value >> (8 * i)) & 0xff);
    return text;
}

// A POSIX access ACL as the kernel keeps it: version 2, then (tag, permissions, id) entries.
struct AclEntry {
    uint32_t tag, permissions, id;
};
const uint32_t USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, MASK = 0x10, OTHER = 0x20, NO_ID = 0xffffffff;
std::string acl(std::initializer_list<AclEntry> list) {
    std::string text = littleEndian(2, 4);
    for (const AclEntry& e : list) text += littleEndian(e.tag, 2) + littleEndian(e.permissions, 2) + littleEndian(e.id, 4);
    return text;
}

// File capabilities: CAP_NET_BIND_SERVICE permitted and effective.
std::string capability() { return littleEndian(0x02000001, 4) + littleEndian(1u << 10, 4) + std::string(12, '\0'); }

// What makes /etc/rc.local run at boot on CentOS and Red Hat is its label;
// ACLs and user attributes ride along. Giving a file away and an ACL both
// touch the mode: all of it must come out as it was, with the mode asked
// for. File capabilities were granted to the old content, not the new one.
TEST(FileWriterAttributes, ARenamedFileKeepsTheOldOnesAttributesAndTheModeAskedFor) {
    tesstest::TempDir dir;
    const std::string file = dir / "rc.local";
    writeFile(file, "#!/bin/sh\nexit 0\n");
    const std::string selinux("system_u:object_r:initrc_exec_t:s0\0", 35);
    std::string binary(2000, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    const Attributes kept = {
        {"security.selinux", selinux},
        {"user.binary", binary},
        {"user.empty", ""},
    };
    // Given away first: that would drop the capabilities.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    setAttributes(file, kept);
    setAttributes(file, {{"system.posix_acl_access", acl({{USER_OBJ, 7, NO_ID}, {USER, 5, 65534}, {GROUP_OBJ, 4, NO_ID},
                                                          {MASK, 5, NO_ID}, {OTHER, 0, NO_ID}})},
                         {"security.ima", "\x04\x04" + std::string(32, '\x11')},
                         {"security.capability", capability()}});

    ASSERT_TRUE(tesslib::fs::replace_file(file, "#!/bin/sh\ntessgate &\n", 0700)) << std::strerror(errno);

    EXPECT_EQ(readFile(file), "#!/bin/sh\ntessgate &\n");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 65534u);
    Attributes expected = kept;
    // The mode's group bits become the mask; the old content's hash and
    // capabilities are not the new one's.
    expected["system.posix_acl_access"] = acl(
        {{USER_OBJ, 7, NO_ID}, {USER, 5, 65534}, {GROUP_OBJ, 4, NO_ID}, {MASK, 0, NO_ID}, {OTHER, 0, NO_ID}});
    expectAttributes(file, expected);
}

// Attributes a file system refuses (an overlay whose upper layer has none)
// are left aside; a caller other than root replaces its own file with its
// attributes too, and without the capabilities it could not set anyway.
TEST(FileWriterAttributes, RefusedAttributesStillLetTheContentBeWritten) {
    tesstest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string lower = dir / "lower", layers = dir / "layers", merged = dir / "merged";
    for (const std::string& path : {lower, layers, merged}) ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    writeFile(lower + "/file", "old");
    setAttributes(lower + "/file", {{"user.note", "lower"}});
    ASSERT_EQ(::mount("ramfs", layers.c_str(), "ramfs", 0, nullptr), 0);
    ASSERT_EQ(::mkdir((layers + "/upper").c_str(), 0755) | ::mkdir((layers + "/work").c_str(), 0755), 0);
    const std::string options = "lowerdir=" + lower + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    ASSERT_EQ(::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()), 0);

    EXPECT_TRUE(tesslib::fs::replace_file(merged + "/file", "new", 0644)) << std::strerror(errno);
    EXPECT_EQ(readFile(merged + "/file"), "new");
    expectAttributes(merged + "/file", {});
    ::umount2(merged.c_str(), MNT_DETACH);
    ::umount2(layers.c_str(), MNT_DETACH);

    const std::string own = dir / "own", file = own + "/file";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    writeFile(file, "old");
    setAttributes(file, {{"user.note", "kept"}, {"security.capability", capability()}});
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534) | ::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(tesstest::statusInChild([&] {
                  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
                  return tesslib::fs::replace_file(file, "new", 0644) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(readFile(file), "new");
    expectAttributes(file, {{"user.note", "kept"}});
}

// A tmpfs counts user attributes against its room for inodes: five inodes'
// worth holds the old file's attributes but not a second copy of them. The
// failure is reported and the old file stays whole, with no new file left.
TEST(FileWriterAttributes, AnAttributeWithoutRoomLeavesTheOldFileWhole) {
    tesstest::TempDir dir;
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "nr_inodes=5"), 0);
    const std::string file = dir / "file";
    writeFile(file, "old");
    const Attributes old = {{"user.big", std::string(1500, 'x')}};
    setAttributes(file, old);

    errno = 0;
    EXPECT_FALSE(tesslib::fs::replace_file(file, "new", 0644));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(readFile(file), "old");
    expectAttributes(file, old);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
    ::umount2(dir.path().c_str(), MNT_DETACH);
}
// The distribution packages' tree reaches its settings and logs through two
// links out of it: only those links, only to those places, and only while
// root alone may change what they lead to.
TEST(TreeTrust, PlacedLinksLeadOnlyWhereTheLayoutPutsThem) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/tree-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string scratch = pattern;
    ASSERT_EQ(::chmod(scratch.c_str(), 0755), 0);
    const std::string tree = scratch + "/tree";
    const std::string logs = scratch + "/logs";
    const std::string settings = scratch + "/etc/settings.ini";
    fs::create_directories(tree + "/run");
    fs::create_directories(logs);
    fs::create_directories(scratch + "/etc");
    writeFile(settings, "Level=INFO\n");
    fs::create_symlink(logs, tree + "/run/run_logs");
    fs::create_symlink(settings, tree + "/run/settings.ini");
    const std::vector<PlacedLink> placed = {{"run/run_logs", logs}, {"run/settings.ini", settings}};
    const auto leadsOut = [&](const std::string& name, const std::string& target) {
        return "\"" + tree + "/run/" + name + "\" is a link that leads out of the package (\"" + target + "\").";
    };

    EXPECT_EQ(tree_refusal(tree, placed), "");
    const std::string unplaced = tree_refusal(tree);
    EXPECT_TRUE(unplaced == leadsOut("run_logs", logs) || unplaced == leadsOut("settings.ini", settings)) << unplaced;
    EXPECT_EQ(tree_refusal(tree, {{"run/run_logs", scratch}, placed[1]}), leadsOut("run_logs", logs));
    ASSERT_EQ(::chmod(settings.c_str(), 0666), 0);
    EXPECT_EQ(tree_refusal(tree, placed),
              "\"" + settings + "\" may be changed by users other than root (owner 0, mode 0666).");
    ASSERT_EQ(::chmod(settings.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(logs.c_str(), 0777), 0);
    EXPECT_EQ(tree_refusal(tree, placed), "\"" + logs + "\" may be changed by users other than root (owner 0, mode 0777).");
    fs::remove_all(scratch);
}

}  // namespace
