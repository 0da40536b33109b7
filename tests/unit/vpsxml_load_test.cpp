/*
 * Runs VpsXmlCnf::load on domain files and checks its result, the record it fills, the last error
 * and the log. Text cases go through loadText, often built by domainWith and blockDisk; the
 * round-trip cases have save write the file first. Two kinds of failure are kept apart: a file
 * that cannot be read or parsed gives NOT_LOADED, while one that parses but lacks required values
 * gives MISSING and may already have changed the record.
 */
#include "VpsXmlCnf.h"

#include "TestFiles.h"
#include "vpsxml_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {
using tesslib::mgt::cfg::libvirt_xml_cnf;
using tesslib::mgt::cfg::VpsXmlCnf;

const char* const MISSING = "VPS configuration parameters are missing or incorrect.";
// The leading space is part of the message, and the tests compare the whole string.
const char* const NOT_LOADED = " Failed to load VPS configuration file.";

// A complete domain whose disks, and whatever follows the devices, come from
// the caller.
std::string domainWith(const std::string& disks, const std::string& afterDevices = "") {
    // The devices always include a network interface and a VNC display, so a test that varies the
    // disks fails or passes because of the disks.
    return "<domain type='kvm' xmlns:qemu='http://libvirt.org/schemas/domain/qemu/1.0'>\n"
           "<name>web01</name><memory unit='GiB'>1048576</memory><vcpu>2</vcpu>\n"
           "<devices>\n" + disks +
           "<interface type='bridge'><mac address='52:54:00:00:00:01'/><source bridge='virbr0'/></interface>\n"
           "<graphics type='vnc' port='5902' passwd='pw'/>\n</devices>\n" + afterDevices + "</domain>\n";
}

std::string blockDisk(const std::string& dev) {
    // Each disk has the same target, hdz, so a test that finds a disk in hda, hdb or hdc shows
    // that the slot came from the source path.
    return "<disk type='block' device='disk'><source dev='" + dev + "'/><target dev='hdz'/></disk>\n";
}

// The binder fills the caller's record directly, so the fields can be checked after the binder is
// gone. The error text belongs to the binder and has to be copied out before the return.
bool loadText(const std::string& text, libvirt_xml_cnf& cnf, std::string* lastErr = nullptr) {
    tesstest::TempDir dir;
    tesstest::writeFile(dir / "d.xml", text);
    VpsXmlCnf binder(dir / "d.xml", cnf);
    const bool loaded = binder.load();
    if (lastErr) *lastErr = binder.getLastErr();
    return loaded;
}

TEST(VpsXmlLoad, ReadsBackWhatSaveWrote) {
    libvirt_xml_cnf host = tesstest::ordinaryRecord();
    // These three codes differ from the 2, 1 and 1 of the ordinary record, so both records
    // together cover two values of each.
    host.cpu_type = 1;
    host.bridge_type = 0;
    host.boot_type = 0;
    // Markup characters, tabs and line breaks are written escaped and come
    // back unchanged.
    libvirt_xml_cnf special = tesstest::ordinaryRecord();
    special.name = "a'b&c<d>\"e";
    special.vnc_passwd = "p'&<w\">\t \r\n";
    special.mac = "\t52:54\r\n";
    special.hda = "/dev/vg0/x&y'.lv";
    special.iso = "/iso/<a>&'b\".iso";
    special.memory = "1<2";
    // Element text, where a reader turns carriage returns into line feeds.
    libvirt_xml_cnf returns = tesstest::ordinaryRecord();
    // Carriage returns stand alone, before a line feed and at the very end. Written raw, "\r\n"
    // would come back as "\n", so the comparison holds only if they are written as character
    // references.
    returns.name = "a\rb\r\nc\r";
    returns.memory = "\r1";
    returns.vcpu = "2\r\n";
    for (const libvirt_xml_cnf& saved : {tesstest::ordinaryRecord(), host, special, returns}) {
        tesstest::TempDir dir;
        // The binder gets a copy, so the loaded record is compared with values that save had no
        // chance to change.
        libvirt_xml_cnf record = saved;
        VpsXmlCnf writer(dir / "d.xml", record);
        ASSERT_TRUE(writer.save()) << writer.getLastErr();
        libvirt_xml_cnf loaded;
        VpsXmlCnf reader(dir / "d.xml", loaded);
        EXPECT_TRUE(reader.load()) << reader.getLastErr();
        tesstest::expectSameRecord(loaded, saved);
    }
}

