/*
 * Saves records with VpsXmlCnf::save and checks the document, the path it was written to and the
 * log. Document tests change a few fields of the ordinary record and hand it to saved, which
 * parses the written file again for XPath queries. File tests use saves, entries and permissions
 * to look at links, pipes, owners, modes and files left over. Where a save might block, or needs a
 * changed limit or user, it runs inside resultWithinTwoSeconds.
 */
#include "VpsXmlCnf.h"

#include "ProgramRun.h"
#include "TestFiles.h"
#include "vpsxml_fixtures.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {
using tesslib::mgt::cfg::libvirt_xml_cnf;
using tesslib::mgt::cfg::VpsXmlCnf;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// save the caller goes on with whatever document could be loaded, and its own checks then fail as
// well.
pugi::xml_document saved(const tesstest::TempDir& dir, const libvirt_xml_cnf& record) {
    libvirt_xml_cnf cnf = record;
    VpsXmlCnf binder(dir / "domain.xml", cnf);
    EXPECT_TRUE(binder.save()) << binder.getLastErr();
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file((dir / "domain.xml").c_str()));
    return doc;
}

V qemuArgs(const pugi::xml_document& doc) {
    // pugixml treats the prefix as part of the element name, so the query needs no namespace set
    // up.
    return tesstest::attributes(doc, "/domain/qemu:commandline/qemu:arg", "value");
}

TEST(VpsXmlSave, OrdinaryDomainFile) {
    tesstest::TempDir dir;
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    VpsXmlCnf binder(dir / "web01.xml", cnf);
    ASSERT_TRUE(binder.save());
    // The one test here that compares the whole file with a stored text; the others query single
    // nodes and would miss a change in layout.
    EXPECT_EQ(tesstest::readFile(dir / "web01.xml"), tesstest::readFixture(TESS_SOURCE_DIR "/tests/data/domain/ordinary.xml"));
}

struct DeviceSet {
    std::string name;
    V targets;
    V buses;
    // Holds the sources of hard disks only, so with a CD-ROM it is one shorter than targets.
    V sources;
    V cdromTargets;
    std::string nicModel;
    V qemu;
};

TEST(VpsXmlSave, ReservedNamesChooseTheDeviceSet) {
    // Each row saves the same full record under another name. Both reserved names drop the third
    // disk and the CD-ROM although the record sets them, but only main_site gets virtio disks and
    // no QEMU arguments. The match is case-sensitive: "Main_site" is an ordinary name and gets all
    // four drives.
    const DeviceSet cases[] = {
        {"main_site", {"vda", "vdb"}, {"virtio", "virtio"}, {"/dev/vg0/web01.lv", "/dev/vg0/web01_1.lv"}, {},
         "virtio", {}},
        {"main_member", {"hda", "hdb"}, {"ide", "ide"}, {"/dev/vg0/web01.lv", "/dev/vg0/web01_1.lv"}, {},
         "virtio", {"-cpu", "kvm64,-kvmclock"}},
        {"Main_site", {"hda", "hdb", "hdc", "hdd"}, {"ide", "ide", "ide", "ide"},
         {"/dev/vg0/web01.lv", "/dev/vg0/web01_1.lv", "/dev/vg0/web01_2.lv"}, {"hdd"}, "rtl8139",
         {"-cpu", "kvm64,-kvmclock"}},
    };
    for (const DeviceSet& c : cases) {
        tesstest::TempDir dir;
        libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
        cnf.name = c.name;
        const pugi::xml_document doc = saved(dir, cnf);
        EXPECT_EQ(tesstest::attributes(doc, "/domain/devices/disk/target", "dev"), c.targets) << c.name;
        EXPECT_EQ(tesstest::attributes(doc, "/domain/devices/disk/target", "bus"), c.buses) << c.name;
        EXPECT_EQ(tesstest::attributes(doc, "/domain/devices/disk[@device='disk']/source", "dev"), c.sources) << c.name;
        EXPECT_EQ(tesstest::attributes(doc, "/domain/devices/disk[@device='cdrom']/target", "dev"), c.cdromTargets)
            << c.name;
        EXPECT_EQ(doc.select_node("/domain/devices/interface/model").node().attribute("type").value(), c.nicModel)
            << c.name;
        // The interface is named after the domain, whichever device set applies.
        EXPECT_EQ(doc.select_node("/domain/devices/interface/target").node().attribute("dev").value(), c.name);
        EXPECT_EQ(qemuArgs(doc), c.qemu) << c.name;
    }
}

TEST(VpsXmlSave, OptionalDevicesOnlyWhenSet) {
    tesstest::TempDir dir;
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    cnf.hdc.clear();
    cnf.iso.clear();
    const pugi::xml_document doc = saved(dir, cnf);
    EXPECT_EQ(tesstest::attributes(doc, "/domain/devices/disk/target", "dev"), (V{"hda", "hdb"}));
    // Booting from the CD-ROM is still asked for without one.
    EXPECT_STREQ(doc.select_node("/domain/os/boot").node().attribute("dev").value(), "cdrom");
}

