// Configuration text (name=value lines), Profile and the log level read from it.
#include "Common.h"
#include "LogSettings.h"
#include "Profile.h"
#include "StringUtil.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

namespace {

using tesstest::readFile;
using tesstest::writeFile;

struct GetCase {
    const char* content;
    const char* key;
    const char* expected;
};

// A line is read when splitting it at "=" and dropping empty pieces leaves exactly two, the first
// being the key. So a doubled, leading or trailing "=" does no harm, while a=b as the value makes
// three pieces and an empty value leaves one. The first match wins, 3 over the later 5.
TEST(ConfigText, GetConfigReadsTheFirstSettingOfTheKey) {
    const GetCase cases[] = {
        {"[listener]\nInternalLogLevel=3\n site_verifykey = x\nInternalLogLevel=5", "InternalLogLevel", "3"},
        {"[listener]\nInternalLogLevel=3\n site_verifykey = x\n", "site_verifykey", ""},  // name not trimmed
        {"InternalLogLevel=2\r\n", "InternalLogLevel", "2"},                                // CR LF files
        {"InternalLogLevel= 1 \t", "InternalLogLevel", "1"},                                // value trimmed
        {"InternalLogLevel = 1", "InternalLogLevel", ""},                                   // blank before "="
        {"InternalLogLevel==4", "InternalLogLevel", "4"},
        {"=InternalLogLevel=4=", "InternalLogLevel", "4"},
        {"InternalLogLevel=a=b", "InternalLogLevel", ""},
        {"InternalLogLevel=", "InternalLogLevel", ""},
        {"internalloglevel=1", "InternalLogLevel", ""},  // case matters
        {"a=1\n\n\nb=2\n", "b", "2"},
        {"a=1", "  a \n", "1"},  // the key is trimmed
        {"", "a", ""},
        {"a=1", "", ""},
    };
    for (const GetCase& c : cases) {
        EXPECT_EQ(c.expected, StringUtil::get_config(c.content, c.key)) << "[" << c.content << "] key " << c.key;
    }
}

struct SetCase {
    const char* content;
    const char* key;
    const char* value;
    const char* expected;
};

// The rewritten text drops blank lines and ends its lines with a newline. Matching is looser than
// in get_config: "a=x=y" and a bare "a" both become "a=3". An empty value returns the trimmed text
// unchanged, except for site_verifykey, which it clears.
TEST(ConfigText, SetConfigRewritesEveryLineWhoseFirstPieceIsTheKey) {
    const SetCase cases[] = {
        {"a=1\n[x]\nb=2", "a", "9", "a=9\n[x]\nb=2\n"},
        {"a=1\na=2\n", "a", "3", "a=3\na=3\n"},
        {"a=x=y\na\nab=1", "a", "3", "a=3\na=3\nab=1\n"},  // lines get_config cannot read
        {"  a=1\n\n\nb=2\n\n", "a", " 5 ", "a=5\nb=2\n"},
        {"a=1\nb=2", "c", "3", "a=1\nb=2\n"},  // no line: not added
        {"a=1\n==\nb=2", "b", "3", "a=1\n==\nb=3\n"},
        {" a=1 \n", "a", "", "a=1"},  // empty value: unchanged, trimmed
        {"", "a", "1", ""},
        {"site_verifykey=old\nx=1", "site_verifykey", "", "site_verifykey=\nx=1\n"},  // cleared
    };
    for (const SetCase& c : cases) {
        EXPECT_EQ(c.expected, StringUtil::set_config(c.content, c.key, c.value)) << "[" << c.content << "]";
    }
}

// The key followed by the separator is looked for anywhere in the text, so "xkey=v" answers for
// key. Unlike set_config, setConfig appends a missing key, writes an empty value and leaves no
// newline at the end.
TEST(ConfigText, OlderReaderAndWriterSearchSubstrings) {
    EXPECT_EQ("v", StringUtil::getConfig("xkey=v\nkey=w", "key", '='));
    EXPECT_EQ("a:b", StringUtil::getConfig("name: a:b \nother: c", " name ", ':'));
    EXPECT_EQ("", StringUtil::getConfig("name=1", "other", '='));
    EXPECT_EQ("a=1\nb=9\nc=3", StringUtil::setConfig("a=1\nb=2\nc=3\n", "b", " 9 ", '='));
    EXPECT_EQ("a=1\nb=9", StringUtil::setConfig("a=1", "b", "9", '='));
    EXPECT_EQ("a=1\nb=", StringUtil::setConfig("a=1\n", "b", "", '='));
}

TEST(ConfigText, GetTargetTakesTheTextUpToTheFirstClosingTag) {
    // The text between the outer tags loses its closing angle brackets, which is why the inner
    // tags come back cut short. The last argument counts matches from 0, and a tag that is never
    // closed gives an empty result.
    EXPECT_EQ("<bx</b y", StringUtil::getTarget("<a><b>x</b> >y</a>", "a", 0));
    EXPECT_EQ("2", StringUtil::getTarget("<v>1</v><v> 2 </v>", "v", 1));
    EXPECT_EQ("", StringUtil::getTarget("<v>1", "v", 0));
    EXPECT_EQ("", StringUtil::getTarget("<v>1</v>", "w", 0));
}

TEST(ConfigText, PrimitivesKeepTheirExactRules) {
    EXPECT_EQ("/usr/local/tesskit/run", StringUtil::tokPath("/usr/local/tesskit/run/tessgate"));
    EXPECT_EQ("", StringUtil::tokPath("tessgate"));
    EXPECT_EQ("", StringUtil::tokPath("/tessgate"));
    EXPECT_EQ("a\\b", StringUtil::tokPath("a\\b/c"));
    EXPECT_EQ("a/b", StringUtil::tokPath("a/b\\c"));
    EXPECT_EQ("", StringUtil::trim(" \t \r\n"));
    // Vertical tab and form feed do not count as blanks, so trimming stops at them.
    EXPECT_EQ("\va b\f", StringUtil::trim(" \va b\f\n"));
    // Newlines are removed from the end until the carriage return stops the removal.
    EXPECT_EQ("a\n\r", StringUtil::erase_string_last_enter_character("a\n\r\n\n"));

    std::vector<std::string> pieces{"kept"};
    StringUtil::string_to_vector("\n\n", ",", &pieces);
    EXPECT_EQ(std::vector<std::string>{"kept"}, pieces);  // an empty text leaves the vector alone
    // Pieces found replace the earlier contents of the vector, and empty pieces are dropped. The
    // second argument is a set of separator characters, as the next call shows with ",;".
    StringUtil::string_to_vector(",a,,b,", ",", &pieces);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), pieces);
    StringUtil::string_to_vector("a;b,c", ",;", &pieces);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), pieces);

    EXPECT_EQ("/usr/local/", Common::format_dir_path("/usr//local"));
    EXPECT_EQ("/usr/local/", Common::format_dir_path("/usr/local/"));
    EXPECT_EQ("/", Common::format_dir_path(""));
    EXPECT_EQ("a//b", Common::format_path("a///b"));  // one pass
    std::string text = "aaa";
    // Inserted text is not searched again; otherwise replacing a by aa would never end. An empty
    // replacement is refused.
    EXPECT_TRUE(Common::replace_all_substr_in_str(text, "a", "aa"));
    EXPECT_EQ("aaaaaa", text);
    EXPECT_FALSE(Common::replace_all_substr_in_str(text, "a", ""));
    EXPECT_EQ("abc", StringUtil::removeAll("a>b>c>", '>'));
}

