/*
 * Walks a write log from front to back and copies the logged data onto a target descriptor. The
 * superblock read by open gives the sector size and entry count on which next depends; next then
 * moves the shared position offset_ and counter read_ from one entry to the following one. An
 * entry can only be found by passing those before it, but apply works from the entry alone and
 * changes no state of the log. All reads of the log go through read_at, which keeps them within
 * the size measured by open.
 */
#include "WriteLog.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace writelog {
namespace {
const std::uint64_t MAGIC = 0x6a736677736872ULL;
const std::uint64_t VERSION = 1;
const std::size_t ENTRY_SIZE = 32;
const std::size_t CHUNK = 1 << 20;

std::uint64_t le64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    // Goes from the highest byte down, so the result is the same on a host of either byte order:
    // 01 02 followed by six zero bytes gives 0x0201, or 513.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

std::uint32_t le32(const unsigned char* bytes) {
    // Needs eight readable bytes, not four: at offset 24 of the 32-byte superblock they just fit.
    return static_cast<std::uint32_t>(le64(bytes) & 0xffffffffULL);
}

bool failed(std::string& error, const std::string& what) {
    error = what + ": " + std::strerror(errno);
    return false;
}

bool write_whole(int fd, const char* data, std::size_t size, std::uint64_t offset, std::string& error) {
    while (size > 0) {
        const ssize_t done = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure, since repeating it might never end; a short
        // write goes on with the rest.
        if (done <= 0) return failed(error, "cannot write the target at " + std::to_string(offset));
        data += done;
        size -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
    return true;
}

// A discarded range reads as zeros on the replayed device, whatever the
// logged device did with it: a hole where the target can make one.
bool zero_range(int fd, std::uint64_t offset, std::uint64_t size, std::string& error) {
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(size)) == 0) {
        return true;
    }
    // Reached on any failure of the hole, not only where holes are unsupported. One zeroed buffer
    // serves every round: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    const std::vector<char> zeros(CHUNK, 0);
    while (size > 0) {
        const std::size_t part = size < CHUNK ? static_cast<std::size_t>(size) : CHUNK;
        if (!write_whole(fd, zeros.data(), part, offset, error)) return false;
        offset += part;
        size -= part;
    }
    return true;
}
}  // namespace

Log::~Log() {
    if (fd_ >= 0) ::close(fd_);
}

