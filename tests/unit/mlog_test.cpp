// The logger against the real log4cplus: record layout, levels, re-targeting
// and the rolling file.
#include "LogSettings.h"
#include "MLog.h"
#include "TestFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using tesstest::readFile;

// Moves on by one character after a match, so overlapping matches count as well: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(MLog, RecordsFollowThePatternLayout) {
    tesstest::LogCapture log(2);
    MLog* mlog = MLog::getInstance(2, log.path());
    mlog->printInfoMsg("hello");
    mlog->printErrorMsg("broken");
    // A record starts and ends with a line break, hence the two between the records, and INFO is
    // padded to the width of ERROR. The 19 characters are the date, a space and the time (10 + 1 +
    // 8). regex_match must cover the whole text, so an extra record fails too.
    const std::regex layout("^\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[" + std::to_string(::getpid()) +
                            "\\] \\[ INFO\\] hello\n\n.{19} \\[\\d+\\] \\[ERROR\\] broken\n$");
    EXPECT_TRUE(std::regex_match(log.text(), layout)) << log.text();
}

// Level 6 silences even fatal, and the levels outside the table, -1 and 7, behave like 2.
TEST(MLog, LevelsFollowTheTable) {
    struct Case {
        int level;
        const char* written;
    };
    // Which of trace, debug, info, warn, error, fatal reach the file.
    const Case cases[] = {{0, "TDIWEF"}, {1, "DIWEF"}, {2, "IWEF"}, {3, "WEF"}, {4, "EF"},
                          {5, "F"},      {6, ""},      {-1, "IWEF"}, {7, "IWEF"}};
    for (const Case& c : cases) {
        tesstest::LogCapture log(c.level);
        MLog* mlog = MLog::getInstance(c.level, log.path());
        mlog->printTraceMsg("T");
        mlog->printDebugMsg("D");
        mlog->printInfoMsg("I");
        mlog->printWarnMsg("W");
        mlog->printErrorMsg("E");
        mlog->printFatalMsg("F");
        std::string written;
        // Each text ends in the letter of its message, which back() adds to the result. The level
        // name in front ties the message to its level, so a T written as DEBUG would not count.
        for (const std::string name : {"TRACE] T", "DEBUG] D", " INFO] I", " WARN] W", "ERROR] E", "FATAL] F"}) {
            if (log.text().find(name) != std::string::npos) written += name.back();
        }
        EXPECT_EQ(c.written, written) << "level " << c.level;
    }
}

TEST(MLog, TraceOperationsFormTheirMessages) {
    // Level 0, since a higher one could drop the records looked for below.
    tesstest::LogCapture log(0);
    MLog* mlog = MLog::getInstance(0, log.path());
    mlog->printVarWithWrap("Common::x", "ret", std::string("line"));
    // The name already ends in "=" and printVar adds another, so "old_substr==a" is expected.
    mlog->printVar("Common::x", "old_substr=", std::string("a"));
    mlog->printVar("Common::x", "flag", true);
    mlog->printVar("Common::x", "n", 42);
    mlog->printVar("Common::x", "pi", 3.14159265);
    mlog->printVar("Common::x", "big", 10000000.0);
    mlog->printExitFN("Common::x", "one\ntwo");
    mlog->printExitFN("Common::y", "");
    mlog->printEnterBranch("Common::x", "b1");
    const std::string text = log.text();
    // The leading "] " closes the record's header, so each text must stand at the start of its
    // message.
    for (const char* message : {"] Common::x: ret=\nline\n", "] Common::x: old_substr==a\n", "] Common::x: flag=true\n",
                                "] Common::x: n=42\n", "] Common::x: pi=3.14159\n", "] Common::x: big=1e+07\n",
                                "] Common::x:\none\ntwo\n\n", "] Exit function: Common::x\n",
                                "] Exit function: Common::y\n", "] Enter branch: Common::x -> b1\n"}) {
        EXPECT_NE(std::string::npos, text.find(message)) << message;
    }
    EXPECT_EQ(std::string::npos, text.find("Common::y:\n"));  // an empty result writes no result record
}

TEST(MLog, GetInstanceRetargetsAndNeverDuplicates) {
    tesstest::TempDir dir;
    tesstest::LogCapture log(2);
    MLog* first = MLog::getInstance(2, log.path());
    MLog* again = MLog::getInstance(2, log.path());
    // One logger serves both calls. If the second call attached the same file again, "once" would
    // be written twice.
    EXPECT_EQ(first, again);
    again->printInfoMsg("once");
    EXPECT_EQ(1u, occurrences(log.text(), "once"));

    const std::string moved = dir / "deeper/still/moved.log";  // missing parents are created
    // The new level applies together with the new path: info passed at 2 but is dropped at 3.
    MLog::getInstance(3, moved)->printInfoMsg("not at warn");
    MLog::getInstance(3, moved)->printWarnMsg("moved");
    EXPECT_EQ(std::string::npos, log.text().find("moved"));
    EXPECT_NE(std::string::npos, readFile(moved).find("[ WARN] moved"));
    EXPECT_EQ(std::string::npos, readFile(moved).find("not at warn"));
}