// Leading blanks are skipped and conversion stops at the first character that is not a digit.
// Values beyond int end at INT_MAX or INT_MIN, even those too long for 64 bits.
TEST(ConfigText, StringToIntFollowsAtoiWithinTheIntRange) {
    const std::pair<const char*, int> cases[] = {
        {"", 0},
        {"abc", 0},
        {"  -12abc", -12},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"4294967296", INT_MAX},  // would wrap to 0
        {"4294967298", INT_MAX},  // would wrap to 2
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999", INT_MAX},
        {"-99999999999999999999999", INT_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, Common::string_to_int(c.first)) << c.first;
}

TEST(ConfigFiles, ReadWholeFileTrimsTheTextAndKeepsInnerLines) {
    tesstest::TempDir dir;
    writeFile(dir / "f", "a\n\nb\n");
    EXPECT_EQ("a\n\nb", Common::read_whole_file(dir / "f"));
    std::vector<std::string> lines;
    EXPECT_TRUE(Common::read_whole_file(dir / "f", lines));
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), lines);
    writeFile(dir / "empty", "");
    // An empty file counts as a failure here, while a lone newline is read as one empty line. The
    // vector is reused between the reads, so the last comparison also shows that old lines are
    // replaced.
    EXPECT_FALSE(Common::read_whole_file(dir / "empty", lines));
    writeFile(dir / "lf", "\n");
    EXPECT_TRUE(Common::read_whole_file(dir / "lf", lines));
    EXPECT_EQ(std::vector<std::string>{""}, lines);

    tesstest::LogCapture log(2);
    // The empty return value cannot tell a missing file from an empty one; the log message does.
    EXPECT_EQ("", Common::read_whole_file(dir / "missing"));
    EXPECT_NE(std::string::npos, log.text().find("[ERROR] Failed to open(read) \"" + (dir / "missing") + "\""));
}