bool Log::read_at(std::uint64_t offset, void* buffer, std::size_t size, std::string& error) const {
    // Compared by subtraction because offset + size could wrap. With 1000 bytes in the log, 200
    // bytes at 900 are refused, as only 100 remain.
    if (offset > size_ || size > size_ - offset) {
        error = "the log ends at " + std::to_string(size_) + " bytes, inside entry " + std::to_string(read_);
        return false;
    }
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fd_, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(error, "cannot read the log at " + std::to_string(offset));
        if (got == 0) {
            error = "the log is shorter than it says, at " + std::to_string(offset);
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool Log::open(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return failed(error, "cannot open the log " + path);
    // Seeking to the end also sizes a block device, for which stat gives no length. The moved file
    // position does no harm, as pread takes its own offset.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return failed(error, "cannot size the log " + path);
    size_ = static_cast<std::uint64_t>(end);
    unsigned char super[ENTRY_SIZE] = {};
    if (!read_at(0, super, sizeof super, error)) return false;
    if (le64(super) != MAGIC) {
        error = path + " is not a write log (no magic number)";
        return false;
    }
    if (le64(super + 8) != VERSION) {
        error = path + " is a write log of version " + std::to_string(le64(super + 8)) + ", not 1";
        return false;
    }
    entries_ = le64(super + 16);
    sector_size_ = le32(super + 24);
    // A size that is no power of two from 512 to 64 KiB would be read as
    // garbage offsets further on.
    if (sector_size_ < 512 || sector_size_ > 65536 || (sector_size_ & (sector_size_ - 1)) != 0) {
        error = path + " gives a sector size of " + std::to_string(sector_size_);
        return false;
    }
    // The superblock takes up the whole first sector, so the first entry starts at the second.
    offset_ = sector_size_;
    return true;
}

bool Log::next(Entry& entry, std::string& error) {
    error.clear();
    if (read_ >= entries_) return false;
    std::vector<unsigned char> header(sector_size_);
    if (!read_at(offset_, header.data(), header.size(), error)) return false;
    entry = Entry{};
    entry.index = read_;
    entry.sector = le64(header.data());
    entry.sectors = le64(header.data() + 8);
    entry.flags = le64(header.data() + 16);
    const std::uint64_t data_length = le64(header.data() + 24);
    // Keeps the end of the range, in bytes, within 64 bits, so that the multiplications here and
    // in apply cannot wrap.
    const std::uint64_t limit = UINT64_MAX / sector_size_;
    if (entry.sectors > limit || entry.sector > limit - entry.sectors) {
        error = "entry " + std::to_string(read_) + " covers sectors beyond any device";
        return false;
    }
    // A mark's name is kept in its entry's own sector.
    if (entry.flags & MARK) {
        if (data_length > sector_size_ - ENTRY_SIZE) {
            error = "entry " + std::to_string(read_) + " is a mark longer than its sector";
            return false;
        }
        entry.mark.assign(reinterpret_cast<const char*>(header.data() + ENTRY_SIZE), data_length);
    }
    entry.data_at = offset_ + sector_size_;
    // A discard counts sectors but has no data in the log; counting them here would put the next
    // entry's header in the wrong place.
    const std::uint64_t data_size = (entry.flags & DISCARD) ? 0 : entry.sectors * sector_size_;
    if (data_size > size_ || entry.data_at > size_ - data_size) {
        error = "entry " + std::to_string(read_) + " has its data beyond the end of the log";
        return false;
    }
    // Moved only once every check has passed. With 4096-byte sectors, an entry at 4096 with 3
    // sectors has its data at 8192 and the next entry at 20480.
    offset_ = entry.data_at + data_size;
    ++read_;
    return true;
}

bool Log::apply(const Entry& entry, int target, std::uint64_t target_size, std::string& error) const {
    if (entry.sectors == 0) return true;
    // Relies on the range check in next, so the entry must come from there, and from this same
    // log, whose sector size is used.
    const std::uint64_t at = entry.sector * sector_size_;
    const std::uint64_t size = entry.sectors * sector_size_;
    if (at > target_size || size > target_size - at) {
        error = "entry " + std::to_string(entry.index) + " writes beyond the target's " +
                std::to_string(target_size) + " bytes";
        return false;
    }
    if (entry.flags & DISCARD) return zero_range(target, at, size, error);
    std::vector<char> buffer(size < CHUNK ? static_cast<std::size_t>(size) : CHUNK);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t part = size - done < buffer.size() ? static_cast<std::size_t>(size - done) : buffer.size();
        // Each part is read in full before it is written. A failure leaves the earlier parts on
        // the target.
        if (!read_at(entry.data_at + done, buffer.data(), part, error) ||
            !write_whole(target, buffer.data(), part, at + done, error)) {
            return false;
        }
        done += part;
    }
    return true;
}

std::string flag_names(std::uint64_t flags) {
    static const struct {
        std::uint64_t flag;
        const char* name;
    } names[] = {{FLUSH, "flush"}, {FUA, "fua"}, {DISCARD, "discard"}, {MARK, "mark"}, {METADATA, "metadata"}};
    std::string text;
    for (const auto& named : names) {
        // Bits without a name here are passed over: 3 gives "flush,fua", while 32 alone gives "-".
        if (flags & named.flag) text += (text.empty() ? "" : ",") + std::string(named.name);
    }
    return text.empty() ? "-" : text;
}

}  // namespace writelog
