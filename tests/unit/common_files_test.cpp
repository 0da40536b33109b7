/*
 * Checks the file functions of Common against real entries in scratch directories: replacing text,
 * writing, sizes, and listings as records or as sorted paths. The tests prepare a TempDir, call
 * Common and compare what comes back or what the disk then holds. They also pin what a call does
 * to a container that already holds something, since the listers differ in this: some append, some
 * replace, and some failures leave it alone. The last two tests work on texts only.
 */
#include "Common.h"

#include "ProgramRun.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

using tesstest::LogCapture;
using tesstest::readFile;
using tesstest::TempDir;
using tesstest::writeFile;

namespace {
// The map points into the given vector, so it is good only until that vector grows or goes away.
// Of records with the same name the last one wins.
std::map<std::string, const FILE_STAT*> by_name(const std::vector<FILE_STAT>& entries) {
    std::map<std::string, const FILE_STAT*> named;
    for (const FILE_STAT& e : entries) named[e.name] = &e;
    return named;
}

// Directory order is not fixed, so the names are sorted before they are compared.
std::vector<std::string> names_of(const std::vector<FILE_STAT>& entries) {
    std::vector<std::string> names;
    for (const FILE_STAT& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace

TEST(ReplaceInFile, RewritesTrimmedTextOnlyWhenSomethingWasReplaced) {
    TempDir dir;
    const std::string changed = dir / "changed";
    writeFile(changed, "  port=80\nhost=port.example\n\n");
    // Both the leading spaces and the trailing line breaks are gone from the rewritten file, not
    // just the replaced words.
    Common::replace_all_substr_in_file(changed, "port", "gate");
    EXPECT_EQ("gate=80\nhost=gate.example", readFile(changed));

    const std::string untouched = dir / "untouched";
    writeFile(untouched, "  keep me\n");
    // None of the three calls may rewrite the file: the text is absent, the replacement equals it,
    // or the replacement is empty. The leading spaces would reveal a rewrite, since that trims
    // them.
    Common::replace_all_substr_in_file(untouched, "absent", "x");
    Common::replace_all_substr_in_file(untouched, "keep", "keep");
    Common::replace_all_substr_in_file(untouched, "keep", "");
    EXPECT_EQ("  keep me\n", readFile(untouched));

    // A missing file must not come into being through the attempt.
    Common::replace_all_substr_in_file(dir / "missing", "a", "b");
    EXPECT_FALSE(Common::is_file_exist(dir / "missing"));
}

TEST(IsFileWriteable, KeepsContentCreatesMissingFileAndReportsUnwritablePath) {
    TempDir dir;
    const std::string existing = dir / "existing";
    writeFile(existing, "content\n");
    EXPECT_TRUE(Common::is_file_writeable(existing));
    EXPECT_EQ("content\n", readFile(existing));

    const std::string created = dir / "created";
    EXPECT_TRUE(Common::is_file_writeable(created));
    // Starts at 99 so that the 0 below must come from the call. The file exists by now because the
    // check for writing creates it.
    unsigned long long size = 99;
    EXPECT_TRUE(Common::get_file_size(created, size));
    EXPECT_EQ(0u, size);

    LogCapture log(2);
    // The parent directories are missing, which fails for root too, whereas permission bits would
    // not stop root.
    const std::string unwritable = dir / "no/such/dir/file";
    EXPECT_FALSE(Common::is_file_writeable(unwritable));
    EXPECT_NE(std::string::npos, log.text().find("\"" + unwritable + "\" is unwritable."));
}

// Opening a FIFO for writing normally blocks until a reader comes. Each call therefore runs in a
// child with a time limit: a hang would give -1, while the expected refusal gives 0.
TEST(FileWriters, NeverWaitForAReaderAndReportWhatFailed) {
    TempDir dir;
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
    writeFile(dir / "plain", "old");
    const struct {
        std::string path;
        int whole;      // write_whole_file
        int writeable;  // is_file_writeable
        const char* logged;
    } cases[] = {
        {dir / "plain", 1, 1, ""},
        {dir / "fifo", 0, 0, "Failed to write(open) \""},  // nobody reads it
        {"/dev/full", 0, 1, "Failed to write \"/dev/full\": No space left on device"},
        {dir.path(), 0, 0, "Failed to write(open) \""},
    };
    // /dev/full opens for writing but fails each write with "No space left on device", so it
    // counts as writeable although write_whole_file fails. A directory cannot be opened for
    // writing at all.
    for (const auto& c : cases) {
        LogCapture log(2);
        EXPECT_EQ(c.whole, tesstest::resultWithinTwoSeconds([&] { return Common::write_whole_file(c.path, "new"); })) << c.path;
        EXPECT_EQ(c.writeable, tesstest::resultWithinTwoSeconds([&] { return Common::is_file_writeable(c.path); })) << c.path;
        EXPECT_NE(std::string::npos, log.text().find(c.logged)) << c.path << "\n" << log.text();
    }
    // The child's write stays on disk, and the later check for writing has not emptied the file.
    EXPECT_EQ("new", readFile(dir / "plain"));
}

TEST(GetFileSize, FollowsLinksAndZeroesSizeOnFailure) {
    TempDir dir;
    writeFile(dir / "five", "12345");
    ASSERT_EQ(0, ::symlink((dir / "five").c_str(), (dir / "link").c_str()));
    unsigned long long size = 0;
    EXPECT_TRUE(Common::get_file_size(dir / "link", size));
    EXPECT_EQ(5u, size);
    // The size is still 5 from the call before, so the 0 shows that a failure resets it.
    EXPECT_FALSE(Common::get_file_size(dir / "missing", size));
    EXPECT_EQ(0u, size);
}

TEST(FileStatLister, FillsRecordsWithSuffixRuleAndAppendsToVector) {
    TempDir dir;
    writeFile(dir / "archive.tar.GZ", "1234");
    writeFile(dir / "trailing.", "");
    writeFile(dir / "plain", "");
    writeFile(dir / ".hidden", "");
    ASSERT_EQ(0, ::mkdir((dir / "sub.d").c_str(), 0755));

    std::vector<FILE_STAT> entries;
    // The extra slashes at the end must not show up in the records' paths, which is checked with
    // archive.path below.
    ASSERT_TRUE(Common::get_files_in_dir(dir.path() + "//", false, entries));
    const auto named = by_name(entries);
    // Five entries were made; .hidden is left out and the directory counts.
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ(0u, named.count(".hidden"));

    const FILE_STAT& archive = *named.at("archive.tar.GZ");
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / "archive.tar.GZ").c_str(), &st));
    EXPECT_EQ(FILE_TYPE_FILE, archive.type);
    // The suffix starts at the last dot and is put in lower case: "archive.tar.GZ" gives ".gz",
    // not ".tar.gz".
    EXPECT_EQ(".gz", archive.suffix);
    EXPECT_EQ(dir / "archive.tar.GZ", archive.path);
    EXPECT_EQ(4, archive.size);
    EXPECT_EQ(st.st_mode, archive.mode);
    EXPECT_EQ(st.st_uid, archive.uid);
    EXPECT_EQ(st.st_gid, archive.gid);
    EXPECT_EQ(st.st_mtime, archive.mtime);
    EXPECT_EQ(st.st_atime, archive.atime);
    EXPECT_EQ(st.st_ctime, archive.ctime);

