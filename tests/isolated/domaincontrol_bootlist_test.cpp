/*
 * Checks how the boot list of domains changes when entries are added, deleted, or moved by
 * starting, stopping and restarting a domain. The fixture gives each test a private /etc without a
 * list, a fake start program that records its arguments, and a scratch directory as working
 * directory. Tests seed the list file, call the library, then compare the whole file, the returned
 * flag and the last command text kept in the shared string cmd. That string outlives a single
 * call, so tests that expect no command compare it with an earlier value.
 */
#include "DomainControl.h"

#include "../fakes/ArgvCheck.h"
#include "Isolation.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace cfg = tesslib::mgt::cfg;
namespace status = tesslib::mgt::status;
using Runs = std::vector<std::vector<std::string>>;

const std::string LIST = "/etc/libvirt/qemu/runnings";

// Ends every name with a newline, so an empty name becomes a blank line and an empty vector gives
// an empty string, the same form the list file has.
std::string lines(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += name + "\n";
    return text;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The list lives on a private overlay of /etc; the fake tessstart comes first
// on the PATH; virsh is the real one against libvirt's in-memory test driver,
// where the domain "test" is running. Commands run in a scratch directory, so
// that a shell that ran part of a name would leave "pwned" there.
class BootListTest : public testing::Test {
protected:
    void SetUp() override {
        // The overlay has to be in place before the list is unlinked below; otherwise the host's
        // own file would be removed.
        tesstest::overlayDir("/etc");
        ::mkdir("/etc/libvirt", 0755);
        ::mkdir("/etc/libvirt/qemu", 0755);
        ::unlink(LIST.c_str());
        ASSERT_EQ(::chdir(scratch_.path().c_str()), 0);
        ::setenv("PATH", (std::string(TESS_FAKES_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
        ::setenv("LIBVIRT_DEFAULT_URI", "test:///default", 1);
        ::setenv("TESS_FAKE_ARGV_FILE", record_.c_str(), 1);
        ::setenv("TESS_FAKE_EXIT", "0", 1);
    }
    void TearDown() override { EXPECT_FALSE(exists(scratch_ / "pwned")) << "a shell ran part of a name"; }

    // Declared before record_, whose initialiser builds a path from it.
    tesstest::TempDir scratch_;
    std::string record_ = scratch_ / "argv";
};

TEST_F(BootListTest, AddingMovesTheNameToTheEndOnce) {
    // The name is there twice: adding web1 drops both lines and appends one, giving alpha, web1.
    // Adding it again changes nothing, and beta then goes last.
    tesstest::writeFile(LIST, lines({"web1", "alpha", "web1"}));
    EXPECT_TRUE(cfg::addDomainBootEntry("web1"));
    EXPECT_TRUE(cfg::readdDomainBootEntry("web1"));
    EXPECT_TRUE(cfg::addDomainBootEntry("beta"));
    EXPECT_EQ(tesstest::readFile(LIST), lines({"alpha", "web1", "beta"}));
    EXPECT_EQ(tesslib::mgt::cmd, "printf '%s\\n' 'beta' >> '/etc/libvirt/qemu/runnings'");

    // The last line lacks its newline here; a plain append would join the two names into
    // "web1web2".
    tesstest::writeFile(LIST, "alpha\nweb1");
    EXPECT_TRUE(cfg::addDomainBootEntry("web2"));
    EXPECT_EQ(tesstest::readFile(LIST), lines({"alpha", "web1", "web2"}));
}

TEST_F(BootListTest, DeletingRemovesOnlyLinesEqualToTheName) {
    // Names with characters that patterns, sed or the shell treat specially. The decoys are lines
    // that a loose match would take too: "a.b" read as a pattern matches "axb", and "[x]" matches
    // "x".
    const std::vector<std::string> names = {"web1", "a.b",  "a*",    "[x]",  "p/q", "back\\slash",
                                            "amp&", "^a$",  "a\\+",  "a b",  "x\\n", ""};
    const std::vector<std::string> decoys = {"web10", "xweb1", "axb",  "aaa",       "a",   "x",    "pXq",
                                             "p",     "q",     "backslash", "amp", "aa+", "a  b", "xn"};
    std::vector<std::string> all = names;
    all.insert(all.end(), decoys.begin(), decoys.end());
    // With the names before and after the decoys, each occurs twice, so a deletion has to take 2
    // of the 38 lines and keep 36 in their order.
    all.insert(all.end(), names.begin(), names.end());
    for (const auto& name : names) {
        tesstest::writeFile(LIST, lines(all));
        EXPECT_TRUE(cfg::delDomainBootEntry(name)) << name;
        std::vector<std::string> kept;
        for (const auto& line : all)
            if (line != name) kept.push_back(line);
        EXPECT_EQ(tesstest::readFile(LIST), lines(kept)) << name;
    }
}

TEST_F(BootListTest, MissingListAndMultiLineNames) {
    // SetUp left no list: deleting fails without creating the file, while adding creates it.
    EXPECT_FALSE(cfg::delDomainBootEntry("web1"));
    EXPECT_FALSE(exists(LIST));
    EXPECT_TRUE(cfg::addDomainBootEntry("web1"));
    EXPECT_EQ(tesstest::readFile(LIST), "web1\n");

    tesstest::writeFile(LIST, lines({"a", "b"}));
    const std::string before = tesslib::mgt::cmd;
    EXPECT_FALSE(cfg::addDomainBootEntry("a\nb"));
    EXPECT_FALSE(cfg::delDomainBootEntry("a\nb"));
    // The length is given because a plain literal would end at the NUL byte and become "a", a name
    // that is in the list.
    EXPECT_FALSE(cfg::delDomainBootEntry(std::string("a\0b", 3)));
    EXPECT_EQ(tesstest::readFile(LIST), lines({"a", "b"}));
    EXPECT_EQ(tesslib::mgt::cmd, before);
}

TEST_F(BootListTest, EditsGoToTheTargetOfALink) {
    const std::string target = scratch_ / "runnings.real";
    tesstest::writeFile(target, lines({"web1", "web2"}));
    ASSERT_EQ(::symlink(target.c_str(), LIST.c_str()), 0);
    EXPECT_TRUE(cfg::addDomainBootEntry("web3"));
    EXPECT_TRUE(cfg::delDomainBootEntry("web1"));
    struct stat info;
    // lstat looks at the link itself; an edit that renamed a new file over LIST would show up here
    // as a regular file.
    ASSERT_EQ(::lstat(LIST.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(tesstest::readFile(target), lines({"web2", "web3"}));
}

TEST_F(BootListTest, NamesAreWrittenByteForByte) {
    const std::vector<std::string> names = tesstest::hostileNames();
    for (const auto& name : names) EXPECT_TRUE(cfg::addDomainBootEntry(name)) << name;
    EXPECT_EQ(tesstest::readFile(LIST), lines(names));
    for (const auto& name : names) EXPECT_TRUE(cfg::delDomainBootEntry(name)) << name;
    EXPECT_EQ(tesstest::readFile(LIST), "");
}

TEST_F(BootListTest, StartPassesTheNameAloneAndListsItOnlyOnSuccess) {
    tesstest::writeFile(LIST, lines({"web1"}));
    Runs expected;
    std::vector<std::string> listed = {"web1"};
    for (const auto& name : tesstest::hostileNames()) {
        EXPECT_TRUE(status::startDomain(name)) << name;
        // One element for each run: the name arrived as a single argument, neither split nor
        // joined by options.
        expected.push_back({name});
        listed.push_back(name);
    }
    ::setenv("TESS_FAKE_EXIT", "1", 1);
    EXPECT_FALSE(status::startDomain("web9"));
    expected.push_back({"web9"});
    EXPECT_EQ(tesstest::recordedRuns(record_), expected);
    EXPECT_EQ(tesstest::readFile(LIST), lines(listed));
}

// Hands back both the duration and, through result, the operation's own answer. The steady clock
// keeps changes of the system time out of the measurement.
double secondsOf(bool (*operation)(const std::string&), const std::string& name, bool& result) {
    const auto start = std::chrono::steady_clock::now();
    result = operation(name);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(BootListTest, RunStateOperationsRefuseANulByteAtOnce) {
    tesstest::writeFile(LIST, lines({"a"}));
    tesslib::mgt::cmd = "before";
    bool (*const operations[])(const std::string&) = {status::startDomain, status::stopDomain, status::restartDomain};
    for (const auto operation : operations) {
        bool result = true;
        // An ordinary stop takes at least one second and a restart three, as the tests below
        // measure, so a refusal has to come before those waits.
        EXPECT_LT(secondsOf(operation, std::string("a\0b", 3), result), 1.0);
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(tesslib::mgt::cmd, "before");
    EXPECT_EQ(tesstest::readFile(LIST), "a\n");
    EXPECT_EQ(tesstest::recordedRuns(record_), Runs{});
}

TEST_F(BootListTest, StopRemovesTheEntryEvenWhenItFails) {
    // The test driver has no domain "nosuch", so its stop fails, yet its entry goes as well and
    // web1 alone stays.
    tesstest::writeFile(LIST, lines({"test", "web1", "nosuch"}));
    bool stopped = false;
    EXPECT_GE(secondsOf(status::stopDomain, "test", stopped), 1.0);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(tesslib::mgt::cmd, "virsh destroy -- 'test'");
    EXPECT_GE(secondsOf(status::stopDomain, "nosuch", stopped), 1.0);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(tesstest::readFile(LIST), lines({"web1"}));
}

TEST_F(BootListTest, RestartGivesTheStartsResult) {
    tesstest::writeFile(LIST, lines({"nosuch", "web1"}));
    bool restarted = false;
    // The stop inside the restart fails for this unknown domain, but the fake start succeeds and
    // decides the result. The entry moves from first to last: removed by the stop, appended by the
    // start.
    EXPECT_GE(secondsOf(status::restartDomain, "nosuch", restarted), 3.0);
    EXPECT_TRUE(restarted);
    EXPECT_EQ(tesstest::readFile(LIST), lines({"web1", "nosuch"}));

    ::setenv("TESS_FAKE_EXIT", "1", 1);
    EXPECT_GE(secondsOf(status::restartDomain, "nosuch", restarted), 3.0);
    EXPECT_FALSE(restarted);
    // A failed start does not put back the entry that the stop removed.
    EXPECT_EQ(tesstest::readFile(LIST), lines({"web1"}));
    EXPECT_EQ(tesstest::recordedRuns(record_), (Runs{{"nosuch"}, {"nosuch"}}));
}

}  // namespace