TEST(VpsXmlLoad, TraceShowsEachDiskAndNeverThePassword) {
    tesstest::TempDir dir;
    libvirt_xml_cnf saved = tesstest::ordinaryRecord();
    ASSERT_TRUE(VpsXmlCnf(dir / "d.xml", saved).save());
    // Capturing starts after the save, so the lines checked below come from load alone.
    tesstest::LogCapture log(0);
    libvirt_xml_cnf loaded;
    ASSERT_TRUE(VpsXmlCnf(dir / "d.xml", loaded).load());
    const std::string text = log.text();
    ASSERT_TRUE(tesstest::inOrder(text, {
        "Enter function: VpsXmlCnf::load",
        "VpsXmlCnf::load: dev_attr_value=/dev/vg0/web01.lv", "VpsXmlCnf::load: dev_num=0",
        "VpsXmlCnf::load: dev_attr_value=/dev/vg0/web01_1.lv", "VpsXmlCnf::load: dev_num=1",
        "VpsXmlCnf::load: dev_attr_value=/dev/vg0/web01_2.lv", "VpsXmlCnf::load: dev_num=2",
        "VpsXmlCnf::validate: vps_cnf->vnc_passwd=******\n",
        "Exit function: VpsXmlCnf::load",
    }));
    // The password of the ordinary record occurs in none of its other fields, so a plain search of
    // the log is enough.
    EXPECT_EQ(text.find(saved.vnc_passwd), std::string::npos);
}

TEST(VpsXmlLoad, MainSiteKeepsTheCpuTypeTheRecordHad) {
    tesstest::TempDir dir;
    libvirt_xml_cnf saved = tesstest::ordinaryRecord();
    saved.name = "main_site";
    ASSERT_TRUE(VpsXmlCnf(dir / "d.xml", saved).save());
    libvirt_xml_cnf loaded;
    // For this name save writes two disks and neither a CD-ROM nor a QEMU block. The values set
    // here show what load does about each gap: cpu_type and hdc keep what they had, while iso is
    // emptied.
    loaded.cpu_type = 7;
    loaded.hdc = "kept";
    loaded.iso = "cleared";
    ASSERT_TRUE(VpsXmlCnf(dir / "d.xml", loaded).load());
    EXPECT_EQ(loaded.hda, saved.hda);
    EXPECT_EQ(loaded.hdb, saved.hdb);
    EXPECT_EQ(loaded.hdc, "kept");
    EXPECT_EQ(loaded.iso, "");
    EXPECT_EQ(loaded.cpu_type, 7);
}

TEST(VpsXmlLoad, DisksAreFiledByTheirSuffixNotTheirOrder) {
    tesstest::LogCapture log(2);
    libvirt_xml_cnf cnf;
    // "_1" goes to hdb and "_2" to hdc, while no suffix and "_0" both mean hda. "_3" has no slot:
    // it is logged as an error, yet the load still succeeds.
    const std::string disks = blockDisk("/dev/vg0/w_1.lv") + blockDisk("/dev/vg0/w.lv") +
                              blockDisk("/dev/vg0/w_3.lv") + blockDisk("/dev/vg0/w_2.lv") +
                              blockDisk("/dev/vg0/w_0.lv");
    EXPECT_TRUE(loadText(domainWith(disks), cnf));
    EXPECT_EQ(cnf.hdb, "/dev/vg0/w_1.lv");
    EXPECT_EQ(cnf.hda, "/dev/vg0/w_0.lv");  // the later of two first disks wins
    EXPECT_EQ(cnf.hdc, "/dev/vg0/w_2.lv");
    EXPECT_NE(log.text().find("[ERROR] Unknown disk format: /dev/vg0/w_3.lv"), std::string::npos);
}

