// Rewriting and testing files, directory listings and device path texts.
#include "Common.h"

#include "FileWrite.h"
#include "LogSettings.h"
#include "LogText.h"
#include "MLog.h"
#include "StringUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {
// The kind of an entry is decided on these bits alone, not on the full file
// type: block devices and sockets share bits with both directories and files.
const unsigned DIR_BIT = 0040000;
// Regular files or character devices. A block device (0060000) and a socket (0140000) pass both
// tests below, while a named pipe (0010000) passes neither.
const unsigned FILE_BITS = 0100000 | 0020000;

bool passes_dir_test(mode_t mode) { return (mode & DIR_BIT) != 0; }
bool passes_file_test(mode_t mode) { return (mode & FILE_BITS) != 0; }

// Also matches "." and "..", so a listing that shows hidden entries includes the directory itself
// and its parent.
bool is_hidden(const char* name) { return name[0] == '.'; }

using EntryVisitor = std::function<void(const char* name, const std::string& path, const struct stat& st)>;

// Calls visit for every entry of dir (already formatted) that stat can
// examine, in readdir order; entries that vanish meanwhile are skipped.
// False when the directory cannot be opened.
bool visit_entries(const std::string& dir, bool showHidden, const EntryVisitor& visit) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return false;
    struct stat st;
    // One buffer for every entry's path: large listings would otherwise pay
    // an allocation per entry for a text that is only looked at.
    std::string path = dir;
    while (const struct dirent* entry = ::readdir(stream)) {
        if (!showHidden && is_hidden(entry->d_name)) continue;
        // Cuts the buffer back to the directory part, which already ends in a slash, before the
        // next name goes on. A visitor must copy the path if it wants to keep it, as this buffer
        // changes with the next entry.
        path.resize(dir.size());
        path += entry->d_name;
        // stat follows links, so a link to a directory counts as a directory and a dangling link
        // is left out.
        if (::stat(path.c_str(), &st) == 0) visit(entry->d_name, path, st);
    }
    ::closedir(stream);
    return true;
}

// Only the part from the last dot counts, lower-cased: "Photo.JPG" gives ".jpg", "a.tar.gz" gives
// ".gz" and ".profile" is all suffix. A name without a dot gives an empty text.
std::string suffix_of(const std::string& name) {
    const std::string::size_type dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : Common::str_to_lower(name.substr(dot));
}

FILE_STAT make_record(int type, const char* name, const std::string& path, const struct stat& st) {
    FILE_STAT record;
    record.type = type;
    record.name = name;
    // Directories keep an empty suffix, even when their name holds a dot.
    if (type == FILE_TYPE_FILE) record.suffix = suffix_of(record.name);
    record.path = path;
    record.uid = st.st_uid;
    record.gid = st.st_gid;
    record.size = st.st_size;
    record.mode = st.st_mode;
    record.atime = st.st_atime;
    record.ctime = st.st_ctime;
    record.mtime = st.st_mtime;
    return record;
}

// Call it straight after the failed open: it reports whatever errno holds on entry.
void report_unopenable_dir(const std::string& dir) {
    // Writing the log may change errno before perror reads it.
    const int openError = errno;
    Common::mlog->printTraceMsg("Failed to open dir: " + tesslib::log::escape(dir));
    errno = openError;
    if (G_LOG_LEVEL <= 1) std::perror(dir.c_str());
}

// These numbers run opposite to FILE_TYPE: here 0 selects directories and 1 files, while
// FILE_TYPE_FILE is 0 and FILE_TYPE_DIR is 1. Do not pass one for the other. Any further value
// accepts whatever stat could examine, named pipes included.
bool accepts(int kind, mode_t mode) {
    switch (kind) {
        case 0: return passes_dir_test(mode);
        case 1: return passes_file_test(mode);
        default: return true;
    }
}

// Removes the records that keep rejects, in place; the others stay in their order.
template <typename Keep>
void keep_only(std::vector<FILE_STAT>& entries, Keep keep) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const FILE_STAT& e) { return !keep(e); }),
                  entries.end());
}
}  // namespace

void Common::replace_all_substr_in_file(std::string const& path, std::string const& oldText,
                                        std::string const& newText) {
    std::string text = read_whole_file(path);
    // The file is written only when something was replaced, so an unreadable file, which reads as
    // empty text, is never created or emptied here. A rewrite stores the trimmed text that
    // read_whole_file returned, not the exact original bytes around it.
    if (replace_all_substr_in_str(text, oldText, newText)) write_whole_file(path, text);
}

bool Common::is_file_writeable(std::string const& path) {
    // Appending creates a missing file but never truncates an existing one.
    const int fd = tesslib::fs::open_for_writing(path, O_APPEND | O_CREAT, 0666);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    mlog->printErrorMsg("\"" + tesslib::log::escape(path) + "\" is unwritable.");
    return false;
}

// On failure size is 0, so only the return value tells a missing file from an empty one.
bool Common::get_file_size(std::string const& path, unsigned long long& size) {
    size = 0;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    size = static_cast<unsigned long long>(st.st_size);
    return true;
}

