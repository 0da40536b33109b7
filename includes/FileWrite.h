// Writing files through descriptors: opening without waiting for a reader and
// writing every byte.
#ifndef TESSLIB_FILEWRITE_H
#define TESSLIB_FILEWRITE_H

#include <string>

namespace tesslib {
namespace fs {

// Opens path for writing (O_WRONLY | O_CLOEXEC | flags; mode for a created
// file) without waiting: a named pipe that nobody reads fails with ENXIO
// instead of blocking the caller. Once open, writes block as usual. The
// descriptor, or -1 with errno set.
int open_for_writing(const std::string& path, int flags, unsigned mode);

// Writes all of data, going on after interrupted and partial writes. False
// with errno set when a write fails.
bool write_all(int fd, const std::string& data);

// The system's text for an errno value.
std::string error_text(int error);

}  // namespace fs
}  // namespace tesslib

#endif
