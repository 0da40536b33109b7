// Outside text that the library logs (command lines and their output, file
// paths and contents, configuration keys and values, record fields, values
// read from domain files) cannot forge a record or reach a terminal raw.
#include "Common.h"
#include "MLog.h"
#include "StringUtil.h"
#include "TestFiles.h"
#include "VpsXmlCnf.h"
#include "vpsxml_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {
using tesslib::mgt::cfg::libvirt_xml_cnf;
using tesslib::mgt::cfg::VpsXmlCnf;

// Two line breaks and what looks like a record of its own, then a terminal
// control sequence.
const std::string FORGED = "x\n\n2026-01-01 00:00:00 [1] [ERROR] forged\x1b[2J";
const std::string LOGGED = "x\\x0A\\x0A2026-01-01 00:00:00 [1] [ERROR] forged\\x1B[2J";

// FORGED as the text of an XML attribute, with character references.
std::string inAttribute(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "&#10;";
        } else if (c == '\x1b') {
            out += "&#27;";
        } else {
            out += c;
        }
    }
    return out;
}

TEST(LogEscaping, OutsideTextNeverForgesARecord) {
    tesstest::TempDir dir;
    const struct {
        const char* label;
        std::function<void()> run;
    } cases[] = {
        {"command line and output", [] { Common::run_cmd_with_ret("printf '%s' '" + FORGED + "'"); }},
        {"command line run for its status", [] { Common::run_cmd_with_ret_code(": '" + FORGED + "'"); }},
        {"path written", [&] { Common::write_whole_file(dir / FORGED, ""); }},
        {"content written", [&] { Common::write_whole_file(dir / "content", FORGED); }},
        {"path not read", [&] { Common::read_whole_file(dir / ("missing" + FORGED)); }},
        {"path not writable", [&] { Common::is_file_writeable(dir / ("none/" + FORGED)); }},
        {"configuration value", [] { StringUtil::set_config("k=1", "k", FORGED); }},
        {"configuration key", [] { StringUtil::set_config("k=1", FORGED, "v"); }},
        {"replaced text", [] {
             std::string text = FORGED;
             Common::replace_all_substr_in_str(text, FORGED, "y");
         }},
        {"record field", [&] {
             libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
             cnf.iso = FORGED;
             VpsXmlCnf(dir / "saved.xml", cnf).save();
         }},
        {"domain file that does not load", [&] {
             libvirt_xml_cnf cnf;
             VpsXmlCnf(dir / FORGED, cnf).load();
         }},
        {"disk read from a domain file", [&] {
             tesstest::writeFile(dir / "disk.xml", "<domain><devices><disk device='disk'><source dev='/dev/" +
                                                       inAttribute(FORGED) + "_7.lv'/></disk></devices></domain>");
             libvirt_xml_cnf cnf;
             VpsXmlCnf(dir / "disk.xml", cnf).load();
         }},
    };
    for (const auto& c : cases) {
        tesstest::LogCapture log(0);
        c.run();
        const std::string text = log.text();
        EXPECT_NE(std::string::npos, text.find(LOGGED)) << c.label << "\n" << text;
        EXPECT_EQ(std::string::npos, text.find("\n2026-01-01 00:00:00 [1]")) << c.label;
        EXPECT_EQ(std::string::npos, text.find('\x1b')) << c.label;
    }
}

// Secrets never reach the log, at any level, whichever path of the library
// they take: the VNC password in the domain XML's forms, the verify key's
// value in the configuration text's and in a shell command's.
TEST(LogEscaping, SecretsAreMaskedOnEveryPathAtEveryLevel) {
    tesstest::TempDir dir;
    const std::string SECRET = "Zq9secret";
    const std::string xml = "<graphics type='vnc' port='5901' passwd='" + SECRET + "'/>\n<x passwd = \"" + SECRET + "\"/>";
    const std::string config = "a=1\nsite_verifykey=" + SECRET + " tail\n = site_verifykey =" + SECRET + "\n";
    const struct {
        const char* label;
        std::function<void()> run;
    } cases[] = {
        {"command output", [&] {
             tesstest::writeFile(dir / "shown.xml", xml);
             Common::run_cmd_with_ret("cat " + dir / "shown.xml");
         }},
        {"command output, configuration", [&] { Common::run_cmd_with_ret("printf '" + config + "'"); }},
        {"command line", [&] { Common::run_cmd_with_ret_code("echo site_verifykey=" + SECRET + ">/dev/null"); }},
        {"command line, quoted", [&] { Common::run_cmd_with_ret(": 'site_verifykey=" + SECRET + "'"); }},
        {"text written", [&] { Common::write_whole_file(dir / "domain.xml", xml); }},
        {"configuration written", [&] { Common::write_whole_file(dir / "settings", config); }},
        {"message", [&] { Common::mlog->printFatalMsg("set passwd='" + SECRET + "' and site_verifykey=" + SECRET); }},
    };
    for (const auto& c : cases) {
        tesstest::LogCapture log(0);
        c.run();
        const std::string text = log.text();
        EXPECT_EQ(std::string::npos, text.find(SECRET)) << c.label << "\n" << text;
        EXPECT_NE(std::string::npos, text.find("******")) << c.label << "\n" << text;
    }
}

}  // namespace