struct Codes {
    int32_t cpu;
    int32_t bridge;
    int32_t boot;
    V qemu;
    std::string bridgeName;
    std::string bootDev;
};

TEST(VpsXmlSave, CodesChooseCpuBridgeAndBoot) {
    // The rows include codes outside the usual ones to pin the fallbacks. For the CPU, 0 writes no
    // arguments, 2 gives kvm64 and other values, here 1 and 7, give host. A bridge code of 1 means
    // br1 and a boot code of 1 means cdrom; anything else tried here gives br0 and hd.
    const Codes cases[] = {
        {0, 1, 1, {}, "br1", "cdrom"},
        {1, 0, 0, {"-cpu", "host,-kvmclock"}, "br0", "hd"},
        {2, 5, 3, {"-cpu", "kvm64,-kvmclock"}, "br0", "hd"},
        {7, -1, -1, {"-cpu", "host,-kvmclock"}, "br0", "hd"},
    };
    for (const Codes& c : cases) {
        tesstest::TempDir dir;
        libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
        cnf.cpu_type = c.cpu;
        cnf.bridge_type = c.bridge;
        cnf.boot_type = c.boot;
        const pugi::xml_document doc = saved(dir, cnf);
        EXPECT_EQ(qemuArgs(doc), c.qemu) << c.cpu;
        // On a pugixml node, empty() means that the node does not exist, so CPU code 0 must leave
        // out the whole element and not just its arguments.
        EXPECT_EQ(doc.child("domain").child("qemu:commandline").empty(), c.qemu.empty()) << c.cpu;
        EXPECT_EQ(doc.select_node("/domain/devices/interface/source").node().attribute("bridge").value(), c.bridgeName);
        EXPECT_EQ(doc.select_node("/domain/os/boot").node().attribute("dev").value(), c.bootDev);
    }
}

TEST(VpsXmlSave, FailuresLeaveTheFileAloneAndSayWhy) {
    tesstest::TempDir dir;
    // One capture spans the three blocks, so the checks at the end can look for messages logged in
    // any of them.
    tesstest::LogCapture log(2);
    {
        libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
        // Validation rejects an empty mac before anything is written, so the file must not even be
        // created.
        cnf.mac.clear();
        VpsXmlCnf binder(dir / "nomac.xml", cnf);
        EXPECT_FALSE(binder.save());
        EXPECT_EQ(binder.getLastErr(), "VPS configuration parameters are missing or incorrect.");
        EXPECT_FALSE(std::filesystem::exists(dir / "nomac.xml"));
        EXPECT_NE(log.text().find("[ERROR] Failed to xml validate"), std::string::npos);
    }
    {
        // A zero byte cannot stand in XML text.
        libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
        // The length keeps the zero byte in the value; without it the field would be a valid "2"
        // and the save would succeed.
        cnf.vcpu = std::string("2\0", 2);
        tesstest::writeFile(dir / "kept.xml", "old");
        VpsXmlCnf binder(dir / "kept.xml", cnf);
        EXPECT_FALSE(binder.save());
        EXPECT_EQ(binder.getLastErr(), "VPS configuration cannot be verified through xml.");
        EXPECT_EQ(tesstest::readFile(dir / "kept.xml"), "old");
    }
    {
        libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
        // The record is fine, but the directory "missing" does not exist, so it is the write that
        // fails.
        VpsXmlCnf binder(dir / "missing/dir.xml", cnf);
        EXPECT_FALSE(binder.save());
        EXPECT_EQ(binder.getLastErr(), "Failed to update VPS configuration.");
    }
    EXPECT_NE(log.text().find("[ERROR] VPS configuration cannot be verified through xml."), std::string::npos);
    EXPECT_NE(log.text().find("[ERROR] Failed to update VPS configuration."), std::string::npos);
}

TEST(VpsXmlSave, ReplacesAnExistingFile) {
    tesstest::TempDir dir;
    tesstest::writeFile(dir / "domain.xml", std::string(10000, 'x'));
    const pugi::xml_document doc = saved(dir, tesstest::ordinaryRecord());
    // The old content was all "x", so this name can only come from the new document.
    EXPECT_STREQ(doc.child("domain").child_value("name"), "web01");
}