TEST(VpsXmlLoad, DisksWithoutADevicePathAreSkipped) {
    libvirt_xml_cnf cnf;
    // Only the first, the fifth and the last disk have a source dev with text in it. The first and
    // the fifth both count as first disks, so "sdb" replaces "/dev/vg0/w.lv" in hda.
    const std::string disks = blockDisk("/dev/vg0/w.lv") +
                              "<disk type='file' device='disk'><source file='/var/img/w.qcow2'/></disk>\n"
                              "<disk type='block' device='disk'><source dev=''/></disk>\n"
                              "<disk type='block' device='disk'/>\n" +
                              blockDisk("sdb") + blockDisk("/dev/vg0/w_1.lv");
    EXPECT_TRUE(loadText(domainWith(disks), cnf));
    // A short but present path has no suffix: it is a first disk like any other.
    EXPECT_EQ(cnf.hda, "sdb");
    EXPECT_EQ(cnf.hdb, "/dev/vg0/w_1.lv");
}

TEST(VpsXmlLoad, AbsentOptionalElementsReadAsDefaults) {
    // Starting from a full record tells a reset from a field left alone: iso, boot_type and
    // bridge_type were set and must change, while cpu_type and hdc must stay.
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    const std::string disks = blockDisk("/dev/vg0/w.lv") + blockDisk("/dev/vg0/w_1.lv");
    EXPECT_TRUE(loadText(domainWith(disks), cnf));
    EXPECT_EQ(cnf.memory, "1048576");  // the unit attribute is not looked at
    EXPECT_EQ(cnf.iso, "");
    EXPECT_EQ(cnf.boot_type, 0);
    EXPECT_EQ(cnf.bridge_type, 0);  // virbr0
    EXPECT_EQ(cnf.mac, "52:54:00:00:00:01");
    EXPECT_EQ(cnf.vnc_port, "5902");
    EXPECT_EQ(cnf.vnc_passwd, "pw");
    EXPECT_EQ(cnf.cpu_type, 2);  // untouched without a QEMU block
    EXPECT_EQ(cnf.hdc, "/dev/vg0/web01_2.lv");
}

TEST(VpsXmlLoad, TheLastQemuArgumentDecidesTheCpuType) {
    const std::string disks = blockDisk("/dev/vg0/w.lv") + blockDisk("/dev/vg0/w_1.lv");
    // Just the last argument counts, and it must be the full "kvm64,-kvmclock" to give 2. In the
    // third row "-S" comes last and gives 1, and in the fourth "kvm64" alone is not enough.
    const std::pair<std::string, int32_t> cases[] = {
        {"<qemu:arg value='-cpu'/><qemu:arg value='kvm64,-kvmclock'/>", 2},
        {"<qemu:arg value='-cpu'/><qemu:arg value='host,-kvmclock'/>", 1},
        {"<qemu:arg value='-cpu'/><qemu:arg value='kvm64,-kvmclock'/><qemu:arg value='-S'/>", 1},
        {"<qemu:arg value='kvm64'/>", 1},
    };
    for (const auto& c : cases) {
        libvirt_xml_cnf cnf;
        EXPECT_TRUE(loadText(domainWith(disks, "<qemu:commandline>" + c.first + "</qemu:commandline>"), cnf))
            << c.first;
        EXPECT_EQ(cnf.cpu_type, c.second) << c.first;
    }
}

TEST(VpsXmlLoad, AnIncompleteDomainFailsValidationButKeepsWhatWasRead) {
    libvirt_xml_cnf cnf;
    std::string lastErr;
    // One disk leaves hdb empty, which fails validation. That check comes after the fields are
    // stored, so a false result does not mean an unchanged record.
    EXPECT_FALSE(loadText(domainWith(blockDisk("/dev/vg0/w.lv")), cnf, &lastErr));
    EXPECT_EQ(lastErr, MISSING);
    EXPECT_EQ(cnf.hda, "/dev/vg0/w.lv");
    EXPECT_EQ(cnf.hdb, "");
    EXPECT_EQ(cnf.name, "web01");
    EXPECT_EQ(cnf.vnc_port, "5902");
}

