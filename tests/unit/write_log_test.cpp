// The write log read back and laid onto a target: each prefix of the log
// gives the device as it was after that entry, and a log that is not whole
// is refused rather than laid half or past the target.
#include "ProgramRun.h"
#include "TestFiles.h"
#include "WriteLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::uint32_t SECTOR = 512;
const std::uint64_t TARGET_SECTORS = 8;

struct Logged {
    std::uint64_t sector;
    std::uint64_t sectors;
    std::uint64_t flags;
    std::string data;  // a mark's name, or one byte repeated over the sectors written
};

void put64(std::string& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The log as the kernel lays it: its super block, then each entry in a
// sector of its own, followed by the sectors it wrote.
std::string make_log(const std::vector<Logged>& entries, std::uint64_t magic = 0x6a736677736872ULL) {
    std::string log(SECTOR, '\0');
    put64(log, 0, magic);
    put64(log, 8, 1);
    put64(log, 16, entries.size());
    put64(log, 24, SECTOR);
    for (const Logged& entry : entries) {
        std::string header(SECTOR, '\0');
        const bool mark = (entry.flags & writelog::MARK) != 0;
        put64(header, 0, entry.sector);
        put64(header, 8, entry.sectors);
        put64(header, 16, entry.flags);
        put64(header, 24, mark ? entry.data.size() : 0);
        if (mark) header.replace(32, entry.data.size(), entry.data);
        log += header;
        if (!mark && !(entry.flags & writelog::DISCARD)) log += std::string(entry.sectors * SECTOR, entry.data.at(0));
    }
    return log;
}

// Lays the whole log onto a fresh target, entry by entry, and returns the
// target after each entry.
std::vector<std::string> replay_steps(const std::string& log_path, const std::string& target_path, std::string& error) {
    tesstest::writeFile(target_path, std::string(TARGET_SECTORS * SECTOR, 'z'));
    writelog::Log log;
    std::vector<std::string> states;
    if (!log.open(log_path, error)) return states;
    const int target = ::open(target_path.c_str(), O_WRONLY);
    writelog::Entry entry;
    while (log.next(entry, error) && log.apply(entry, target, TARGET_SECTORS * SECTOR, error)) {
        states.push_back(tesstest::readFile(target_path));
    }
    ::close(target);
    return states;
}

TEST(WriteLog, EachPrefixIsTheDeviceAfterThatEntry) {
    tesstest::TempDir dir;
    const std::vector<Logged> entries = {
        {0, 2, 0, "a"},                  // sectors 0-1
        {0, 0, writelog::FLUSH, "-"},    // a flush without data
        {0, 0, writelog::MARK, "begin"},
        {1, 3, writelog::FUA, "b"},      // sectors 1-3, over one of a's
        {0, 1, writelog::DISCARD, "-"},  // sector 0 reads as zeros
        {7, 1, writelog::FLUSH | writelog::FUA, "c"},
    };
    tesstest::writeFile(dir / "log", make_log(entries));
    std::string error;
    const std::vector<std::string> states = replay_steps(dir / "log", dir / "target", error);
    EXPECT_EQ(error, "");
    auto device = [&](const std::string& sectors) {
        std::string bytes;
        for (char c : sectors) bytes += std::string(SECTOR, c == '0' ? '\0' : c);
        return bytes;
    };
    const std::vector<std::string> expected = {device("aazzzzzz"), device("aazzzzzz"), device("aazzzzzz"),
                                               device("abbbzzzz"), device("0bbbzzzz"), device("0bbbzzzc")};
    ASSERT_EQ(states.size(), expected.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE("after entry " + std::to_string(i));
        EXPECT_TRUE(states[i] == expected[i]);
    }
}

TEST(WriteLog, MarksAndFlagsReadBack) {
    tesstest::TempDir dir;
    tesstest::writeFile(dir / "log", make_log({{0, 0, writelog::MARK, "upgrade-start"}, {3, 1, writelog::FUA, "x"}}));
    writelog::Log log;
    std::string error;
    ASSERT_TRUE(log.open(dir / "log", error)) << error;
    writelog::Entry entry;
    ASSERT_TRUE(log.next(entry, error)) << error;
    EXPECT_EQ(entry.mark, "upgrade-start");
    EXPECT_EQ(writelog::flag_names(entry.flags), "mark");
    ASSERT_TRUE(log.next(entry, error)) << error;
    EXPECT_EQ(entry.index, 1u);
    EXPECT_EQ(entry.sector, 3u);
    EXPECT_EQ(writelog::flag_names(entry.flags), "fua");
    EXPECT_FALSE(log.next(entry, error));
    EXPECT_EQ(error, "") << "the end of the log is no fault";
}

// Each log is refused at the entry that is not whole, with the entries
// before it laid: none is laid past the target or from beyond the log.
TEST(WriteLog, ALogThatIsNotWholeIsRefused) {
    const std::string whole = make_log({{0, 1, 0, "a"}, {1, 2, writelog::FUA, "b"}});
    std::string long_mark = make_log({{0, 1, 0, "a"}, {0, 0, writelog::MARK, "m"}});
    put64(long_mark, 2 * SECTOR + SECTOR + 24, SECTOR);
    std::string too_many = whole;
    put64(too_many, 16, 3);
    std::string odd_sector = whole;
    put64(odd_sector, 24, 1000);
    const struct {
        const char* name;
        std::string log;
        std::size_t laid;
        const char* error;
    } cases[] = {
        {"no magic", make_log({{0, 1, 0, "a"}}, 0x1234), 0, "not a write log"},
        {"odd sector size", odd_sector, 0, "sector size of 1000"},
        {"data cut short", whole.substr(0, whole.size() - SECTOR), 1, "beyond the end of the log"},
        {"more entries said than there are", too_many, 2, "the log ends"},
        {"a mark longer than its sector", long_mark, 1, "mark longer than its sector"},
        {"a write past the target", make_log({{0, 1, 0, "a"}, {TARGET_SECTORS - 1, 2, 0, "b"}}), 1,
         "beyond the target"},
        {"a range past any device", make_log({{0, 1, 0, "a"}, {UINT64_MAX - 1, 4, writelog::DISCARD, "-"}}), 1,
         "beyond any device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesstest::TempDir dir;
        tesstest::writeFile(dir / "log", c.log);
        std::string error;
        EXPECT_EQ(replay_steps(dir / "log", dir / "target", error).size(), c.laid);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The points the replay visits: the first mark, every flush, FUA write and
// mark after it, and the second mark; nothing that promised nothing, and
// nothing outside the marks.
TEST(WriteLog, PointsAreEveryFlushAndFuaWriteBetweenTheMarks) {
    tesstest::TempDir dir;
    tesstest::writeFile(dir / "log", make_log({
                                         {0, 1, writelog::FLUSH, "a"},                        // 0: before
                                         {0, 0, writelog::MARK, "upgrade-start"},             // 1
                                         {1, 1, 0, "b"},                                      // 2
                                         {2, 1, writelog::FUA, "c"},                          // 3
                                         {0, 0, writelog::FLUSH, "-"},                        // 4
                                         {3, 1, writelog::DISCARD, "-"},                      // 5
                                         {4, 1, writelog::FLUSH | writelog::FUA, "d"},        // 6
                                         {5, 1, writelog::METADATA, "e"},                     // 7
                                         {0, 0, writelog::MARK, "other"},                     // 8
                                         {0, 0, writelog::MARK, "upgrade-end"},               // 9
                                         {6, 1, writelog::FUA, "f"},                          // 10: after
                                     }));
    const std::string tool = std::string(TESS_BINARY_DIR) + "/vm/tesslogreplay";
    const tesstest::Outcome points = tesstest::runProgram({tool, "points", dir / "log", "upgrade-start", "upgrade-end"});
    EXPECT_EQ(points.status, 0);
    EXPECT_EQ(points.output, "1 mark upgrade-start\n3 fua\n4 flush\n6 flush,fua\n8 mark other\n9 mark upgrade-end\n");
    const tesstest::Outcome missing = tesstest::runProgram({tool, "points", dir / "log", "upgrade-start", "never"});
    EXPECT_EQ(missing.status, 1) << missing.output;
}

}  // namespace
