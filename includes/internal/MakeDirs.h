// Creating a directory chain without a shell.
#ifndef TESSLIB_MAKEDIRS_H
#define TESSLIB_MAKEDIRS_H

#include <string>

namespace tesslib {
namespace fs {

// Creates dir and every missing parent, parents first (mode 0755 before the
// umask). True when dir exists as a directory afterwards.
bool make_dirs(const std::string& dir);

}  // namespace fs
}  // namespace tesslib

#endif