TEST(VpsXmlLoad, AMissingFileIsReportedWithItsPathAndOffset) {
    tesstest::LogCapture log(2);
    tesstest::TempDir dir;
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    VpsXmlCnf binder(dir / "absent.xml", cnf);
    EXPECT_FALSE(binder.load());
    EXPECT_EQ(binder.getLastErr(), NOT_LOADED);
    const std::string path = dir / "absent.xml";
    // The offset follows the path with nothing between them, so the last line ends in
    // "absent.xml0".
    EXPECT_NE(log.text().find("[FATAL] XML [" + path + "] parsed with errors\nError description: File was not found\n"
                              "Error offset: 0\n\t(error at [..." + path + "0])\n"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("[FATAL] Failed to load VPS configuration file\n"), std::string::npos);
    EXPECT_EQ(cnf.name, "web01");
}

TEST(VpsXmlLoad, ATruncatedFileGivesTheParserDescriptionAndOffset) {
    tesstest::LogCapture log(2);
    libvirt_xml_cnf cnf;
    const std::string whole = domainWith(blockDisk("/dev/vg0/w.lv"));
    // Keeps the first three characters of the tag, so the text ends in "<vc", inside a start tag.
    const std::string truncated = whole.substr(0, whole.find("<vcpu>") + 3);
    std::string lastErr;
    EXPECT_FALSE(loadText(truncated, cnf, &lastErr));
    EXPECT_EQ(lastErr, NOT_LOADED);
    // Parsing the same text directly gives the description and offset to expect, so neither is
    // tied to one pugixml release.
    pugi::xml_document reference;
    const pugi::xml_parse_result expected = reference.load_string(truncated.c_str());
    ASSERT_EQ(expected.status, pugi::status_bad_start_element);
    // Rules out the offset 0 that a file which cannot be opened reports.
    EXPECT_GT(expected.offset, 70);
    EXPECT_NE(log.text().find(std::string("Error description: ") + expected.description() +
                              "\nError offset: " + std::to_string(expected.offset) + "\n"),
              std::string::npos)
        << log.text();
    // The name element stands before the cut, yet nothing is taken from a document that failed to
    // parse.
    EXPECT_EQ(cnf.name, "");
}

TEST(VpsXmlLoad, PathsThatAreNotRegularFilesAreReadErrors) {
    tesstest::LogCapture log(2);
    tesstest::TempDir dir;
    // A plain open of a pipe for reading waits until someone opens it for writing. Nobody does
    // here, so a load that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const std::string& path : {dir.path(), dir / "fifo"}) {
        libvirt_xml_cnf cnf;
        VpsXmlCnf binder(path, cnf);
        EXPECT_FALSE(binder.load()) << path;
        EXPECT_EQ(binder.getLastErr(), NOT_LOADED);
        EXPECT_NE(log.text().find("XML [" + path + "] parsed with errors\nError description: Error reading from "
                                  "file/stream\nError offset: 0\n"),
                  std::string::npos)
            << log.text();
    }
}

// None of these may crash, throw or upset the sanitizers; each fails cleanly.
TEST(VpsXmlLoad, HostileFilesFailCleanly) {
    std::string deep = "<domain>";
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    // Copied before the closing tags are added: this one is cut off while 100000 elements are
    // open, the other is well formed and just as deep.
    std::string deepOpen = deep;
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    deep += "</domain>";
    std::string binary;
    // 7919 is odd, so each run of 256 steps gives every byte value once; the 4096 bytes hold each
    // value 16 times and begin with a zero byte.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) % 256);
    // The expected text shows how far a file got. Rows with MISSING are well formed and fail only
    // in validation; the DOCTYPE rows are among them, since pugixml neither expands declared
    // entities nor fetches external ones.
    const std::pair<std::string, std::string> cases[] = {
        {"", NOT_LOADED},
        {"   \n", NOT_LOADED},
        {binary, NOT_LOADED},
        {std::string("\xFF\xFE<\0d\0", 6), NOT_LOADED},
        {deepOpen, NOT_LOADED},
        {deep, MISSING},
        {"<!DOCTYPE d [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;&a;'>]><domain><name>&b;</name></domain>", MISSING},
        {"<!DOCTYPE d SYSTEM 'file:///etc/passwd'><domain><name>x</name></domain>", MISSING},
        {"<domain><name>x</name><devices><disk device='disk'><source dev='" + std::string(100000, '_') +
             "9.lv'/></disk></devices></domain>",
         MISSING},
    };
    for (const auto& c : cases) {
        libvirt_xml_cnf cnf;
        std::string lastErr;
        // Some inputs are hundreds of kilobytes long, so the message shows just their start.
        EXPECT_FALSE(loadText(c.first, cnf, &lastErr)) << c.first.substr(0, 60);
        EXPECT_EQ(lastErr, c.second) << c.first.substr(0, 60);
    }
}

}  // namespace
