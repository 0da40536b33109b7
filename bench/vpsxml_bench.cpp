// save + load of one ordinary domain at log level 2, beside pugixml alone
// parsing and saving the same document (and, for reference, also reading
// the file back as load must).
#include "LogSettings.h"
#include "MLog.h"
#include "VpsXmlCnf.h"
#include "../tests/unit/vpsxml_record.h"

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

std::string scratch(const char* name) { return "/tmp/tess-bench-" + std::to_string(::getpid()) + "-" + name; }

void at_info_level() {
    G_LOG_LEVEL = 2;
    MLog::getInstance(G_LOG_LEVEL, G_LOG_ABS_PATH);
}

// The document exactly as save writes it.
std::string saved_document() {
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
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
    libvirt_xml_cnf cnf = tesstest::ordinaryRecord();
    for (auto _ : state) {
        libvirt_xml_cnf back;
        if (!VpsXmlCnf(path, cnf).save() || !VpsXmlCnf(path, back).load()) state.SkipWithError("save/load failed");
        benchmark::DoNotOptimize(back);
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_SaveLoad);

// reload: also read the file back, as load must.
void BM_Pugixml(benchmark::State& state, bool reload) {
    const std::string text = saved_document();
    const std::string path = scratch("plain.xml");
    for (auto _ : state) {
        pugi::xml_document doc;
        pugi::xml_document again;
        if (!doc.load_buffer(text.data(), text.size()) || !doc.save_file(path.c_str(), "\t", pugi::format_indent) ||
            (reload && !again.load_file(path.c_str()))) {
            state.SkipWithError("pugixml failed");
        }
    }
    std::remove(path.c_str());
}
BENCHMARK_CAPTURE(BM_Pugixml, ParseSave, false);
BENCHMARK_CAPTURE(BM_Pugixml, ParseSaveReload, true);
}  // namespace

BENCHMARK_MAIN();
