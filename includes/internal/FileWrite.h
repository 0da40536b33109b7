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

// Replaces the content of the file at path with data so that a failure on
// the way leaves the old content whole:
// - symbolic links are followed, also to a target that does not exist yet,
//   and the file at the end of them is replaced; the links stay;
// - a regular or missing file is replaced by a new file written beside it
//   with the given mode, flushed to disk and renamed over it; the new file
//   keeps the old one's owner where the caller may give it, and its extended
//   attributes (SELinux label, ACLs, user attributes) where the file system
//   and the caller's rights take them, except the integrity hash and
//   signature of the old content and its file capabilities;
// - when the directory takes no new file but the existing one may be
//   written, it is rewritten in place, its mode set where the caller may;
// - anything else that exists (a device, a named pipe) is written in place
//   and its mode is left alone.
// False with errno set on failure.
bool replace_file(const std::string& path, const std::string& data, unsigned mode);

// The system's text for an errno value.
std::string error_text(int error);

}  // namespace fs
}  // namespace tesslib

#endif
