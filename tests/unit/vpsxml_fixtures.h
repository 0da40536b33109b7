// Records and small helpers shared by the domain XML tests.
#ifndef TESSTEST_VPSXML_FIXTURES_H
#define TESSTEST_VPSXML_FIXTURES_H

#include "LogSettings.h"
#include "TestFiles.h"
#include "VpsXmlCnf.h"
#include "vpsxml_record.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

namespace tesstest {

// Values of one attribute over every node an XPath query selects.
inline std::vector<std::string> attributes(const pugi::xml_document& doc, const char* query, const char* name) {
    std::vector<std::string> values;
    for (const pugi::xpath_node& found : doc.select_nodes(query)) values.push_back(found.node().attribute(name).value());
    return values;
}

inline void expectSameRecord(const tesslib::mgt::cfg::libvirt_xml_cnf& a, const tesslib::mgt::cfg::libvirt_xml_cnf& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.memory, b.memory);
    EXPECT_EQ(a.vcpu, b.vcpu);
    EXPECT_EQ(a.boot_type, b.boot_type);
    EXPECT_EQ(a.hda, b.hda);
    EXPECT_EQ(a.hdb, b.hdb);
    EXPECT_EQ(a.hdc, b.hdc);
    EXPECT_EQ(a.iso, b.iso);
    EXPECT_EQ(a.mac, b.mac);
    EXPECT_EQ(a.vnc_port, b.vnc_port);
    EXPECT_EQ(a.vnc_passwd, b.vnc_passwd);
    EXPECT_EQ(a.bridge_type, b.bridge_type);
    EXPECT_EQ(a.cpu_type, b.cpu_type);
}

// Whether each text occurs in the log, in this order.
inline ::testing::AssertionResult inOrder(const std::string& log, const std::vector<std::string>& texts) {
    std::string::size_type at = 0;
    for (const std::string& text : texts) {
        at = log.find(text, at);
        if (at == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << text << "\n" << log;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tesstest

#endif
