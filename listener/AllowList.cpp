#include "AllowList.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sstream>

const std::string AllowList::KEY = "AllowFrom";

namespace {
const char* const BLANKS = " \t\r";
// A settings file is a few lines; one larger is not read at all.
const size_t MAX_SETTINGS_BYTES = 65536;

std::string trim(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(BLANKS);
    // Without this, substr would throw on a text of blanks only.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// "a.b.c.d" or "a.b.c.d/n" with n from 0 to 32. inet_pton takes only the
// four decimal parts, none of the short or octal forms inet_aton would.
bool parse_network(const std::string& entry, AllowList::Network& network) {
    const std::string::size_type slash = entry.find('/');
    struct in_addr address;
    if (::inet_pton(AF_INET, entry.substr(0, slash).c_str(), &address) != 1) return false;
    unsigned bits = 32;
    if (slash != std::string::npos) {
        const std::string length = entry.substr(slash + 1);
        // Two characters at most keep stoul in range; the digit check below refuses the signs and
        // blanks it would take.
        if (length.empty() || length.size() > 2) return false;
        for (const char c : length) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        bits = static_cast<unsigned>(std::stoul(length));
        if (bits > 32) return false;
    }
    // Shifting by all 32 bits is undefined, so /0 is set apart; /24 gives ~0U << 8, which is
    // 0xffffff00.
    network.mask = bits == 0 ? 0 : ~0U << (32 - bits);
    network.address = ntohl(address.s_addr) & network.mask;
    return true;
}
}  // namespace

AllowList::AllowList(const std::string& value) {
    std::string list = value;
    for (char& c : list) {
        if (c == ',') c = ' ';
    }
    std::istringstream entries(list);
    std::string entry;
    while (entries >> entry) {
        // Any entry restricts, readable or not; a value of only commas and blanks yields none and
        // leaves the list open.
        restricted_ = true;
        Network network;
        if (parse_network(entry, network)) {
            networks_.push_back(network);
        } else {
            unreadable_.push_back(entry);
        }
    }
}

AllowList AllowList::nobody() {
    AllowList list;
    list.restricted_ = true;
    return list;
}

AllowList AllowList::fromSettings(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string::size_type equals = line.find('=');
        // The whole name must match, so a line starting "#AllowFrom=" is passed over.
        if (equals != std::string::npos && trim(line.substr(0, equals)) == KEY) {
            return AllowList(line.substr(equals + 1));
        }
    }
    return AllowList();
}

bool AllowList::allows(in_addr_t address) const {
    if (!restricted_) return true;
    const in_addr_t host = ntohl(address);
    for (const Network& network : networks_) {
        if ((host & network.mask) == network.address) return true;
    }
    return false;
}

bool AllowList::operator==(const AllowList& other) const {
    if (restricted_ != other.restricted_ || networks_.size() != other.networks_.size() ||
        unreadable_ != other.unreadable_) {
        return false;
    }
    for (size_t i = 0; i < networks_.size(); ++i) {
        if (networks_[i].address != other.networks_[i].address || networks_[i].mask != other.networks_[i].mask) {
            return false;
        }
    }
    return true;
}

namespace {
const char* const NOT_REGULAR = "it is not a regular file";

// The whole text of a regular file of at most MAX_SETTINGS_BYTES, or why
// not. A device, a FIFO or a directory is never opened (opening some has
// effects); the second test catches a file replaced between the two.
bool read_whole_settings(const std::string& path, std::string& text, std::string& failure) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        failure = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        failure = NOT_REGULAR;
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        failure = std::strerror(errno);
        return false;
    }
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[4096];
    ssize_t n = 1;
    int error = 0;
    while (regular && n != 0 && error == 0 && text.size() <= MAX_SETTINGS_BYTES) {
        n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        if (n < 0 && errno != EINTR) error = errno;
    }
    ::close(fd);
    if (!regular) failure = NOT_REGULAR;
    else if (error != 0) failure = std::strerror(error);
    else if (text.size() > MAX_SETTINGS_BYTES) failure = "it is larger than 64 KiB";
    return failure.empty();
}

// A line with a key, named as "line N ("text")" for the doubts.
struct SettingLine {
    std::string key, value, named;
};

std::vector<SettingLine> setting_lines(const std::string& text) {
    std::vector<SettingLine> found;
    std::istringstream lines(text);
    std::string line;
    for (size_t number = 1; std::getline(lines, line); ++number) {
        const std::string::size_type equals = line.find('=');
        if (equals == std::string::npos) continue;
        found.push_back({trim(line.substr(0, equals)), trim(line.substr(equals + 1)),
                         "line " + std::to_string(number) + " (\"" + trim(line) + "\")"});
    }
    return found;
}
}  // namespace

AllowSettings read_allow_settings(const std::string& path) {
    AllowSettings settings;
    std::string text;
    settings.whole = read_whole_settings(path, text, settings.failure);
    if (!settings.whole) return settings;
    settings.empty = text.empty();
    settings.list = AllowList::fromSettings(text);
    const std::vector<SettingLine> lines = setting_lines(text);
    const auto first = std::find_if(lines.begin(), lines.end(), [](const SettingLine& l) { return l.key == AllowList::KEY; });
    const std::string inForce = first == lines.end() ? "no line sets " + AllowList::KEY : first->named + " is in force";
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        if (line->key == AllowList::KEY && line > first && line->value != first->value) {
            settings.doubts.push_back(line->named + " sets " + AllowList::KEY + " again and is ignored: " + inForce);
        } else if (line->key != AllowList::KEY && ::strcasecmp(line->key.c_str(), AllowList::KEY.c_str()) == 0) {
            settings.doubts.push_back(line->named + " is ignored, the key being written " + AllowList::KEY + ": " +
                                      inForce);
        }
    }
    return settings;
}
