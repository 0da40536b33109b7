// Reading a libvirt domain XML file into the record.
#include "VpsXmlCnf.h"

#include "Common.h"
#include "LogText.h"
#include "MLog.h"

#include <pugixml.hpp>
#include <sys/stat.h>

namespace tesslib {
namespace mgt {
namespace cfg {

namespace {
const char* const LOAD_FN = "VpsXmlCnf::load";

// Compiled on first use rather than on every load.
struct Queries {
    pugi::xpath_query name{"/domain/name"};
    pugi::xpath_query memory{"/domain/memory"};
    pugi::xpath_query vcpu{"/domain/vcpu"};
    pugi::xpath_query boot{"/domain/os/boot"};
    pugi::xpath_query disks{"/domain/devices/disk[@device='disk']/source"};
    pugi::xpath_query cdrom{"/domain/devices/disk[@device='cdrom']/source"};
    pugi::xpath_query mac{"/domain/devices/interface/mac"};
    pugi::xpath_query bridge{"/domain/devices/interface[@type='bridge']/source"};
    pugi::xpath_query vnc{"/domain/devices/graphics[@type='vnc']"};
    pugi::xpath_query kvm64{"contains(@value,'kvm64,')"};
};

const Queries& queries() {
    static const Queries compiled;
    return compiled;
}

// The loader sizes its buffer by seeking to the end of the file, which a
// directory answers with an absurd size, and opening a FIFO waits for a
// writer: only regular files (or missing ones, which the loader reports) are
// handed to it.
pugi::xml_parse_result parse_file(pugi::xml_document& doc, const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        pugi::xml_parse_result refused;
        refused.status = pugi::status_io_error;
        refused.offset = 0;
        return refused;
    }
    return doc.load_file(path.c_str());
}

std::string element_text(const pugi::xml_document& doc, const pugi::xpath_query& query) {
    return doc.select_node(query).node().text().get();
}

std::string attribute(const pugi::xml_document& doc, const pugi::xpath_query& query, const char* name) {
    return doc.select_node(query).node().attribute(name).value();
}
}  // namespace

bool VpsXmlCnf::load() {
    mlog->printEnterFN(LOAD_FN);
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = parse_file(doc, xml_path);
    if (!parsed) {
        const std::string offset = Common::int_to_string(static_cast<long>(parsed.offset));
        const std::string path = tesslib::log::escape(xml_path);
        loadFailure("XML [" + path + "] parsed with errors\nError description: " + parsed.description() +
                        "\nError offset: " + offset + "\n\t(error at [..." + path + offset + "])",
                    "Failed to load VPS configuration file");
        return false;
    }
    try {
        readRecord(doc);
    } catch (const pugi::xpath_exception& e) {
        loadFailure("XML [" + tesslib::log::escape(xml_path) + "] errors: \n" + e.what(), "Failed to query VPS configuration file");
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
    const Queries& query = queries();
    vps_cnf->name = element_text(doc, query.name);
    vps_cnf->memory = element_text(doc, query.memory);
    vps_cnf->vcpu = element_text(doc, query.vcpu);
    vps_cnf->boot_type = attribute(doc, query.boot, "dev") == "cdrom" ? 1 : 0;
    for (const pugi::xpath_node& source : doc.select_nodes(query.disks)) {
        fileDisk(source.node().attribute("dev").value());
    }
    vps_cnf->iso = attribute(doc, query.cdrom, "file");
    vps_cnf->mac = attribute(doc, query.mac, "address");
    vps_cnf->bridge_type = attribute(doc, query.bridge, "bridge") == "br1" ? 1 : 0;
    const pugi::xml_node vnc = doc.select_node(query.vnc).node();
    vps_cnf->vnc_port = vnc.attribute("port").value();
    vps_cnf->vnc_passwd = vnc.attribute("passwd").value();
    readCpuType(doc, query.kvm64);
}

void VpsXmlCnf::fileDisk(std::string const& dev) {
    if (tracing()) mlog->printVar(LOAD_FN, "dev_attr_value", tesslib::log::escape(dev));
    // A file-backed disk has no device path and so no place among the
    // numbered block devices.
    if (dev.empty()) {
        mlog->printWarnMsg("Skipped a disk without a block device source");
        return;
    }
    const int num = get_dev_num(dev);
    if (tracing()) mlog->printVar(LOAD_FN, "dev_num", num);
    std::string* const disks[] = {&vps_cnf->hda, &vps_cnf->hdb, &vps_cnf->hdc};
    if (num >= 0 && num < 3) {
        *disks[num] = dev;
    } else {
        mlog->printErrorMsg("Unknown disk format: " + tesslib::log::escape(dev));
    }
}

void VpsXmlCnf::readCpuType(pugi::xml_document const& doc, pugi::xpath_query const& kvm64) {
    // The last argument decides: the writer puts the CPU model after "-cpu".
    const pugi::xml_node first = doc.first_element_by_path("/domain/qemu:commandline/qemu:arg");
    if (!first) return;
    for (pugi::xml_node arg = first; arg; arg = arg.next_sibling()) {
        vps_cnf->cpu_type = kvm64.evaluate_boolean(pugi::xpath_node(arg)) ? 2 : 1;
    }
}

}  // namespace cfg
}  // namespace mgt
}  // namespace tesslib
