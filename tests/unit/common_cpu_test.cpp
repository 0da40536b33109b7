#include "Common.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using tesstest::TempDir;
using tesstest::writeFile;

namespace {
// A /proc/stat text whose aggregate line holds these numbers; the
// per-processor and other lines around it carry numbers that must not count.
std::string procStat(const std::string& numbers) {
    return "cpu  " + numbers + "\ncpu0 9000 9000 9000 9000 9000 9000 9000\nintr 77 1 2\n";
}

std::string percentText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g%%", value);
    return text;
}

CPU_T marked_result() {
    CPU_T result;
    result.busy = -1;
    result.idle = -1;
    std::strcpy(result.busy_text, "old");
    std::strcpy(result.idle_text, "old");
    return result;
}

// Puts a cat first on PATH that serves prepared /proc/stat texts, one per
// call, so that the real pipeline runs on fixed counters. A call with no
// sample prepared prints nothing, like a machine without /proc/stat.
class FixedStat : public testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        savedPath_ = path == nullptr ? "" : path;
        const std::string script = "#!/bin/sh\n"
                                   "n=$(( $(/bin/cat '" + dir_.path() + "/calls') + 1 ))\n"
                                   "echo \"$n\" > '" + dir_.path() + "/calls'\n"
                                   "[ -f '" + dir_.path() + "/sample'$n ] && exec /bin/cat '" + dir_.path() + "/sample'$n\n"
                                   "exit 0\n";
        writeFile(dir_ / "cat", script);
        ASSERT_EQ(0, ::chmod((dir_ / "cat").c_str(), 0755));
        ::setenv("PATH", (dir_.path() + ":" + savedPath_).c_str(), 1);
    }

    void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

    // Serves these samples (the aggregate line's numbers) from the next call on.
    void samples(const std::vector<std::string>& numbers) {
        for (size_t i = 1; i <= served_; ++i) std::remove(sampleFile(i).c_str());
        served_ = numbers.size();
        writeFile(dir_ / "calls", "0\n");
        for (size_t i = 1; i <= served_; ++i) writeFile(sampleFile(i), procStat(numbers[i - 1]));
    }

private:
    std::string sampleFile(size_t call) const { return dir_ / ("sample" + std::to_string(call)); }

    TempDir dir_;
    std::string savedPath_;
    size_t served_ = 0;
};
}  // namespace

TEST(CpuShares, SharesOfTheIntervalBetweenTwoSamples) {
    const struct {
        const char* first;
        const char* second;
        double busy;
        const char* busyText;
        double idle;
        const char* idleText;
    } cases[] = {
        {"100 0 100 800 0 0 0", "150 0 150 900 0 0 0", 50, "50%", 50, "50%"},
        {"0 0 0 0 0 0", "1 0 0 2 0 0", 33.3, "33.3%", 66.7, "66.7%"},
        {"10 0 0 10 0 0 0 0 0 0", "10 0 0 13 0 1 0 0 0 0", 25, "25%", 75, "75%"},
        {"5 5 5 5 5 5", "5 5 5 105 5 5", 0, "0%", 100, "100%"},
    };
    for (const auto& c : cases) {
        CPU_TIME_T first;
        CPU_TIME_T second;
        ASSERT_TRUE(Common::add_cpu_time(procStat(c.first), first)) << c.first;
        ASSERT_TRUE(Common::add_cpu_time(procStat(c.second), second)) << c.second;
        CPU_T result = marked_result();
        EXPECT_TRUE(Common::set_cpu_shares(first, second, result));
        EXPECT_DOUBLE_EQ(c.busy, result.busy) << c.second;
        EXPECT_STREQ(c.busyText, result.busy_text) << c.second;
        EXPECT_DOUBLE_EQ(c.idle, result.idle) << c.second;
        EXPECT_STREQ(c.idleText, result.idle_text) << c.second;
    }
}

