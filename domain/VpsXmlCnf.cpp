// The record's binder: construction, validation, disk numbering and the
// failure state shared by save and load.
#include "VpsXmlCnf.h"

#include "Common.h"
#include "LogSettings.h"
#include "LogText.h"
#include "MLog.h"
#include "Secrets.h"

#include <boost/xpressive/xpressive.hpp>
#include <log4cplus/logger.h>

namespace tesslib {
namespace mgt {
namespace cfg {

namespace {
const char* const VALIDATE_FN = "VpsXmlCnf::validate";

struct Field {
    const char* label;
    std::string libvirt_xml_cnf::*member;
    bool required;
};

// The order in which the fields are logged.
const Field FIELDS[] = {
    {"vps_cnf->name", &libvirt_xml_cnf::name, true},
    {"vps_cnf->memory", &libvirt_xml_cnf::memory, true},
    {"vps_cnf->vcpu", &libvirt_xml_cnf::vcpu, true},
    {"vps_cnf->hda", &libvirt_xml_cnf::hda, true},
    {"vps_cnf->hdb", &libvirt_xml_cnf::hdb, true},
    {"vps_cnf->hdc", &libvirt_xml_cnf::hdc, false},
    {"vps_cnf->iso", &libvirt_xml_cnf::iso, false},
    {"vps_cnf->mac", &libvirt_xml_cnf::mac, true},
    {"vps_cnf->vnc_port", &libvirt_xml_cnf::vnc_port, true},
    {"vps_cnf->vnc_passwd", &libvirt_xml_cnf::vnc_passwd, true},
};
}  // namespace

VpsXmlCnf::VpsXmlCnf(std::string const& path, libvirt_xml_cnf& cnf)
    : xml_path(path), vps_cnf(&cnf), mlog(MLog::getInstance(G_LOG_LEVEL, G_LOG_ABS_PATH)), err_flag(false) {}

VpsXmlCnf::~VpsXmlCnf() {}

std::string VpsXmlCnf::getLastErr() { return last_err; }

void VpsXmlCnf::setError(std::string const& message) {
    last_err = message;
    err_flag = true;
}

void VpsXmlCnf::fail(std::string const& fn, std::string const& message) {
    setError(message);
    mlog->printErrorMsg(message);
    mlog->printExitFN(fn);
}

bool VpsXmlCnf::tracing() const {
    // MLog always writes through the root logger.
    return log4cplus::Logger::getRoot().isEnabledFor(log4cplus::TRACE_LOG_LEVEL);
}

void VpsXmlCnf::logFields(std::string const& fn, bool withOptional) {
    if (!tracing()) return;
    for (const Field& field : FIELDS) {
        if (!field.required && !withOptional) continue;
        const bool secret = field.member == &libvirt_xml_cnf::vnc_passwd;
        mlog->printVar(fn, field.label, secret ? tesslib::secret::MASK : tesslib::log::escape(vps_cnf->*field.member));
    }
}

bool VpsXmlCnf::validate() {
    mlog->printEnterFN(VALIDATE_FN);
    logFields(VALIDATE_FN, false);
    for (const Field& field : FIELDS) {
        if (field.required && (vps_cnf->*field.member).empty()) {
            fail(VALIDATE_FN, "VPS configuration parameters are missing or incorrect.");
            return false;
        }
    }
    mlog->printExitFN(VALIDATE_FN);
    return true;
}

int VpsXmlCnf::get_dev_num(std::string const& devicePath) {
    // Only "_N.lv" can fill all five characters, so a shorter path has no
    // number suffix and counts as the first disk.
    const std::string::size_type tail = 5;
    if (devicePath.size() < tail) return 0;
    static const boost::xpressive::sregex suffix = boost::xpressive::sregex::compile("_?(\\d?)\\.lv");
    const std::string last = devicePath.substr(devicePath.size() - tail);
    // Setting up fresh match results costs several times the match itself.
    static thread_local boost::xpressive::smatch found;
    if (!boost::xpressive::regex_match(last, found, suffix)) return 0;
    return Common::string_to_int(found[1].str());
}

}  // namespace cfg
}  // namespace mgt
}  // namespace tesslib
