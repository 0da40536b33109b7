// Whatever the record holds, what save writes reads back as the same values
// (the disks stay fixed: their suffix decides where they are filed).
#include "Constants.h"
#include "FuzzInput.h"
#include "VpsXmlCnf.h"

#include <cstdio>
#include <string>

namespace {
using tesslib::mgt::cfg::libvirt_xml_cnf;
using tesslib::mgt::cfg::VpsXmlCnf;

// A text of blanks only is not kept by the parser with default options:
// such values do not round-trip as element text.
bool fits_element(const std::string& value) {
    return value.find_first_not_of(" \t\n\r") != std::string::npos;
}

bool same(const libvirt_xml_cnf& a, const libvirt_xml_cnf& b, bool withIso) {
    return a.name == b.name && a.memory == b.memory && a.vcpu == b.vcpu && a.mac == b.mac &&
           a.vnc_port == b.vnc_port && a.vnc_passwd == b.vnc_passwd && (!withIso || a.iso == b.iso) &&
           a.boot_type == b.boot_type && a.bridge_type == b.bridge_type && a.hda == b.hda && a.hdb == b.hdb;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessfuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessfuzz::FuzzInput input(data, size);
    libvirt_xml_cnf cnf;
    cnf.boot_type = input.byte() % 2;  // other codes read back as 0
    cnf.bridge_type = input.byte() % 2;
    cnf.name = input.cString(64);
    cnf.memory = input.cString(16);
    cnf.vcpu = input.cString(8);
    cnf.mac = input.cString(32);
    cnf.vnc_port = input.cString(8);
    cnf.vnc_passwd = input.cString(32);
    cnf.iso = input.cString(64);
    cnf.hda = "/dev/vg0/d.lv";
    cnf.hdb = "/dev/vg0/d_1.lv";
    if (!fits_element(cnf.name) || !fits_element(cnf.memory) || !fits_element(cnf.vcpu)) return 0;
    if (cnf.mac.empty() || cnf.vnc_port.empty() || cnf.vnc_passwd.empty()) return 0;

    static const std::string path = tessfuzz::scratchPath("roundtrip-fuzz");
    if (!VpsXmlCnf(path, cnf).save()) __builtin_trap();
    libvirt_xml_cnf back;
    if (!VpsXmlCnf(path, back).load()) __builtin_trap();
    const bool reserved = cnf.name == MAIN_SITE_DOMAIN || cnf.name == MAIN_MEMBER_DOMAIN;
    if (!same(cnf, back, !reserved)) __builtin_trap();
    std::remove(path.c_str());
    return 0;
}
