// File operations of the installer that must not lose what a guest relies
// on: a file is replaced only by a complete new copy, renamed over it in one
// step (the library's own silent writer), and every failure comes back with
// its reason.
#ifndef TESSKIT_SETUP_FILES_H
#define TESSKIT_SETUP_FILES_H

#include "FileWrite.h"
#include "SystemText.h"

#include <sys/types.h>

#include <string>

// The whole content of a regular file; false (and the reason) when it
// cannot be read.
bool read_text_file(const std::string& path, std::string& text, std::string& error);

// Writes the file, or replaces its content: a new file beside its real path
// (a symbolic link is followed, never replaced), with the old owner and the
// given mode, written, synced and renamed over it. On failure the old file
// stays as it was.
bool write_text_file(const std::string& path, const std::string& text, mode_t mode, std::string& error);

// A copy of the file beside it, with its mode, named path + suffix.
bool keep_copy_of(const std::string& path, const std::string& suffix, std::string& error);

// Writes text into a file in a new directory only root can enter (so no
// other local user can plant or read it) and runs command with the file's
// path as its last word; file and directory go afterwards. False when the
// file could not be made (error says why) or the command failed (error
// empty).
bool run_on_private_file(const std::string& text, const std::string& command, std::string& error);

// The permission bits of an existing file (links followed), or -1.
int file_mode(const std::string& path);

bool is_directory(const std::string& path);

// What a symbolic link holds, or "" when the path is no link.
std::string link_target(const std::string& path);

using tesslib::fs::error_text;
using tesslib::sys::real_path;

#endif
