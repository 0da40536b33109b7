// Texts handed to and taken from the system: a shell word, the output of a
// command, the real path of a file. Header-only and silent (nothing here
// logs), so that the installer, which links nothing of the library, shares
// them with it.
#ifndef TESSLIB_SYSTEMTEXT_H
#define TESSLIB_SYSTEMTEXT_H

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tesslib {
namespace sys {

// The text as one single-quoted shell word, whatever characters it holds.
inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Everything a stream gives until its end. Read by byte count, not line by
// line, so that NUL bytes in the output survive.
inline std::string read_all(FILE* stream) {
    std::string text;
    char buffer[2048];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, count);
    return text;
}

// The absolute path with every link resolved, or "" when it does not exist.
inline std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

}  // namespace sys
}  // namespace tesslib

#endif
