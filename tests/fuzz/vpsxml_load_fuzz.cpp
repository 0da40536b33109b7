// load of arbitrary file contents: a clean true or false, never an exception
// or a sanitizer finding.
#include "FuzzInput.h"
#include "VpsXmlCnf.h"

#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessfuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = tessfuzz::scratchPath("load-fuzz");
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
