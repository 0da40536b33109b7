// Writing the record as a libvirt domain XML file.
#include "VpsXmlCnf.h"

#include "Constants.h"
#include "FileWrite.h"
#include "LogText.h"
#include "MLog.h"
#include "Secrets.h"

#include <pugixml.hpp>

#include <cerrno>
#include <initializer_list>
#include <string_view>

namespace tesslib {
namespace mgt {
namespace cfg {

namespace {
const char* const SAVE_FN = "VpsXmlCnf::save";
const char* const QEMU_NS = "http://libvirt.org/schemas/domain/qemu/1.0";

void append(std::string& text, std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) text.append(piece);
}

// Record values may hold any character; the document must stay well-formed
// and read back as the same value. Tabs and line breaks go as character
// references too: the parser would turn them into blanks inside an attribute
// (a VNC password with a tab would silently change).
std::string escaped(const std::string& value) {
    if (value.find_first_of("&<>'\"\t\n\r") == std::string::npos) return value;
    std::string out;
    out.reserve(value.size() + 16);
    for (const char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

// A block of the document for the log. Its line breaks are the template's
// own (record values hold theirs as character references) and stay; every
// other byte a record value brought is escaped.
std::string loggable(const std::string& block) {
    std::string out;
    std::string::size_type begin = 0;
    for (std::string::size_type end; (end = block.find('\n', begin)) != std::string::npos; begin = end + 1) {
        out += tesslib::log::escape(block.substr(begin, end - begin));
        out += '\n';
    }
    return out + tesslib::log::escape(block.substr(begin));
}

// What the domain name and the codes make of the fixed skeleton.
struct Layout {
    std::string diskBus;
    std::string nicModel;
    std::string diskNames[4];
    std::string qemu;
    std::string bridge;
    std::string boot;
    std::string cdrom;
    std::string thirdDisk;
};

std::string disk_block(const std::string& dev, const std::string& target, const std::string& bus) {
    std::string block;
    append(block, {"        <disk type='block' device='disk'>\n"
                   "            <driver name='qemu' type='raw' cache='writeback' />\n"
                   "            <source dev='", escaped(dev), "' />\n"
                   "            <target dev='", target, "' bus='", bus, "' />\n"
                   "        </disk>\n"});
    return block;
}

std::string cdrom_block(const std::string& iso, const std::string& target, const std::string& bus) {
    std::string block;
    append(block, {"        <disk type='file' device='cdrom'>\n"
                   "            <source file='", escaped(iso), "'/>\n"
                   "            <target dev='", target, "' bus='", bus, "'/>\n"
                   "            <readonly/>\n"
                   "        </disk>\n"});
    return block;
}

std::string qemu_block(int32_t cpuType) {
    if (cpuType == 0) return "";
    std::string block;
    append(block, {"    <qemu:commandline>\n"
                   "        <qemu:arg value='-cpu' />\n"
                   "        <qemu:arg value='", cpuType == 2 ? "kvm64,-kvmclock" : "host,-kvmclock", "' />\n"
                   "    </qemu:commandline>\n"});
    return block;
}

Layout layout_for(const libvirt_xml_cnf& cnf) {
    const bool site = cnf.name == MAIN_SITE_DOMAIN;
    const bool reserved = site || cnf.name == MAIN_MEMBER_DOMAIN;
    Layout layout;
    layout.diskBus = site ? "virtio" : "ide";
    layout.nicModel = reserved ? "virtio" : "rtl8139";
    const char* const prefix = site ? "vd" : "hd";
    for (int i = 0; i < 4; ++i) layout.diskNames[i] = std::string(prefix) + static_cast<char>('a' + i);
    layout.qemu = site ? "" : qemu_block(cnf.cpu_type);
    layout.bridge = cnf.bridge_type == 1 ? "br1" : "br0";
    layout.boot = cnf.boot_type == 1 ? "cdrom" : "hd";
    if (!reserved && !cnf.iso.empty()) layout.cdrom = cdrom_block(cnf.iso, layout.diskNames[3], layout.diskBus);
    if (!reserved && !cnf.hdc.empty()) layout.thirdDisk = disk_block(cnf.hdc, layout.diskNames[2], layout.diskBus);
    return layout;
}

// The document split at the VNC password, so that the written text and the
// masked copy for the log share everything else.
struct Document {
    std::string head;
    std::string tail;

    std::string with(const std::string& passwd) const { return head + escaped(passwd) + tail; }
};

Document compose(const libvirt_xml_cnf& cnf, const Layout& layout) {
    Document doc;
    doc.head.reserve(4096);
    append(doc.head, {"<?xml version='1.0' encoding='UTF-8'?>\n"
                      "<domain type='kvm' xmlns:qemu='", QEMU_NS, "'>\n"
                      "    <name>", escaped(cnf.name), "</name>\n"
                      "    <uuid></uuid>\n"
                      "    <memory>", escaped(cnf.memory), "</memory>\n"
                      "    <currentMemory>", escaped(cnf.memory), "</currentMemory>\n"
                      "    <vcpu>", escaped(cnf.vcpu), "</vcpu>\n"
                      "    <os>\n"
                      "        <type arch='x86_64' machine='pc-0.14'>hvm</type>\n"
                      "        <boot dev='", layout.boot, "' />\n"
                      "        <bootmenu enable='yes'/>\n"
                      "    </os>\n"
                      "    <features>\n"
                      "        <acpi />\n"
                      "        <apic />\n"
                      "        <pae />\n"
                      "    </features>\n"
                      "    <clock offset='localtime'/>\n"
                      "    <on_poweroff>destroy</on_poweroff>\n"
                      "    <on_reboot>restart</on_reboot>\n"
                      "    <on_crash>restart</on_crash>\n"
                      "    <devices>\n"
                      "        <emulator>/usr/bin/qemu-system-x86_64</emulator>\n",
                      disk_block(cnf.hda, layout.diskNames[0], layout.diskBus),
                      disk_block(cnf.hdb, layout.diskNames[1], layout.diskBus),
                      layout.thirdDisk,
                      layout.cdrom,
                      "        <interface type='bridge'>\n"
                      "            <mac address='", escaped(cnf.mac), "' />\n"
                      "            <source bridge='", layout.bridge, "' />\n"
                      "            <target dev='", escaped(cnf.name), "' />\n"
                      "            <model type='", layout.nicModel, "' />\n"
                      "        </interface>\n"
                      "        <input type='tablet' bus='usb' />\n"
                      "        <input type='mouse' bus='ps2' />\n"
                      "        <graphics type='vnc' port='", escaped(cnf.vnc_port),
                      "' autoport='no' listen='0.0.0.0' keymap='en-us' passwd='"});
    append(doc.tail, {"' />\n"
                      "        <sound model='ac97' />\n"
                      "        <video>\n"
                      "            <model type='cirrus' vram='9216' heads='1' />\n"
                      "        </video>\n"
                      "        <memballoon model='virtio' />\n"
                      "    </devices>\n",
                      layout.qemu,
                      "</domain>"});
    return doc;
}
}  // namespace

bool VpsXmlCnf::save() {
    mlog->printEnterFN(SAVE_FN);
    logFields(SAVE_FN, true);
    if (!validate()) {
        mlog->printErrorMsg("Failed to xml validate");
        mlog->printExitFN(SAVE_FN);
        return false;
    }
    const Layout layout = layout_for(*vps_cnf);
    const Document doc = compose(*vps_cnf, layout);
    if (tracing()) {
        mlog->printVar(SAVE_FN, "hdDriverType", layout.diskBus);
        mlog->printVar(SAVE_FN, "brDriverType", layout.nicModel);
        mlog->printVarWithWrap(SAVE_FN, "qemu_commandline", layout.qemu);
        mlog->printVar(SAVE_FN, "bridge", layout.bridge);
        mlog->printVar(SAVE_FN, "boot_type", layout.boot);
        mlog->printVarWithWrap(SAVE_FN, "cdrom", loggable(layout.cdrom));
        mlog->printVarWithWrap(SAVE_FN, "hdc", loggable(layout.thirdDisk));
        mlog->printVarWithWrap(SAVE_FN, "xml_content", loggable(doc.with(tesslib::secret::MASK)));
    }
    if (!writeDocument(doc.with(vps_cnf->vnc_passwd))) return false;
    mlog->printExitFN(SAVE_FN);
    return !err_flag;
}

namespace {
// The parsed document as the XML library writes it (one tab per level).
// Element text keeps a carriage return as it stands, and any reader would
// turn it into a line feed; written as a character reference it reads back
// as itself. The writer already does so in attributes and writes nothing
// else that holds one, so every one left in its output is in element text.
std::string serialized(const pugi::xml_document& doc) {
    struct Collect : pugi::xml_writer {
        std::string text;
        void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } out;
    doc.save(out, "\t", pugi::format_indent);
    std::string text;
    text.reserve(out.text.size());
    for (const char c : out.text) {
        if (c == '\r') {
            text += "&#13;";
        } else {
            text += c;
        }
    }
    return text;
}

// The file holds the VNC password in clear, as libvirt reads it: only its
// owner may read it, from before the password is written.
const unsigned DOMAIN_FILE_MODE = 0600;
}  // namespace

bool VpsXmlCnf::writeDocument(std::string const& text) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) {
        fail(SAVE_FN, "VPS configuration cannot be verified through xml.");
        return false;
    }
    if (!tesslib::fs::replace_file(xml_path, serialized(doc), DOMAIN_FILE_MODE)) {
        mlog->printErrorMsg("Failed to write \"" + tesslib::log::escape(xml_path) +
                            "\": " + tesslib::fs::error_text(errno));
        fail(SAVE_FN, "Failed to update VPS configuration.");
        return false;
    }
    return true;
}

}  // namespace cfg
}  // namespace mgt
}  // namespace tesslib