TEST(ConfigFiles, WriteWholeFileCreatesMissingDirectories) {
    tesstest::TempDir dir;
    const std::string deep = dir / "x/y/z.txt";
    EXPECT_TRUE(Common::write_whole_file(deep, "one"));
    EXPECT_EQ("one", readFile(deep));
    EXPECT_TRUE(Common::write_whole_file(deep, ""));
    EXPECT_EQ("", readFile(deep));
    writeFile(dir / "plain", "");
    EXPECT_FALSE(Common::write_whole_file(dir / "plain/below", "x"));  // a file stands where a directory must
    EXPECT_TRUE(Common::is_dir_exist(dir / "plain"));  // anything that exists
    EXPECT_TRUE(Common::is_file_exist(" " + (dir / "plain") + "\n"));
}

TEST(ConfigFiles, ProfileReadsFreshlyAndWritesOnlyOnSave) {
    tesstest::TempDir dir;
    const std::string path = dir / "webserver.cfg.ini";
    writeFile(path, "InternalLogLevel=2\nname=x\n");
    Profile profile(path);
    EXPECT_EQ("2", profile.getValue("InternalLogLevel"));
    writeFile(path, "InternalLogLevel=4\nname=x\n");
    EXPECT_EQ("4", profile.getValue("InternalLogLevel"));  // read again from disk

    EXPECT_TRUE(profile.setValue("InternalLogLevel", "0"));  // works on the text read at construction
    EXPECT_EQ("4", profile.getValue("InternalLogLevel"));    // nothing written yet
    EXPECT_FALSE(profile.setValue("missing", "1"));
    // Saving writes the text held since construction with the change applied, not the file as it
    // stood on disk.
    EXPECT_TRUE(profile.save());
    EXPECT_EQ("InternalLogLevel=0\nname=x\n", readFile(path));
}