TEST(VpsXmlSave, OnlyTheOwnerMayReadThePassword) {
    tesstest::TempDir dir;
    tesstest::writeFile(dir / "old.xml", "");
    // Set explicitly, since the mode of a newly created file depends on the umask. The old file
    // starts out readable by all and must end with the same 0600 as the new one.
    fs::permissions(dir / "old.xml", fs::perms(0644));
    for (const char* name : {"old.xml", "new.xml"}) {
        libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
        ASSERT_TRUE(VpsXmlCnf(dir / name, cnf).save()) << name;
        EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
}

// Lists a directory in sorted order, so that a test can compare the whole content and notice a
// temporary file left behind.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool saves(const std::string& path) {
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    return VpsXmlCnf(path, cnf).save();
}

unsigned permissions(const std::string& path) {
    struct stat st;
    // lstat looks at a link itself and does not follow it. The mask keeps the set-id and sticky
    // bits along with the nine permission bits, and 0 stands for a path that cannot be examined.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(VpsXmlSave, AFailedWriteKeepsTheOldDefinition) {
    tesstest::TempDir dir;
    tesstest::LogCapture log(2);
    tesstest::writeFile(dir / "domain.xml", "old definition");
    // The new document is larger than the limit: its write fails half-way.
    EXPECT_EQ(0, tesstest::resultWithinTwoSeconds([&] {
                  // Files may grow to 1024 bytes. Going past the limit raises SIGXFSZ, which ends
                  // the process by default; with the signal ignored, the write fails with "File
                  // too large" and save can report it.
                  const struct rlimit limit = {1024, 1024};
                  ::signal(SIGXFSZ, SIG_IGN);
                  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 && saves(dir / "domain.xml");
              }));
    EXPECT_EQ("old definition", tesstest::readFile(dir / "domain.xml"));
    EXPECT_EQ(V{"domain.xml"}, entries(dir.path()));
    // A failed setrlimit would also give the result 0 above, so this message is what proves that
    // the write itself was stopped.
    EXPECT_NE(log.text().find("[ERROR] Failed to write \"" + (dir / "domain.xml") + "\": File too large"),
              std::string::npos)
        << log.text();
}

TEST(VpsXmlSave, ALinkIsReplacedAtItsTarget) {
    const struct {
        const char* label;
        // A leading '@' stands for the temporary directory, whose path is not known until the test
        // runs: "@/real.xml" becomes an absolute target.
        std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
        bool targetExists;
    } cases[] = {
        {"relative", {{"link.xml", "real.xml"}}, true},
        {"absolute", {{"link.xml", "@/real.xml"}}, true},
        {"dangling", {{"link.xml", "real.xml"}}, false},
        {"chain", {{"link.xml", "middle.xml"}, {"middle.xml", "sub/../real.xml"}}, true},
    };
    for (const auto& c : cases) {
        tesstest::TempDir dir;
        // The chain row passes through "sub/../real.xml", which resolves only if this directory
        // exists.
        fs::create_directory(dir / "sub");
        if (c.targetExists) tesstest::writeFile(dir / "real.xml", "old");
        // The target is expected in every row, since a save through a dangling link has to create
        // it. The list is compared exactly, so a stray file beside the links or the target fails
        // the test.
        V expected = {"real.xml", "sub"};
        for (const auto& link : c.links) {
            const std::string to = link.second[0] == '@' ? dir.path() + link.second.substr(1) : link.second;
            ASSERT_EQ(0, ::symlink(to.c_str(), (dir / link.first).c_str())) << c.label;
            expected.push_back(link.first);
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_TRUE(saves(dir / "link.xml")) << c.label;
        // Writing a new file over the link's own name would also store the document, but it would
        // turn the link into a regular file.
        for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(dir / link.first)) << c.label;
        EXPECT_NE(tesstest::readFile(dir / "real.xml").find("<name>web01</name>"), std::string::npos) << c.label;
        EXPECT_EQ(0600u, permissions(dir / "real.xml")) << c.label;
        EXPECT_EQ(expected, entries(dir.path())) << c.label;
    }
}

TEST(VpsXmlSave, ANamedPipeIsWrittenInPlaceAndKeepsItsMode) {
    tesstest::TempDir dir;
    const std::string fifo = dir / "domain.xml";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    // The umask may take bits from the mode given to mkfifo, so chmod sets it exactly for the
    // comparison at the end.
    ASSERT_EQ(0, ::chmod(fifo.c_str(), 0644));
    // An ordinary open for writing would wait for a reader. The save has to give up and return
    // false instead.
    EXPECT_EQ(0, tesstest::resultWithinTwoSeconds([&] { return saves(fifo); }));  // nobody reads it

    // O_NONBLOCK lets this open return although nobody is writing yet. It must come before the
    // save, which needs a reader to succeed.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Nothing is read until the save has returned, so the whole document has to fit into the
    // pipe's buffer.
    EXPECT_TRUE(saves(fifo));
    const std::string received = tesstest::readAll(reader);
    EXPECT_NE(received.find("<name>web01</name>"), std::string::npos);
    // A pipe replaced by a regular file would fail here, and the mode stays 0644 where a regular
    // file would get 0600.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(0644u, permissions(fifo));
    EXPECT_EQ(V{"domain.xml"}, entries(dir.path()));
}

