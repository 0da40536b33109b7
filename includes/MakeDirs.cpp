#include "MakeDirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace tesslib {
namespace fs {

namespace {
bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_one(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) == 0) return true;
    // Someone else may have created it meanwhile; only a directory will do.
    return errno == EEXIST && is_directory(dir);
}
}  // namespace

bool make_dirs(const std::string& dir) {
    if (dir.empty()) return false;
    if (is_directory(dir)) return true;
    for (std::string::size_type slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        const std::string prefix = dir.substr(0, slash);
        if (prefix.back() == '/') continue;  // "a//b" holds an empty component
        if (!is_directory(prefix) && !make_one(prefix)) return false;
    }
    return make_one(dir);
}

}  // namespace fs
}  // namespace tesslib
