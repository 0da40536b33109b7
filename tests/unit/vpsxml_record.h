// The record of an ordinary domain, shared by the domain XML tests and
// benchmarks.
#ifndef TESSTEST_VPSXML_RECORD_H
#define TESSTEST_VPSXML_RECORD_H

#include "VpsXmlCnf.h"

namespace tesstest {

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

}  // namespace tesstest

#endif
