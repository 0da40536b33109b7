// save + load of one ordinary domain at log level 2, beside pugixml alone
// parsing and saving the same document (and, for reference, also reading
// the file back as load must).
#include "LogSettings.h"
#include "MLog.h"
#include "VpsXmlCnf.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {
using tesslib::mgt::cfg::libvirt_xml_cnf;
using tesslib::mgt::cfg::VpsXmlCnf;

libvirt_xml_cnf ordinary() {
    libvirt_xml_cnf cnf;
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

std::string scratch(const char* name) { return "/tmp/tess-bench-" + std::to_string(::getpid()) + "-" + name; }

void at_info_level() {
    G_LOG_LEVEL = 2;
    MLog::getInstance(G_LOG_LEVEL, G_LOG_ABS_PATH);
}

// The document exactly as save writes it.
std::string saved_document() {
    libvirt_xml_cnf cnf = ordinary();
    const std::string path = scratch("doc.xml");
    if (!VpsXmlCnf(path, cnf).save()) std::abort();
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    std::remove(path.c_str());
    return text.str();
}

void BM_SaveLoad(benchmark::State& state) {
    at_info_level();
    const std::string path = scratch("domain.xml");
    libvirt_xml_cnf cnf = ordinary();
    for (auto _ : state) {
        libvirt_xml_cnf back;
        if (!VpsXmlCnf(path, cnf).save() || !VpsXmlCnf(path, back).load()) state.SkipWithError("save/load failed");
        benchmark::DoNotOptimize(back);
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_SaveLoad);

void BM_PugixmlParseSave(benchmark::State& state) {
    const std::string text = saved_document();
    const std::string path = scratch("plain.xml");
    for (auto _ : state) {
        pugi::xml_document doc;
        if (!doc.load_buffer(text.data(), text.size()) || !doc.save_file(path.c_str(), "\t", pugi::format_indent)) {
            state.SkipWithError("pugixml failed");
        }
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_PugixmlParseSave);

void BM_PugixmlParseSaveReload(benchmark::State& state) {
    const std::string text = saved_document();
    const std::string path = scratch("reload.xml");
    for (auto _ : state) {
        pugi::xml_document doc;
        pugi::xml_document again;
        if (!doc.load_buffer(text.data(), text.size()) || !doc.save_file(path.c_str(), "\t", pugi::format_indent) ||
            !again.load_file(path.c_str())) {
            state.SkipWithError("pugixml failed");
        }
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_PugixmlParseSaveReload);
}  // namespace

BENCHMARK_MAIN();
