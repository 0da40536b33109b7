#include "DomainControl.h"

#include "../fakes/ArgvCheck.h"
#include "TestFiles.h"
#include "VpsXmlCnf.h"
#include "vpsxml_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace cfg = tesslib::mgt::cfg;
using Runs = std::vector<std::vector<std::string>>;

// A domain definition as the domain XML writer produces it.
void writeDomainXml(const std::string& path, const std::string& name) {
    cfg::libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    cnf.name = name;
    ASSERT_TRUE(cfg::VpsXmlCnf(path, cnf).save()) << path;
}

// Every test works in a scratch directory, so that a shell that ran part of
// an argument would leave "pwned" there, and against libvirt's in-memory test
// driver, which starts afresh in each virsh process with the running domain
// "test" defined.
class VirshTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(::chdir(scratch_.path().c_str()), 0);
        ::setenv("LIBVIRT_DEFAULT_URI", "test:///default", 1);
        path_ = std::getenv("PATH");
    }
    void TearDown() override {
        EXPECT_NE(::access((scratch_ / "pwned").c_str(), F_OK), 0) << "a shell ran part of an argument";
        ::setenv("PATH", path_.c_str(), 1);
        ASSERT_EQ(::chdir(cwd_), 0);
    }

    // Puts the recording fake on the PATH under the name virsh.
    std::string recordVirsh() {
        const std::string bin = scratch_ / "bin";
        ::mkdir(bin.c_str(), 0755);
        EXPECT_EQ(::symlink(TESS_FAKES_DIR "/tessstart", (bin + "/virsh").c_str()), 0);
        ::setenv("PATH", (bin + ":" + path_).c_str(), 1);
        const std::string record = scratch_ / "argv";
        ::setenv("TESS_FAKE_ARGV_FILE", record.c_str(), 1);
        return record;
    }

    tesstest::TempDir scratch_;
    char cwd_[4096];
    std::string path_;
};

TEST_F(VirshTest, DefineSucceedsOnlyForAWellFormedDefinition) {
    const std::string dir = scratch_ / "it's a \"vm\"; $(touch pwned) `touch pwned`";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string good = dir + "/vps1.xml";
    writeDomainXml(good, "vps1");
    const std::string broken = scratch_ / "broken.xml";
    tesstest::writeFile(broken, tesstest::readFile(good).substr(0, 200));

    EXPECT_TRUE(cfg::defineCfg(good));
    EXPECT_EQ(tesslib::mgt::cmd, "virsh define -- '" + scratch_.path() +
                                     "/it'\\''s a \"vm\"; $(touch pwned) `touch pwned`/vps1.xml'");
    EXPECT_FALSE(cfg::defineCfg(broken));
    EXPECT_FALSE(cfg::defineCfg(scratch_ / "missing.xml"));
}

TEST_F(VirshTest, UndefineAndRedefineFollowTheirOwnCommands) {
    const std::string good = scratch_ / "vps1.xml";
    writeDomainXml(good, "vps1");
    const std::string broken = scratch_ / "broken.xml";
    tesstest::writeFile(broken, "<domain type='kvm'><name>vps1</name>");

    EXPECT_TRUE(cfg::undefineCfg("test"));
    EXPECT_FALSE(cfg::undefineCfg("nosuch"));
    EXPECT_TRUE(cfg::redefineCfg("nosuch", good));
    EXPECT_EQ(tesslib::mgt::cmd, "virsh define -- '" + good + "'");
    EXPECT_FALSE(cfg::redefineCfg("test", broken));
}

TEST_F(VirshTest, NamesAndPathsReachVirshAsOneLiteralOperand) {
    const std::string record = recordVirsh();
    std::vector<std::string> names = tesstest::hostileNames();
    names.push_back("two\nlines");
    Runs expected;
    for (const std::string& name : names) {
        EXPECT_TRUE(cfg::undefineCfg(name));
        EXPECT_TRUE(cfg::defineCfg(name + ".xml"));
        EXPECT_TRUE(cfg::redefineCfg(name, "/x/" + name));
        expected.push_back({"undefine", "--", name});
        expected.push_back({"define", "--", name + ".xml"});
        expected.push_back({"undefine", "--", name});
        expected.push_back({"define", "--", "/x/" + name});
    }
    EXPECT_EQ(tesstest::recordedRuns(record), expected);
}

TEST_F(VirshTest, NulBytesAreRefusedBeforeAnyCommandIsBuilt) {
    const std::string record = recordVirsh();
    tesstest::LogCapture log(2);
    const std::string name("vps1\0; touch pwned", 18);
    tesslib::mgt::cmd = "before";
    EXPECT_FALSE(cfg::undefineCfg(name));
    EXPECT_FALSE(cfg::defineCfg(name + ".xml"));
    EXPECT_FALSE(cfg::redefineCfg(name, "/x/vps1.xml"));
    EXPECT_FALSE(cfg::redefineCfg("vps1", name + ".xml"));
    EXPECT_EQ(tesslib::mgt::cmd, "before");
    EXPECT_EQ(tesstest::recordedRuns(record), Runs{});
    EXPECT_NE(log.text().find("[ERROR] Refused a domain name or path holding a NUL byte: vps1\\x00; touch pwned.xml\n"),
              std::string::npos)
        << log.text();
}

}  // namespace