// Adds to entries without clearing them and keeps readdir order. The overloads by kind and by
// suffix build on this one.
bool Common::get_files_in_dir(std::string const& dir, bool const& showHidden, std::vector<FILE_STAT>& entries) {
    if (dir.empty()) return false;
    const bool opened = visit_entries(format_dir_path(dir), showHidden,
                                      [&](const char* name, const std::string& path, const struct stat& st) {
                                          // The directory test comes first, so an entry that
                                          // passes both tests, such as a block device, is recorded
                                          // once, as a directory.
                                          if (passes_dir_test(st.st_mode)) {
                                              entries.push_back(make_record(FILE_TYPE_DIR, name, path, st));
                                          } else if (passes_file_test(st.st_mode)) {
                                              entries.push_back(make_record(FILE_TYPE_FILE, name, path, st));
                                          }
                                      });
    if (!opened) {
        report_unopenable_dir(dir);
        return false;
    }
    // Looks at the whole vector: records the caller already had make this true even when the
    // directory added none.
    return !entries.empty();
}

bool Common::get_files_in_dir(std::string const& dir, FILE_TYPE kind, bool const& showHidden,
                              std::vector<FILE_STAT>& entries) {
    if (!get_files_in_dir(dir, showHidden, entries)) return false;
    // Filters everything in the vector, including records that were there before the call.
    keep_only(entries, [kind](const FILE_STAT& e) { return e.type == kind; });
    // Stays true even if the filter removed everything: asking for files in a directory that holds
    // only subdirectories gives true and an empty vector.
    return true;
}

bool Common::get_files_in_dir(std::string const& dir, std::string const& suffix, std::vector<FILE_STAT>& entries) {
    // Refused before the clear, so a suffix without its leading dot leaves entries as they were.
    if (suffix.empty() || suffix[0] != '.') return false;
    entries.clear();
    // Record suffixes are lower-cased by suffix_of, so the wanted one must be too: ".JPG" then
    // finds "a.jpg" and "b.Jpg".
    const std::string wanted = str_to_lower(suffix);
    if (!get_files_in_dir(dir, FILE_TYPE_FILE, false, entries)) return false;
    keep_only(entries, [&wanted](const FILE_STAT& e) { return StringUtil::compare(e.suffix, wanted); });
    return !entries.empty();
}

bool Common::get_files_in_dir(std::string const& dir, char const* suffix, std::vector<FILE_STAT>& entries) {
    // A null suffix becomes an empty text, which the overload above refuses with false.
    return get_files_in_dir(dir, const_char_to_string(suffix), entries);
}

// Gives paths only, with the kind numbers of accepts. An empty dir leaves paths untouched, whereas
// a directory that cannot be opened leaves it empty; false covers both, and also a directory with
// no match.
bool Common::get_dirs_or_files(std::string const& dir, int const& kind, bool const& showHidden,
                               std::list<std::string>& paths) {
    if (dir.empty()) return false;
    paths.clear();
    const bool opened = visit_entries(format_dir_path(dir), showHidden,
                                      [&](const char*, const std::string& path, const struct stat& st) {
                                          if (accepts(kind, st.st_mode)) paths.push_back(path);
                                      });
    if (!opened) return false;
    // readdir promises no order; sorting makes the result repeatable.
    paths.sort();
    return !paths.empty();
}

bool Common::get_sub_dirs_in_dir(std::string const& dir, std::list<std::string>& paths) {
    return get_dirs_or_files(dir, 0, false, paths);
}

bool Common::get_files_in_dir(std::string const& dir, std::list<std::string>& paths) {
    return get_dirs_or_files(dir, 1, false, paths);
}

bool Common::get_subdirs_and_files_in_dir(std::string const& dir, std::list<std::string>& paths) {
    // 2 is neither kind known to accepts, so its default branch takes every entry that is not
    // hidden.
    return get_dirs_or_files(dir, 2, false, paths);
}

std::string Common::format_file_path(std::string const& path) {
    std::string formatted = format_path(path);
    // Removes one trailing slash: "/a/b/" becomes "/a/b", and "/" alone becomes empty.
    if (!formatted.empty() && formatted.back() == '/') formatted.pop_back();
    return formatted;
}

// Turns a partition path into its disk's: "/dev/sda1" gives "/dev/sda" and "/dev/cciss/c0d0p1"
// gives "/dev/cciss/c0d0". A cciss path without a 'p' comes back whole; other text made only of
// digits gives an empty result.
std::string Common::getDevPath(std::string const& devicePath) {
    // cciss disks are named c0d0 with partitions c0d0p1, so their digits
    // cannot simply be stripped.
    // Kept on purpose, callers rely on it: the cut is at the first 'p' anywhere in the path.
    if (devicePath.find("cciss") != std::string::npos) return devicePath.substr(0, devicePath.find('p'));
    const std::string::size_type last = devicePath.find_last_not_of("0123456789");
    return last == std::string::npos ? std::string() : devicePath.substr(0, last + 1);
}

// "/dev/sda" gives "sda". Text without a slash gives an empty result, not the text itself, and so
// does a path that ends in one.
std::string Common::getDevName(std::string const& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// The caller owns destination and must provide at least source.size() + 1 bytes; the copy stops at
// the first NUL in source.
char* Common::string_to_char_array(char* destination, std::string source) {
    return std::strcpy(destination, source.c_str());
}

std::string Common::char_ptr_to_str(char* text) { return const_char_to_string(text); }

// Building a std::string from a null pointer is undefined, hence the test.
std::string Common::const_char_to_string(char const* text) { return text == nullptr ? std::string() : std::string(text); }
