// load of arbitrary file contents: a clean true or false, never an exception
// or a sanitizer finding.
#include "LogSettings.h"
#include "MLog.h"
#include "VpsXmlCnf.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {
std::string scratch_path() { return "/tmp/tess-load-fuzz-" + std::to_string(::getpid()) + ".xml"; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Logging off: millions of error records would only fill /tmp.
    G_LOG_LEVEL = 6;
    MLog::getInstance(G_LOG_LEVEL, G_LOG_ABS_PATH);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_path();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    tesslib::mgt::cfg::libvirt_xml_cnf cnf;
    tesslib::mgt::cfg::VpsXmlCnf binder(path, cnf);
    if (!binder.load() && binder.getLastErr().empty()) __builtin_trap();
    std::remove(path.c_str());
    return 0;
}
