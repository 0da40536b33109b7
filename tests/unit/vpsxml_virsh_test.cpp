// libvirt itself (its in-memory test driver, no daemon) must accept every
// kind of file the writer produces.
#include "VpsXmlCnf.h"

#include "ProgramRun.h"
#include "TestFiles.h"
#include "vpsxml_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {
using tesslib::mgt::cfg::libvirt_xml_cnf;
using tesslib::mgt::cfg::VpsXmlCnf;

using tesstest::Outcome;

// virsh's status, and its standard output and error together.
Outcome defineWithLibvirt(const std::string& path) {
    return tesstest::runProgram({"virsh", "-c", "test:///default", "define", path},
                                [] { ::dup2(STDOUT_FILENO, STDERR_FILENO); });
}

TEST(VpsXmlVirsh, LibvirtAcceptsEveryDeviceSet) {
    libvirt_xml_cnf ordinary = tesstest::ordinaryRecord();
    ordinary.cpu_type = 2;
    ordinary.bridge_type = 1;
    libvirt_xml_cnf site = tesstest::ordinaryRecord();
    site.name = "main_site";
    libvirt_xml_cnf member = tesstest::ordinaryRecord();
    member.name = "main_member";
    member.cpu_type = 1;
    libvirt_xml_cnf minimal = tesstest::ordinaryRecord();
    minimal.hdc.clear();
    minimal.iso.clear();
    minimal.cpu_type = 0;
    minimal.bridge_type = 0;
    minimal.boot_type = 0;
    for (libvirt_xml_cnf* cnf : {&ordinary, &site, &member, &minimal}) {
        tesstest::TempDir dir;
        ASSERT_TRUE(VpsXmlCnf(dir / "domain.xml", *cnf).save()) << cnf->name;
        const Outcome defined = defineWithLibvirt(dir / "domain.xml");
        EXPECT_EQ(defined.status, 0) << cnf->name << ": " << defined.output;
        EXPECT_NE(defined.output.find("Domain '" + cnf->name + "' defined"), std::string::npos) << defined.output;
    }
}

// The check above means something only if libvirt does refuse bad files.
TEST(VpsXmlVirsh, LibvirtRefusesAnInvalidMemorySize) {
    tesstest::TempDir dir;
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    cnf.memory = "plenty";
    ASSERT_TRUE(VpsXmlCnf(dir / "domain.xml", cnf).save());
    const Outcome defined = defineWithLibvirt(dir / "domain.xml");
    EXPECT_NE(defined.status, 0) << defined.output;
    EXPECT_NE(defined.output.find("memory"), std::string::npos) << defined.output;
}

}  // namespace
