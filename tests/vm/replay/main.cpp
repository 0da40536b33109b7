// tesslogreplay: the boot test's replay of a write log, in the guest.
//
//   tesslogreplay points LOG FROM TO
//       prints "INDEX FLAGS [NAME]" for the mark FROM, every flush and FUA
//       write after it, and the mark TO: the moments at which the logged
//       device promised its content to be on the disk.
//   tesslogreplay replay LOG TARGET FIRST LAST
//       lays the entries FIRST to LAST (their indices) onto TARGET, a device
//       or file as large as the logged one: replayed in steps from 0, it is
//       the logged device as it was right after entry LAST.
#include "WriteLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

int fail(const std::string& message) {
    std::cerr << "[Error] tesslogreplay: " << message << '\n';
    return 1;
}

bool parse_index(const char* text, std::uint64_t& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

int print_points(writelog::Log& log, const std::string& from, const std::string& to) {
    writelog::Entry entry;
    std::string error;
    bool inside = false;
    while (log.next(entry, error)) {
        const bool is_mark = (entry.flags & writelog::MARK) != 0;
        if (!inside && is_mark && entry.mark == from) inside = true;
        if (!inside) continue;
        if (is_mark || (entry.flags & (writelog::FLUSH | writelog::FUA))) {
            std::cout << entry.index << ' ' << writelog::flag_names(entry.flags);
            if (is_mark) std::cout << ' ' << entry.mark;
            std::cout << '\n';
        }
        if (is_mark && entry.mark == to) return 0;
    }
    if (!error.empty()) return fail(error);
    return fail(inside ? "no mark \"" + to + "\" after \"" + from + "\"" : "no mark \"" + from + "\" in the log");
}

int replay(writelog::Log& log, const std::string& target_path, std::uint64_t first, std::uint64_t last) {
    const int target = ::open(target_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (target < 0) return fail("cannot open " + target_path + ": " + std::strerror(errno));
    const off_t target_size = ::lseek(target, 0, SEEK_END);
    writelog::Entry entry;
    std::string error;
    bool whole = target_size >= 0;
    if (!whole) error = "cannot size " + target_path + ": " + std::strerror(errno);
    bool reached = false;
    while (whole && !reached && log.next(entry, error)) {
        if (entry.index >= first) whole = log.apply(entry, target, static_cast<std::uint64_t>(target_size), error);
        reached = entry.index == last;
    }
    // Fewer entries than asked for is a replay that stopped short.
    if (whole && error.empty() && !reached) error = "the log has no entry " + std::to_string(last);
    if (error.empty() && ::fsync(target) != 0) error = "cannot sync " + target_path + ": " + std::strerror(errno);
    ::close(target);
    return error.empty() ? 0 : fail(error);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = "usage: tesslogreplay points LOG FROM TO | replay LOG TARGET FIRST LAST";
    if (argc < 2) return fail(usage);
    const std::string command = argv[1];
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    const bool points = command == "points" && argc == 5;
    const bool replaying = command == "replay" && argc == 6 && parse_index(argv[4], first) &&
                           parse_index(argv[5], last) && first <= last;
    if (!points && !replaying) return fail(usage);
    writelog::Log log;
    std::string error;
    if (!log.open(argv[2], error)) return fail(error);
    return points ? print_points(log, argv[3], argv[4]) : replay(log, argv[3], first, last);
}
