// "AllowFrom" of the listener's configuration file: the IPv4 addresses and
// networks that may connect, as "10.0.0.1,192.168.122.0/24". Absent or empty,
// everybody may. An entry that cannot be read is reported and left out, and
// only it: a list whose every entry is unreadable lets nobody in, since the
// owner meant to restrict and a typo must not open the door to everybody.
#ifndef TESSGATE_ALLOWLIST_H
#define TESSGATE_ALLOWLIST_H

#include <netinet/in.h>

#include <string>
#include <vector>

class AllowList {
public:
    static const std::string KEY;

    struct Network {
        in_addr_t address;  // host byte order, host bits cleared
        in_addr_t mask;     // host byte order
    };

    // Everybody.
    AllowList() = default;
    // Nobody: what a list never read whole allows.
    static AllowList nobody();
    // The value of the key, entries separated by commas or blanks.
    explicit AllowList(const std::string& value);
    // The key's value in the text of a configuration file (its first line
    // with that name before the '=', blanks around either side ignored).
    static AllowList fromSettings(const std::string& text);

    bool everybody() const { return !restricted_; }
    bool allows(in_addr_t address) const;  // network byte order
    const std::vector<Network>& networks() const { return networks_; }
    // The entries left out, as written.
    const std::vector<std::string>& unreadable() const { return unreadable_; }

    bool operator==(const AllowList& other) const;

private:
    bool restricted_ = false;
    std::vector<Network> networks_;
    std::vector<std::string> unreadable_;
};

// The key as the listener finds it in its settings file; the one reader of
// that file for the listener and the operator's check alike.
struct AllowSettings {
    // The settings in the file; false when it is too large to read whole
    // (over 64 KiB), not a regular file, gone or unreadable, and the list is
    // then not to be believed (failure says why).
    bool whole = false;
    std::string failure;
    // Read whole, and empty: as a file being written in place may be for a
    // moment, so a list read before is kept.
    bool empty = false;
    AllowList list;
    // Lines that do not do what their writer may think: the key in another
    // case (ignored), or set again with another value (the first one
    // stands), each naming the line in force. Not escaped.
    std::vector<std::string> doubts;
};
AllowSettings read_allow_settings(const std::string& path);

#endif