    // A dot at the very end is a suffix of its own, while a name without a dot has none.
    // Directories get none even with a dot in the name.
    EXPECT_EQ(".", named.at("trailing.")->suffix);
    EXPECT_EQ("", named.at("plain")->suffix);
    EXPECT_EQ(FILE_TYPE_DIR, named.at("sub.d")->type);
    EXPECT_EQ("", named.at("sub.d")->suffix);

    // Appends the same four records again, giving eight. The vector may move its records as it
    // grows, so named and archive must not be used from here on.
    ASSERT_TRUE(Common::get_files_in_dir(dir.path(), false, entries));
    EXPECT_EQ(8u, entries.size());
}

TEST(FileStatLister, ShowHiddenListsDotEntriesAsDirectories) {
    TempDir dir;
    writeFile(dir / ".hidden", "");
    std::vector<FILE_STAT> entries;
    ASSERT_TRUE(Common::get_files_in_dir(dir.path(), true, entries));
    EXPECT_EQ((std::vector<std::string>{".", "..", ".hidden"}), names_of(entries));
    const auto named = by_name(entries);
    EXPECT_EQ(FILE_TYPE_DIR, named.at(".")->type);
    EXPECT_EQ(FILE_TYPE_DIR, named.at("..")->type);
}

TEST(FileStatLister, EmptyOrUnopenableDirectoryGivesFalseAndLeavesVector) {
    TempDir dir;
    writeFile(dir / "file", "");
    // One blank record shows that a failed call neither clears the vector nor adds to it.
    const std::vector<FILE_STAT> before(1);
    for (const std::string& bad : {std::string(), dir / "missing", dir / "file"}) {
        std::vector<FILE_STAT> entries = before;
        EXPECT_FALSE(Common::get_files_in_dir(bad, false, entries)) << bad;
        EXPECT_EQ(1u, entries.size()) << bad;
    }

    TempDir emptyDir;
    std::vector<FILE_STAT> none;
    // A directory without visible entries gives false as well, so callers cannot tell it from one
    // that would not open.
    EXPECT_FALSE(Common::get_files_in_dir(emptyDir.path(), false, none));
}