TEST(MLog, UncreatableDirectoryKeepsTheOldFile) {
    tesstest::TempDir dir;
    // A regular file stands where a parent directory is needed, so creating file/sub fails
    // whatever the user's rights.
    tesstest::writeFile(dir / "file", "");
    tesstest::LogCapture log(2);
    testing::internal::CaptureStderr();
    MLog* mlog = MLog::getInstance(2, dir / "file/sub/x.log");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ("[Error] \"" + (dir / "file/sub") + "\" does not exist\n", errors);
    // The same message as on stderr, but without the line break.
    EXPECT_EQ("[Error] \"" + (dir / "file/sub") + "\" does not exist", mlog->getLastErr());
    mlog->printInfoMsg("still here");
    EXPECT_NE(std::string::npos, log.text().find("still here"));
}

TEST(MLog, BareFileNameLogsInTheWorkingDirectory) {
    tesstest::TempDir dir;
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, ::chdir(dir.path().c_str()));
    tesstest::LogCapture log(2);
    // A name with no slash has no parent directory to create.
    MLog::getInstance(2, "plain.log")->printInfoMsg("here");
    struct stat st;
    const bool isFile = ::stat((dir / "plain.log").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // The working directory belongs to the whole process, so it is put back before the checks;
    // otherwise later tests would run inside dir.
    ASSERT_EQ(0, ::chdir(cwd));
    EXPECT_TRUE(isFile);
    EXPECT_NE(std::string::npos, readFile(dir / "plain.log").find("[ INFO] here"));
}

TEST(MLog, RollsOverAtTenMebibytesKeepingThreeBackups) {
    tesstest::LogCapture log(2);
    MLog* mlog = MLog::getInstance(2, log.path());
    const std::string kibibyte(1024, 'x');
    // 45 MiB of text, more with the record headers, fills a 10 MiB file four times and starts a
    // fifth. Four rolls are just enough for a ".4" to appear if more than three backups were kept.
    for (int i = 0; i < 45 * 1024; ++i) mlog->printInfoMsg(kibibyte);
    struct stat st;
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
        ASSERT_EQ(0, ::stat((log.path() + suffix).c_str(), &st)) << suffix;
        // The slack of 2048 bytes leaves room for one whole record, a little over 1 KiB, written
        // across the limit.
        EXPECT_LE(st.st_size, 10485760 + 2048) << suffix;
    }
    EXPECT_NE(0, ::stat((log.path() + ".4").c_str(), &st));
}

// A log held open for a whole run is locked only while it is looked at and
// rolled: the next program to open it must not wait for this one to end,
// also when the roll failed (here: every backup's name is taken by a folder
// that cannot be moved aside).
TEST(MLog, AHeldLogIsLeftUnlockedAlsoWhenItCouldNotRoll) {
    tesstest::TempDir dir;
    const std::string path = dir / "worker.log";
    const long reserve = 4096;
    // Exactly 10 MiB, so there is no room left for the reserve and the log is due to roll.
    tesstest::writeFile(path, std::string(10 * 1024 * 1024, 'x'));
    for (const char* backup : {".1", ".2", ".3"}) {
        ASSERT_EQ(0, ::mkdir((path + backup).c_str(), 0700));
        // A folder that holds a file cannot be deleted by a plain remove(), as an empty one could,
        // so the backup's name stays taken.
        tesstest::writeFile(path + backup + "/kept", "");
    }
    MLog* mlog = MLog::getInstance(2, dir / "other.log");
    // A failed roll must not fail the hold: the log stays in use at its full size.
    ASSERT_TRUE(mlog->holdLogFile(path, reserve)) << mlog->getLastErr();
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(10 * 1024 * 1024, st.st_size) << "the log was not kept whole";
    // A second open is needed: flock locks belong to the open file, so this descriptor conflicts
    // with a lock held through another open, even within one process. LOCK_NB makes a conflict
    // fail at once instead of hanging the test.
    const int other = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(0, ::flock(other, LOCK_EX | LOCK_NB)) << "the log stayed locked";
    ::close(other);
}

// Streams print six significant digits by default and turn to exponents once the number needs more
// than six before the point, so 10000000.0 gives 1e+07. The long unsigned value is 2^64 - 1, which
// would come out wrong if it passed through a signed type or a double.
TEST(MLog, NumberTextsUseStreamDefaults) {
    EXPECT_EQ("3.14159", MLog::int_to_str(3.14159265));
    EXPECT_EQ("1e+07", MLog::int_to_str(10000000.0));
    EXPECT_EQ("-5", MLog::int_to_str(-5L));
    EXPECT_EQ("18446744073709551615", MLog::int_to_str(18446744073709551615UL));
    EXPECT_EQ("0.5", MLog::int_to_str(0.5f));
}

}  // namespace
