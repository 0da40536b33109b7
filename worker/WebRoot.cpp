#include "WebRoot.h"

#include "SystemText.h"

#include <sys/stat.h>

namespace {
using tesslib::sys::real_path;

const char* const INDEX_FILE = "index.html";

bool has_dot_dot_segment(const std::string& path) {
    std::string::size_type begin = 0;
    while (begin <= path.size()) {
        std::string::size_type end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return true;
        begin = end + 1;
    }
    return false;
}
}  // namespace

WebRoot::WebRoot(const std::string& dir) : root_(real_path(dir)) {}

bool WebRoot::inside(const std::string& realPath) const {
    return realPath.size() > root_.size() && realPath.compare(0, root_.size(), root_) == 0 &&
           realPath[root_.size()] == '/';
}

std::string WebRoot::resolve(const std::string& requestPath, int& status) const {
    status = 404;
    if (root_.empty()) return "";
    if (requestPath.empty() || requestPath[0] != '/' || has_dot_dot_segment(requestPath) ||
        requestPath.find('\\') != std::string::npos) {
        status = 403;
        return "";
    }
    std::string candidate = root_ + requestPath;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        candidate += (candidate.back() == '/' ? "" : "/");
        candidate += INDEX_FILE;
    }
    const std::string real = real_path(candidate);
    if (real.empty()) return "";
    // A symbolic link inside the tree may still point out of it.
    if (!inside(real)) {
        status = 403;
        return "";
    }
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    status = 200;
    return real;
}