// As another user, who may write the files but owns neither them nor the
// directory that holds one of them.
TEST(VpsXmlSave, AnotherUsersFileIsSavedWhereItsModeCannotBeChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    tesstest::TempDir dir;
    fs::create_directory(dir / "open");
    fs::create_directory(dir / "closed");
    for (const char* path : {"", "/open", "/closed"}) ASSERT_EQ(0, ::chmod((dir.path() + path).c_str(), 0755));
    // Creating or renaming a file takes write permission on its directory. The other user
    // therefore can put a new file into "open", but in "closed" can only write to the file that is
    // already there.
    ASSERT_EQ(0, ::chmod((dir / "open").c_str(), 0777));
    for (const char* name : {"open/d.xml", "closed/d.xml"}) {
        tesstest::writeFile(dir / name, "old");
        ASSERT_EQ(0, ::chmod((dir / name).c_str(), 0666));
    }
    tesstest::LogCapture log(6);
    for (const char* name : {"open/d.xml", "closed/d.xml"}) {
        // For root, setuid gives up the privileges for good, so it is called inside the callable,
        // right before the save. The result 1 means that both the switch and the save succeeded.
        EXPECT_EQ(1, tesstest::resultWithinTwoSeconds([&] { return ::setuid(65534) == 0 && saves(dir / name); }))
            << name;
        EXPECT_NE(tesstest::readFile(dir / name).find("<name>web01</name>"), std::string::npos) << name;
    }
    EXPECT_EQ(0600u, permissions(dir / "open/d.xml"));    // a new file, now the writer's
    // Only the owner or root may change a mode, so the file in "closed" keeps its 0666.
    EXPECT_EQ(0666u, permissions(dir / "closed/d.xml"));  // rewritten in place
    EXPECT_EQ((V{"d.xml"}), entries(dir / "open"));

    // Root replacing that user's file leaves it theirs.
    ASSERT_TRUE(saves(dir / "open/d.xml"));
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / "open/d.xml").c_str(), &st));
    // The file came to belong to user 65534 in the loop above. A replacement made by root would
    // belong to root unless save passed the ownership on.
    EXPECT_EQ(65534u, st.st_uid);
}

TEST(VpsXmlSave, TraceShowsDerivedValuesAndTheDocumentWithoutThePassword) {
    tesstest::TempDir dir;
    tesstest::LogCapture log(0);
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    cnf.vnc_passwd = "5901";  // also the port: only the password attribute may be masked
    VpsXmlCnf binder(dir / "d.xml", cnf);
    ASSERT_TRUE(binder.save());
    const std::string text = log.text();
    // The order is part of the check: first the fields of the record, then validation, then the
    // values derived from them, and the finished document last.
    ASSERT_TRUE(tesstest::inOrder(text, {
        "Enter function: VpsXmlCnf::save",
        "VpsXmlCnf::save: vps_cnf->hdc=/dev/vg0/web01_2.lv",
        "VpsXmlCnf::save: vps_cnf->iso=/var/iso/debian.iso",
        "VpsXmlCnf::save: vps_cnf->vnc_passwd=******\n",
        "Enter function: VpsXmlCnf::validate",
        "VpsXmlCnf::save: hdDriverType=ide",
        "VpsXmlCnf::save: brDriverType=rtl8139",
        "VpsXmlCnf::save: qemu_commandline=\n    <qemu:commandline>\n",
        "VpsXmlCnf::save: bridge=br1",
        "VpsXmlCnf::save: boot_type=cdrom",
        "VpsXmlCnf::save: cdrom=\n        <disk type='file' device='cdrom'>\n",
        "VpsXmlCnf::save: hdc=\n        <disk type='block' device='disk'>\n",
        "VpsXmlCnf::save: xml_content=\n<?xml version='1.0' encoding='UTF-8'?>\n",
        "<graphics type='vnc' port='5901' autoport='no' listen='0.0.0.0' keymap='en-us' passwd='******' />",
        "</domain>\n",
        "Exit function: VpsXmlCnf::save",
    }));
    // The graphics line above must still show the port as 5901, so masking every occurrence of the
    // password's text would fail there, while no masking fails here.
    EXPECT_EQ(text.find("passwd='5901'"), std::string::npos);

    libvirt_xml_cnf ordinary = tesstest::ordinaryRecord();
    ASSERT_TRUE(VpsXmlCnf(dir / "o.xml", ordinary).save());
    // The capture is still running, so this search covers both saves. The ordinary password
    // resembles no other field and must not appear anywhere.
    EXPECT_EQ(log.text().find(ordinary.vnc_passwd), std::string::npos);
}

}  // namespace