TEST(FileStatLister, UnopenableDirectoryIsTracedAndPrintedAtLowLevels) {
    TempDir dir;
    const std::string missing = dir / "missing";
    LogCapture log(0);
    std::vector<FILE_STAT> entries;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Common::get_files_in_dir(missing, false, entries));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.text().find("Failed to open dir: " + missing));
    EXPECT_NE(std::string::npos, printed.find(missing + ": No such file or directory"));
}

TEST(FileStatLister, KindFilterDropsEarlierRecordsTooAndSucceedsWhenNothingIsLeft) {
    TempDir dir;
    writeFile(dir / "file", "");
    ASSERT_EQ(0, ::mkdir((dir / "sub").c_str(), 0755));
    std::vector<FILE_STAT> entries(1);
    entries[0].type = FILE_TYPE_FILE;
    entries[0].name = "earlier";
    // The filter covers the whole vector, not just the new records: "earlier" has the file type
    // and is dropped with "file".
    ASSERT_TRUE(Common::get_files_in_dir(dir.path(), FILE_TYPE_DIR, false, entries));
    EXPECT_EQ((std::vector<std::string>{"sub"}), names_of(entries));

    TempDir onlyFiles;
    writeFile(onlyFiles / "file", "");
    entries.clear();
    // True although nothing is left, because the directory did have an entry; compare the empty
    // directory above, which gives false.
    EXPECT_TRUE(Common::get_files_in_dir(onlyFiles.path(), FILE_TYPE_DIR, false, entries));
    EXPECT_TRUE(entries.empty());
}

TEST(FileStatLister, SuffixSelectionIgnoresCaseHiddenFilesAndDoubleSuffixes) {
    TempDir dir;
    for (const char* name : {"a.TXT", "b.txt", ".hidden.txt", "c.tar.txt.gz", "d.text"}) writeFile(dir / name, "");
    ASSERT_EQ(0, ::mkdir((dir / "folder.txt").c_str(), 0755));

    // The three blank records must be gone afterwards, as the selection by suffix replaces the
    // contents instead of appending. The hidden file and the directory folder.txt do not match
    // either.
    std::vector<FILE_STAT> entries(3);
    ASSERT_TRUE(Common::get_files_in_dir(dir.path(), std::string(".TXT"), entries));
    EXPECT_EQ((std::vector<std::string>{"a.TXT", "b.txt"}), names_of(entries));
    for (const FILE_STAT& e : entries) EXPECT_EQ(".txt", e.suffix);
    // The natural call with a literal selects by suffix too.
    ASSERT_TRUE(Common::get_files_in_dir(dir.path(), ".TXT", entries));
    EXPECT_EQ((std::vector<std::string>{"a.TXT", "b.txt"}), names_of(entries));

    // Only the part from the last dot is compared, so "c.tar.txt.gz" has the suffix ".gz" and the
    // longer text finds nothing. This failure empties the vector.
    EXPECT_FALSE(Common::get_files_in_dir(dir.path(), std::string(".tar.txt.gz"), entries));
    EXPECT_TRUE(entries.empty());

    // A suffix without its dot, an empty one and a null pointer are refused with the vector left
    // as it was, unlike the failed search above.
    std::vector<FILE_STAT> kept(2);
    EXPECT_FALSE(Common::get_files_in_dir(dir.path(), "txt", kept));
    EXPECT_FALSE(Common::get_files_in_dir(dir.path(), std::string(), kept));
    EXPECT_FALSE(Common::get_files_in_dir(dir.path(), static_cast<const char*>(nullptr), kept));
    EXPECT_EQ(2u, kept.size());
}