TEST(CpuShares, NoTickBetweenTheSamplesLeavesZeroPercentagesAndTextsUnchanged) {
    const std::pair<const char*, const char*> runs[] = {
        {"100 0 100 800 0 0 0", "100 0 100 800 0 0 0"},  // no tick in between
        {"100 0 100 800 0 0 0", "90 0 100 800 0 0 0"},   // counters went back
    };
    for (const auto& run : runs) {
        CPU_TIME_T first;
        CPU_TIME_T second;
        ASSERT_TRUE(Common::add_cpu_time(procStat(run.first), first));
        ASSERT_TRUE(Common::add_cpu_time(procStat(run.second), second));
        CPU_T result = marked_result();
        EXPECT_FALSE(Common::set_cpu_shares(first, second, result)) << run.second;
        EXPECT_EQ(0, result.busy) << run.second;
        EXPECT_EQ(0, result.idle) << run.second;
        EXPECT_STREQ("old", result.busy_text);
        EXPECT_STREQ("old", result.idle_text);
    }
}

TEST(CpuTime, SampleNeedsTheAggregateLineWithSixNumbersAndAccumulatesTheTotal) {
    CPU_TIME_T sample;
    sample.total = 7;
    sample.idle = 8;
    sample.work = 9;
    for (const std::string& text : {procStat("1 2 3 4 5"), std::string(""), std::string("cpu0 1 2 3 4 5 6\n"),
                                    std::string("cpu1 2 3 4 5 6 7\ncpu\n")}) {
        EXPECT_FALSE(Common::add_cpu_time(text, sample)) << text;
        EXPECT_EQ(7, sample.total);
        EXPECT_EQ(8, sample.idle);
        EXPECT_EQ(9, sample.work);
    }

    sample = CPU_TIME_T();
    ASSERT_TRUE(Common::add_cpu_time(procStat("1 2 3 4 5 6"), sample));
    EXPECT_EQ(21, sample.total);
    EXPECT_EQ(4, sample.idle);
    EXPECT_EQ(17, sample.work);

    ASSERT_TRUE(Common::add_cpu_time("intr 5 5\n" + procStat("10  20 30   40 50 60 70"), sample));
    EXPECT_EQ(21 + 280, sample.total);
    EXPECT_EQ(40, sample.idle);
    EXPECT_EQ(21 + 280 - 40, sample.work);
}

// The command line's own results on fixed counters: a failed sample leaves
// nothing measured, two good ones give their shares.
TEST_F(FixedStat, PipelineSamplesTheAggregateLine) {
    const std::vector<std::vector<std::string>> failed = {
        {},                       // no counters at all
        {"100 0 100 800 0 0 0"},  // the second sample fails
        {"100 0 100 800 0"},      // too few numbers
    };
    for (const auto& run : failed) {
        samples(run);
        CPU_T result = marked_result();
        Common::get_cpu_t(result);
        EXPECT_EQ(0, result.busy) << run.size();
        EXPECT_EQ(0, result.idle) << run.size();
        EXPECT_STREQ("old", result.busy_text);
        EXPECT_STREQ("old", result.idle_text);
    }
    samples({"100 0 100 800 0 0 0", "150 0 150 900 0 0 0"});
    CPU_T result = marked_result();
    Common::get_cpu_t(result);
    EXPECT_DOUBLE_EQ(50, result.busy);
    EXPECT_STREQ("50%", result.idle_text);
}

TEST(RealStat, BusyAndIdleShareTheWholeInterval) {
    CPU_TIME_T sample;
    ASSERT_TRUE(Common::get_work_cpu_time(sample));
    EXPECT_GT(sample.total, 0);
    EXPECT_GE(sample.idle, 0);
    EXPECT_DOUBLE_EQ(sample.total - sample.idle, sample.work);

    CPU_T result;
    Common::get_cpu_t(result);
    EXPECT_NEAR(100.0, result.busy + result.idle, 0.1 + 1e-9);
    EXPECT_GE(result.busy, 0);
    EXPECT_LE(result.busy, 100);
    // The texts as printf's general notation writes the rounded numbers, not
    // through the library's own conversion, which they are to check.
    EXPECT_EQ(percentText(result.busy), result.busy_text);
    EXPECT_EQ(percentText(result.idle), result.idle_text);
}
