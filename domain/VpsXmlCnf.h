// The settings of one VPS and their binder to the domain's libvirt XML file.
#ifndef TESSLIB_VPSXMLCNF_H
#define TESSLIB_VPSXMLCNF_H

#include <cstdint>
#include <string>

class MLog;

namespace pugi {
class xml_document;
class xpath_query;
}

namespace tesslib {
namespace mgt {
namespace cfg {

// Only emptiness of the text fields is ever examined (see validate).
struct libvirt_xml_cnf {
    std::string name;
    std::string memory;      // KiB, decimal text
    std::string vcpu;
    int32_t boot_type = 0;   // 1 = CD-ROM, else hard disk
    std::string hda;         // block device paths; disk number from the suffix
    std::string hdb;
    std::string hdc;         // empty = no third disk
    std::string iso;         // empty = no CD-ROM
    std::string mac;
    std::string vnc_port;
    std::string vnc_passwd;
    int32_t bridge_type = 0; // 1 = br1, else br0
    int32_t cpu_type = 0;    // 0 none, 1 host, 2 kvm64
};

// Writes the record as a domain XML file (save) or reads one into it (load).
// Failures set a flag that stays set for the object's life.
class VpsXmlCnf {
public:
    VpsXmlCnf(std::string const& path, libvirt_xml_cnf& cnf);
    ~VpsXmlCnf();

    bool load();
    bool save();
    bool validate();
    // The digit of a "_N.lv" suffix; 0 for every other path, short ones included.
    int get_dev_num(std::string const& devicePath);
    std::string getLastErr();

private:
    // Whether trace records are written: the values logged only at trace
    // level are not even assembled otherwise.
    bool tracing() const;
    void setError(std::string const& message);
    void fail(std::string const& fn, std::string const& message);
    void logFields(std::string const& fn, bool withOptional);
    bool writeDocument(std::string const& text);
    void loadFailure(std::string const& detail, std::string const& summary);
    void readRecord(pugi::xml_document const& doc);
    void fileDisk(std::string const& dev);
    void readCpuType(pugi::xml_document const& doc, pugi::xpath_query const& kvm64);

    std::string xml_path;
    std::string last_err;
    libvirt_xml_cnf* vps_cnf;
    MLog* mlog;
    bool err_flag;
};

}  // namespace cfg
}  // namespace mgt
}  // namespace tesslib

#endif
