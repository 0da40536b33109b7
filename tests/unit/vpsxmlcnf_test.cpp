/*
 * Exercises a VpsXmlCnf through its verdict on a record, the error and trace it leaves, and the
 * device number it reads from a volume path. The validation tests start from
 * tesstest::ordinaryRecord() and alter single fields. A binder sees later edits to the caller's
 * record, so a test can break and repair cnf between calls on one object, and cnf must outlive the
 * binder.
 */
#include "VpsXmlCnf.h"

#include "TestFiles.h"
#include "vpsxml_fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using tesslib::mgt::cfg::libvirt_xml_cnf;
using tesslib::mgt::cfg::VpsXmlCnf;

const char* const MISSING = "VPS configuration parameters are missing or incorrect.";

TEST(VpsXmlCnfValidate, OptionalFieldsMayBeEmptyRequiredOnesMayNot) {
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    cnf.hdc.clear();
    cnf.iso.clear();
    EXPECT_TRUE(VpsXmlCnf("unused.xml", cnf).validate());

    // Pointers to members let one loop blank a different field each round. A fresh record per
    // round means that exactly one field is empty, so a failure can come from that field alone.
    std::string libvirt_xml_cnf::*const required[] = {
        &libvirt_xml_cnf::name, &libvirt_xml_cnf::memory, &libvirt_xml_cnf::vcpu,     &libvirt_xml_cnf::hda,
        &libvirt_xml_cnf::hdb,  &libvirt_xml_cnf::mac,    &libvirt_xml_cnf::vnc_port, &libvirt_xml_cnf::vnc_passwd,
    };
    for (auto field : required) {
        libvirt_xml_cnf broken = tesstest::ordinaryRecord();
        (broken.*field).clear();
        VpsXmlCnf binder("unused.xml", broken);
        EXPECT_FALSE(binder.validate());
        EXPECT_EQ(binder.getLastErr(), MISSING);
    }
}

// validate() answers for the record as it is now, while the error text and the result of save()
// also remember earlier failures on the same object.
TEST(VpsXmlCnfValidate, FailureIsStickyAcrossLaterSuccess) {
    tesstest::LogCapture log(2);
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    cnf.hdb.clear();
    VpsXmlCnf binder("unused.xml", cnf);
    EXPECT_FALSE(binder.validate());
    cnf.hdb = "/dev/vg0/web01_1.lv";
    EXPECT_TRUE(binder.validate());
    EXPECT_EQ(binder.getLastErr(), MISSING);
    // The flag stays: a later save that writes its file still reports failure.
    tesstest::TempDir dir;
    // A new binder on the repaired record saves successfully, which shows that the remembered
    // failure belongs to the object and not to the record.
    VpsXmlCnf writer(dir / "d.xml", cnf);
    EXPECT_TRUE(writer.save());
    VpsXmlCnf sticky(dir / "e.xml", cnf);
    cnf.mac.clear();
    EXPECT_FALSE(sticky.validate());
    cnf.mac = "52:54:00:12:34:56";
    EXPECT_FALSE(sticky.save());
    EXPECT_EQ(sticky.getLastErr(), MISSING);
    // The false from save() does not mean that nothing was written: the file has content.
    EXPECT_FALSE(tesstest::readFile(dir / "e.xml").empty());
    EXPECT_NE(log.text().find("[ERROR] " + std::string(MISSING)), std::string::npos);
}

TEST(VpsXmlCnfValidate, TraceShowsFieldsInOrderWithThePasswordMasked) {
    tesstest::LogCapture log(0);
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    VpsXmlCnf("unused.xml", cnf).validate();
    const std::string text = log.text();
    ASSERT_TRUE(tesstest::inOrder(text, {
        "Enter function: VpsXmlCnf::validate",
        "VpsXmlCnf::validate: vps_cnf->name=web01",
        "VpsXmlCnf::validate: vps_cnf->memory=1048576",
        "VpsXmlCnf::validate: vps_cnf->vcpu=2",
        "VpsXmlCnf::validate: vps_cnf->hda=/dev/vg0/web01.lv",
        "VpsXmlCnf::validate: vps_cnf->hdb=/dev/vg0/web01_1.lv",
        "VpsXmlCnf::validate: vps_cnf->mac=52:54:00:12:34:56",
        "VpsXmlCnf::validate: vps_cnf->vnc_port=5901",
        "VpsXmlCnf::validate: vps_cnf->vnc_passwd=******\n",
        "Exit function: VpsXmlCnf::validate",
    }));
    EXPECT_EQ(text.find("vps_cnf->hdc"), std::string::npos);
    // Searching for the password itself catches a leak anywhere in the trace, not just on its own
    // line.
    EXPECT_EQ(text.find(cnf.vnc_passwd), std::string::npos);
}

TEST(VpsXmlCnfDevNum, NumberComesOnlyFromAnUnderscoreDigitLvSuffix) {
    libvirt_xml_cnf cnf;
    VpsXmlCnf binder("unused.xml", cnf);
    // A match needs underscore, one digit and ".lv" at the very end: "a_9.lv" gives 9, but
    // "a12.lv" gives 0 because a 1 stands before the 2. Zero also means no match, so "a_0.lv" and
    // "a.lv" look alike.
    const std::pair<std::string, int> cases[] = {
        {"/dev/vg/a_1.lv", 1}, {"/dev/vg/a_2.lv", 2}, {"/dev/vg/a_0.lv", 0}, {"/dev/vg/a.lv", 0},
        {"/dev/vg/a12.lv", 0}, {"/dev/vg/a_9.lv", 9}, {"/dev/sdb1", 0},     {"_1.lv", 1},
        {"/dev/vg/a_1.lvx", 0}, {"/dev/vg/a_x.lv", 0}, {"1.lv", 0},         {".lv", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(binder.get_dev_num(c.first), c.second) << c.first;
}

}  // namespace
