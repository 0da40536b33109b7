// Reading a libvirt domain XML file into the record.
#include "VpsXmlCnf.h"

#include "Common.h"
#include "MLog.h"

#include <pugixml.hpp>

namespace tesslib {
namespace mgt {
namespace cfg {

namespace {
const char* const LOAD_FN = "VpsXmlCnf::load";

std::string element_text(const pugi::xml_document& doc, const char* query) {
    return doc.select_node(query).node().text().get();
}

std::string attribute(const pugi::xml_document& doc, const char* query, const char* name) {
    return doc.select_node(query).node().attribute(name).value();
}
}  // namespace

bool VpsXmlCnf::load() {
    mlog->printEnterFN(LOAD_FN);
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(xml_path.c_str());
    if (!parsed) {
        const std::string offset = Common::int_to_string(static_cast<long>(parsed.offset));
        loadFailure("XML [" + xml_path + "] parsed with errors\nError description: " + parsed.description() +
                        "\nError offset: " + offset + "\n\t(error at [..." + xml_path + offset + "])",
                    "Failed to load VPS configuration file");
        return false;
    }
    try {
        readRecord(doc);
    } catch (const pugi::xpath_exception& e) {
        loadFailure("XML [" + xml_path + "] errors: \n" + e.what(), "Failed to query VPS configuration file");
        return false;
    }
    const bool valid = validate();
    mlog->printExitFN(LOAD_FN);
    return valid;
}

void VpsXmlCnf::loadFailure(std::string const& detail, std::string const& summary) {
    mlog->printFatalMsg(detail);
    mlog->printFatalMsg(summary);
    mlog->printExitFN(LOAD_FN);
    setError(" " + summary + ".");
}

void VpsXmlCnf::readRecord(pugi::xml_document const& doc) {
    vps_cnf->name = element_text(doc, "/domain/name");
    vps_cnf->memory = element_text(doc, "/domain/memory");
    vps_cnf->vcpu = element_text(doc, "/domain/vcpu");
    vps_cnf->boot_type = attribute(doc, "/domain/os/boot", "dev") == "cdrom" ? 1 : 0;
    for (const pugi::xpath_node& source : doc.select_nodes("/domain/devices/disk[@device='disk']/source")) {
        fileDisk(source.node().attribute("dev").value());
    }
    vps_cnf->iso = attribute(doc, "/domain/devices/disk[@device='cdrom']/source", "file");
    vps_cnf->mac = attribute(doc, "/domain/devices/interface/mac", "address");
    vps_cnf->bridge_type = attribute(doc, "/domain/devices/interface[@type='bridge']/source", "bridge") == "br1" ? 1 : 0;
    const pugi::xml_node vnc = doc.select_node("/domain/devices/graphics[@type='vnc']").node();
    vps_cnf->vnc_port = vnc.attribute("port").value();
    vps_cnf->vnc_passwd = vnc.attribute("passwd").value();
    readCpuType(doc);
}

void VpsXmlCnf::fileDisk(std::string const& dev) {
    mlog->printVar(LOAD_FN, "dev_attr_value", dev);
    // A file-backed disk has no device path and so no place among the
    // numbered block devices.
    if (dev.empty()) {
        mlog->printWarnMsg("Skipped a disk without a block device source");
        return;
    }
    const int num = get_dev_num(dev);
    mlog->printVar(LOAD_FN, "dev_num", num);
    std::string* const disks[] = {&vps_cnf->hda, &vps_cnf->hdb, &vps_cnf->hdc};
    if (num >= 0 && num < 3) {
        *disks[num] = dev;
    } else {
        mlog->printErrorMsg("Unknown disk format: " + dev);
    }
}

void VpsXmlCnf::readCpuType(pugi::xml_document const& doc) {
    // The last argument decides: the writer puts the CPU model after "-cpu".
    const pugi::xml_node first = doc.first_element_by_path("/domain/qemu:commandline/qemu:arg");
    if (!first) return;
    const pugi::xpath_query kvm64("contains(@value,'kvm64,')");
    for (pugi::xml_node arg = first; arg; arg = arg.next_sibling()) {
        vps_cnf->cpu_type = kvm64.evaluate_boolean(pugi::xpath_node(arg)) ? 2 : 1;
    }
}

}  // namespace cfg
}  // namespace mgt
}  // namespace tesslib