TEST(PathLists, SortedFullPathsForEachSelector) {
    TempDir dir;
    for (const char* name : {"b", "a", ".hidden"}) writeFile(dir / name, "");
    for (const char* name : {"d2", "d1"}) ASSERT_EQ(0, ::mkdir((dir / name).c_str(), 0755));
    const std::string base = dir.path() + "/";

    // The old entry must vanish: each call replaces the list. The names were created in reverse
    // order, so the results below also show the sorting.
    std::list<std::string> paths{"stale"};
    ASSERT_TRUE(Common::get_sub_dirs_in_dir(base, paths));
    EXPECT_EQ((std::list<std::string>{base + "d1", base + "d2"}), paths);
    ASSERT_TRUE(Common::get_files_in_dir(base, paths));
    EXPECT_EQ((std::list<std::string>{base + "a", base + "b"}), paths);
    ASSERT_TRUE(Common::get_subdirs_and_files_in_dir(base, paths));
    EXPECT_EQ((std::list<std::string>{base + "a", base + "b", base + "d1", base + "d2"}), paths);

    ASSERT_TRUE(Common::get_dirs_or_files(dir.path(), 7, true, paths));
    EXPECT_EQ((std::list<std::string>{base + ".", base + "..", base + ".hidden", base + "a", base + "b", base + "d1",
                                      base + "d2"}),
              paths);
}

TEST(PathLists, EmptyDirectoryArgumentKeepsListAndUnopenableDirectoryClearsIt) {
    TempDir dir;
    std::list<std::string> paths{"kept"};
    // The empty argument returns before the list is touched, whereas a directory that cannot be
    // opened still clears it.
    EXPECT_FALSE(Common::get_dirs_or_files("", 2, false, paths));
    EXPECT_EQ((std::list<std::string>{"kept"}), paths);
    EXPECT_FALSE(Common::get_subdirs_and_files_in_dir(dir / "missing", paths));
    EXPECT_TRUE(paths.empty());
    // The directory exists but has no subdirectory, and an empty result counts as false here.
    EXPECT_FALSE(Common::get_sub_dirs_in_dir(dir.path(), paths));
}

TEST(PathTexts, FormatFilePathDevPathAndDevName) {
    const struct {
        const char* input;
        const char* filePath;
        const char* devPath;
        const char* devName;
    } cases[] = {
        {"/var/log/", "/var/log", "/var/log/", ""},
        {"/var//log//", "/var/log", "/var//log//", ""},
        {"", "", "", ""},
        {"/dev/sda12", "/dev/sda12", "/dev/sda", "sda12"},
        {"/dev/vda", "/dev/vda", "/dev/vda", "vda"},
        {"/dev/nvme0n1p1", "/dev/nvme0n1p1", "/dev/nvme0n1p", "nvme0n1p1"},
        {"/dev/cciss/c0d0p1", "/dev/cciss/c0d0p1", "/dev/cciss/c0d0", "c0d0p1"},
        {"/dev/cciss/c0d0", "/dev/cciss/c0d0", "/dev/cciss/c0d0", "c0d0"},
        {"/pool/cciss/c0d0p2", "/pool/cciss/c0d0p2", "/", "c0d0p2"},
        {"1234", "1234", "", ""},
    };
    // format_file_path folds repeated slashes and drops the last one. getDevPath cuts trailing
    // digits, so "/dev/sda12" gives "/dev/sda" and "1234" gives nothing; for "/dev/cciss/c0d0p1"
    // the p goes too, and "c0d0" keeps its digits. getDevName takes what follows the last slash,
    // and a text without a slash gives an empty name.
    for (const auto& c : cases) {
        EXPECT_EQ(c.filePath, Common::format_file_path(c.input)) << c.input;
        EXPECT_EQ(c.devPath, Common::getDevPath(c.input)) << c.input;
        EXPECT_EQ(c.devName, Common::getDevName(c.input)) << c.input;
    }
}

TEST(CharTexts, CopiesAndConversions) {
    char buffer[8];
    // Filled with x so that the terminating zero after "abc" has to come from the call.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    // Compares addresses, not texts: the call returns the buffer it was given.
    EXPECT_EQ(buffer, Common::string_to_char_array(buffer, "abc"));
    EXPECT_STREQ("abc", buffer);
    EXPECT_EQ("abc", Common::char_ptr_to_str(buffer));
    EXPECT_EQ("const", Common::const_char_to_string("const"));
    EXPECT_EQ("", Common::const_char_to_string(nullptr));
}
