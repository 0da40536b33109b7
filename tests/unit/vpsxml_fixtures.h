// Records and small helpers shared by the domain XML tests.
#ifndef TESSTEST_VPSXML_FIXTURES_H
#define TESSTEST_VPSXML_FIXTURES_H

#include "LogSettings.h"
#include "TestFiles.h"
#include "VpsXmlCnf.h"

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace tesstest {

// A captured log that VpsXmlCnf objects keep using: each of them takes the
// logger with the global level and path, so both globals follow the capture.
class DomainLog {
public:
    explicit DomainLog(int level) : capture_(level), previousPath_(G_LOG_ABS_PATH) {
        G_LOG_ABS_PATH = capture_.path().c_str();
    }
    ~DomainLog() { G_LOG_ABS_PATH = previousPath_; }
    DomainLog(const DomainLog&) = delete;
    DomainLog& operator=(const DomainLog&) = delete;

    std::string text() const { return capture_.text(); }

private:
    LogCapture capture_;
    const char* previousPath_;
};

// A record for an ordinary domain with every optional device set.
inline tesslib::mgt::cfg::libvirt_xml_cnf ordinaryRecord() {
    tesslib::mgt::cfg::libvirt_xml_cnf cnf;
    cnf.name = "web01";
    cnf.memory = "1048576";
    cnf.vcpu = "2";
    cnf.boot_type = 1;
    cnf.hda = "/dev/vg0/web01.lv";
    cnf.hdb = "/dev/vg0/web01_1.lv";
    cnf.hdc = "/dev/vg0/web01_2.lv";
    cnf.iso = "/var/iso/debian.iso";
    cnf.mac = "52:54:00:12:34:56";
    cnf.vnc_port = "5901";
    cnf.vnc_passwd = "Vn9-q7xZ";
    cnf.bridge_type = 1;
    cnf.cpu_type = 2;
    return cnf;
}

// Values of one attribute over every node an XPath query selects.
inline std::vector<std::string> attributes(const pugi::xml_document& doc, const char* query, const char* name) {
    std::vector<std::string> values;
    for (const pugi::xpath_node& found : doc.select_nodes(query)) values.push_back(found.node().attribute(name).value());
    return values;
}

}  // namespace tesstest

#endif
