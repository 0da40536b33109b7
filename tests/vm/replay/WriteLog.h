// Reads the log that the kernel's log-writes target keeps of every write,
// flush and mark sent to the device it stands in front of, and lays its
// writes onto another device, up to any entry: the device as it was on the
// disk at that moment.
#ifndef TESSVM_WRITELOG_H
#define TESSVM_WRITELOG_H

#include <cstdint>
#include <string>

namespace writelog {

enum Flag : std::uint64_t { FLUSH = 1, FUA = 2, DISCARD = 4, MARK = 8, METADATA = 16 };

struct Entry {
    std::uint64_t index = 0;
    std::uint64_t sector = 0;   // on the logged device, in the log's sectors
    std::uint64_t sectors = 0;
    std::uint64_t flags = 0;
    std::string mark;           // a mark's name
    std::uint64_t data_at = 0;  // offset of the written data in the log
};

class Log {
public:
    Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log();

    bool open(const std::string& path, std::string& error);
    // The next entry, in the order the writes reached the device. False at
    // the end (error empty) or where the log is not whole (error says why).
    bool next(Entry& entry, std::string& error);
    // Lays the entry's write (or discard) onto the target device; an entry
    // without data (a flush, a mark) changes nothing there.
    bool apply(const Entry& entry, int target, std::uint64_t target_size, std::string& error) const;

private:
    bool read_at(std::uint64_t offset, void* buffer, std::size_t size, std::string& error) const;

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t entries_ = 0;
    std::uint32_t sector_size_ = 0;
    std::uint64_t read_ = 0;
    std::uint64_t offset_ = 0;
};

// "flush,fua" and so on: the flags of an entry by name, "-" for none.
std::string flag_names(std::uint64_t flags);

}  // namespace writelog

#endif
