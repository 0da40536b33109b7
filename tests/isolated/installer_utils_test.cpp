// The installer's utility unit: command runners and their silencing rule,
// the line editors and the small conversions.
#include "SetupUtils.h"
#include "TestFiles.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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
}  // namespace
