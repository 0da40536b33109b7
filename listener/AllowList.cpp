/*
 * Turns the setting's text into masked networks and tests client addresses against them.
 * fromSettings() finds the value, and the constructor sorts its entries into networks_ and
 * unreadable_. Networks are kept in host byte order, so allows() converts the address before it
 * compares.
 */
#include "AllowList.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <sstream>

const std::string AllowList::KEY = "AllowFrom";

namespace {
const char* const BLANKS = " \t\r";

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
