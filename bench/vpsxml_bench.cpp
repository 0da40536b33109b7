// save + load of one ordinary domain at log level 2, beside pugixml alone
// parsing and saving the same document (and, for reference, also reading
// the file back as load must). save replaces the file durably (a new file,
// fsync'd, renamed over the target); pugixml's save_file does not, so the
// baseline is measured both ways: as pugixml writes a file, and as any
// durable writer must (save into memory, write a new file, fsync, rename).
// All files are in one scratch directory; its file system is printed with
// the context, since fsync costs what the file system makes it cost.
#include "FileWrite.h"
#include "LogSettings.h"
#include "MLog.h"
#include "VpsXmlCnf.h"
#include "../tests/unit/vpsxml_record.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {
using tesslib::mgt::cfg::libvirt_xml_cnf;
using tesslib::mgt::cfg::VpsXmlCnf;

const char* const SCRATCH_DIR = "/tmp";

std::string scratch(const char* name) {
    return std::string(SCRATCH_DIR) + "/tess-bench-" + std::to_string(::getpid()) + "-" + name;
}

std::string file_system_of(const char* dir) {
    struct statfs st;
    if (::statfs(dir, &st) != 0) return "unknown";
    switch (static_cast<unsigned long>(st.f_type)) {
        case 0xEF53: return "ext2/3/4";
        case 0x01021994: return "tmpfs";
        case 0x58465342: return "xfs";
        case 0x9123683E: return "btrfs";
        case 0x794C7630: return "overlayfs";
        default: {
            char hex[32];
            std::snprintf(hex, sizeof hex, "magic 0x%lx", static_cast<unsigned long>(st.f_type));
            return hex;
        }
    }
}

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

std::string in_memory(const pugi::xml_document& doc) {
    struct Collect : pugi::xml_writer {
        std::string text;
        void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } out;
    doc.save(out, "\t", pugi::format_indent);
    return out.text;
}

// durable: write with the library's writer (a new file beside the target,
// written whole, fsync'd, renamed over it) rather than with save_file.
// reload: also read the file back, as load must.
void BM_Pugixml(benchmark::State& state, bool durable, bool reload) {
    const std::string text = saved_document();
    const std::string path = scratch("plain.xml");
    for (auto _ : state) {
        pugi::xml_document doc;
        pugi::xml_document again;
        if (!doc.load_buffer(text.data(), text.size()) ||
            !(durable ? tesslib::fs::replace_file(path, in_memory(doc), 0600) : doc.save_file(path.c_str(), "\t", pugi::format_indent)) ||
            (reload && !again.load_file(path.c_str()))) {
            state.SkipWithError("pugixml failed");
        }
    }
    std::remove(path.c_str());
}
BENCHMARK_CAPTURE(BM_Pugixml, ParseSave, false, false);
BENCHMARK_CAPTURE(BM_Pugixml, ParseSaveReload, false, true);
BENCHMARK_CAPTURE(BM_Pugixml, ParseDurableSave, true, false);
BENCHMARK_CAPTURE(BM_Pugixml, ParseDurableSaveReload, true, true);
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("scratch_dir", SCRATCH_DIR);
    benchmark::AddCustomContext("scratch_fs", file_system_of(SCRATCH_DIR));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