TEST(ConfigFiles, ProfileQuirksAndRefusals) {
    tesstest::TempDir dir;
    const std::string path = dir / "c.ini";
    writeFile(path, "prefixkey=1\nother=key=\n");
    Profile substring(path);
    // Success is reported because "key=" occurs in the text, but a line is rewritten by its first
    // piece, here prefixkey or other, so saving puts back the same text.
    EXPECT_TRUE(substring.setValue("key", "2"));  // "key=" occurs inside other settings only
    EXPECT_TRUE(substring.save());
    EXPECT_EQ("prefixkey=1\nother=key=\n", readFile(path));

    writeFile(path, "a=1\n");
    Profile untouched(path);
    EXPECT_FALSE(untouched.save());  // nothing set: the file keeps its settings
    EXPECT_EQ("a=1\n", readFile(path));

    Profile missing(dir / "none.ini");
    EXPECT_EQ("", missing.getValue("a"));
    EXPECT_FALSE(missing.setValue("a", "1"));
    EXPECT_FALSE(missing.save());
}

TEST(ConfigFiles, VerifyKeyValueNeverReachesTheLog) {
    tesstest::TempDir dir;
    const std::string path = dir / "site.ini";
    writeFile(path, "site_verifykey=old-Secret-1\n site_verifykey = old-Secret-2\nname=x\n");
    // Capturing starts before the Profile is built, so that messages from reading the file are
    // covered as well.
    tesstest::LogCapture log(0);
    Profile profile(path);
    ASSERT_TRUE(profile.setValue("site_verifykey", "new-Secret-3"));
    ASSERT_TRUE(profile.save());
    EXPECT_NE(std::string::npos, readFile(path).find("site_verifykey=new-Secret-3"));
    const std::string text = log.text();
    // These two messages show that logging took place; without them the absence of "Secret", which
    // the old and new values share, would prove nothing.
    EXPECT_NE(std::string::npos, text.find("StringUtil::set_config: key=site_verifykey"));
    EXPECT_NE(std::string::npos, text.find("Common::write_whole_file: file_content="));
    EXPECT_EQ(std::string::npos, text.find("Secret"));
}

// Levels 0 to 5 are accepted; other numbers, an empty value and a missing setting or file give 2.
// Text that is no number converts to 0, so abc gives level 0. A result of 2 for 4294967296 shows
// that it is treated as out of range, since wrapping would give 0. A blank before "=" becomes part
// of the name, so that setting is not found.
TEST(LogSettings, LevelComesFromInternalLogLevelWithAtoiRules) {
    tesstest::TempDir dir;
    const std::string path = dir / "webserver.cfg.ini";
    const std::pair<const char*, int> cases[] = {
        {"InternalLogLevel=0", 0}, {"InternalLogLevel=5", 5}, {"InternalLogLevel=abc", 0},
        {"InternalLogLevel=3x", 3}, {"InternalLogLevel=9", 2}, {"InternalLogLevel=-1", 2},
        {"InternalLogLevel=6", 2}, {"InternalLogLevel = 1", 2}, {"InternalLogLevel= 1", 1},
        {"Other=1", 2}, {"InternalLogLevel=", 2}, {"InternalLogLevel=4294967296", 2},
    };
    for (const auto& c : cases) {
        writeFile(path, std::string(c.first) + "\n");
        EXPECT_EQ(c.second, tesslib::log::getLogLevel(path)) << c.first;
    }
    EXPECT_EQ(2, tesslib::log::getLogLevel(dir / "missing.ini"));
}

// Both functions place run_logs below the given directory, and an empty directory stands for the
// root.
TEST(LogSettings, LogNamesIgnoreDoubledAndTrailingSlashes) {
    const std::string expected = "/usr/local/tesskit/run/run_logs/tessgate.log";
    EXPECT_EQ(expected, tesslib::log::getLogName("/usr/local/tesskit/run", "tessgate"));
    EXPECT_EQ(expected, tesslib::log::getLogName("/usr/local/tesskit/run/", "tessgate"));
    EXPECT_EQ(expected, tesslib::log::getLogName("/usr//local/tesskit//run", "tessgate"));
    EXPECT_EQ("/run_logs/tessgate.log", tesslib::log::getLogName("", "tessgate"));
    EXPECT_EQ("/run/run_logs/tessgate_cmd.log", tesslib::log::getCmdLogName("/run", "tessgate"));
}

}  // namespace
